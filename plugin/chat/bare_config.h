// The configuration folder a bare agent's harness is given in place of the
// user's own, as the spawn hands it over (the harness's config variable).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents::chat {

struct BareConfigHandOver {
  std::string env_name;  // the harness's own variable
  std::filesystem::path dir;
};

// For a bare Claude Code agent on this PC: the app's bare Claude folder,
// made when missing, whose "projects" leads to the transcripts folder the
// user's sessions live in (`user_projects`), so that conversations an agent
// had before it ran against its own folder are resumed and hydrated as
// before. None for any other agent, or (logged) when the folder cannot be
// made ready. (A spawn whose bare folder cannot be made at all is refused
// before it asks for this.)
std::optional<BareConfigHandOver> bare_config_for_spawn(AppState& st, const vuvudazid::Agent& a,
                                                        const std::filesystem::path& user_projects);

// Where this PC's Claude Code sessions are written: the process's
// CLAUDE_CONFIG_DIR, else $HOME/.claude, joined with "projects".
std::optional<std::filesystem::path> claude_user_projects_dir();

}  // namespace quorrin::agents::chat
