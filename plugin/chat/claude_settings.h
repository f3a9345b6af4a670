// Claude Code settings changed from the chat pane, where the agent's Claude
// Code reads them: on its SSH host, in this PC's distribution, or (a bare
// agent) in the app's own bare configuration folder. Four keys go straight
// into the user settings file; every other key is handed to Claude Code's
// own "/config" command, run once without a session. A project-local file
// that pins a changed key loses that member first, so the user value counts.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"
#include "plugin/harness/settings_store.h"

namespace quorrin::agents::chat {

// The folders bare agents give their harness in place of the user's own
// configuration: "bare-claude" (Claude Code and Rere Doru) and "bare-codex"
// in the app's private "agents" folder, made when missing; none when that
// fails.
std::optional<std::filesystem::path> bare_claude_config_dir_ensure(AppState& st);
std::optional<std::filesystem::path> bare_codex_config_dir_ensure(AppState& st);

struct ClaudeConfigChange {
  std::string key, value;
};
struct ClaudeConfigApplied {
  std::vector<std::string> for_cli;
  bool persisted = true;
};

// The JSON paths a settings key of the page is stored under.
std::vector<std::vector<std::string>> claude_settings_key_paths(std::string_view key);
// Sets the member at `path`, making or replacing intermediate members that
// are missing or not objects; a new member comes after the others.
void claude_settings_set_path(boost::json::object& doc, const std::vector<std::string>& path, boost::json::value v);
// Removes the member at `path`, keeping the order of the rest; whether
// anything was removed.
bool claude_settings_remove_path(boost::json::object& doc, const std::vector<std::string>& path);
// Two-space indentation, one line end at the end.
std::string claude_settings_render(const boost::json::value& v);
// The "/config" prompts for the CLI keys: the items without a space in
// their value in one prompt, then one prompt per value with a space.
std::vector<std::string> claude_config_prompts(const std::vector<ClaudeConfigChange>& changes);
// A script that runs each prompt through `claude -p` in a fresh temporary
// folder, without hooks and without keeping a session; each prompt is one
// quoted word.
std::string claude_cli_oneshot_script(const std::vector<std::string>& prompts,
                                      const std::optional<std::string>& claude_path);

// The changes as the page sends them: [[key, value], ...].
std::expected<std::vector<ClaudeConfigChange>, Failure> claude_config_changes_read(const boost::json::value& v);

// Test seam: runs before each attempt's first write of a settings file.
struct ClaudeApplyHooks {
  std::function<void(int attempt)> before_write;
};
ClaudeApplyHooks& claude_apply_hooks();

std::expected<ClaudeConfigApplied, Failure> chat_claude_config_apply_execute(
    AppState& st, const std::string& project_id, const std::string& agent_id,
    const std::vector<ClaudeConfigChange>& changes);

}  // namespace quorrin::agents::chat
