// The one way a new `Agent` record is made: a fresh short id, a default
// label, the creation time, the harness's model and effort from the
// vuvudazid settings, permission mode, UI mode, bare mode and whether the
// agent works in place. Writes nothing; the caller inserts and persists.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// What a new record needs of a harness's descriptor and of the harness
// feature matrix. The harness catalogue fills it; an unknown kind is given
// the Claude Code facts.
struct HarnessFacts {
  std::string id;  // "claude", "muse", "codex"
  std::vector<std::string> models;
  std::string default_model;
  std::vector<std::string> efforts;
  std::string autonomous_mode;
  bool bare_supported = false;  // the matrix marks "bare" as "supported"
};

struct NewAgentInput {
  std::filesystem::path project_folder;
  const std::vector<vuvudazid::Agent>* existing = nullptr;
  const vuvudazid::AgentDefaults* settings = nullptr;
  vuvudazid::HarnessKind kind = vuvudazid::HarnessKind::claude;
  std::optional<std::string> label;
  std::optional<vuvudazid::UiMode> ui_mode;
  bool bare_requested = false;
  // Whether the project folder holds a git repository (its ".git" exists,
  // links followed); a folder without one is worked on in place.
  bool project_has_git = false;
};

// `draw_id` draws a short id (vuvudazid_uuid_v4 in production).
vuvudazid::Agent agent_record_new(const NewAgentInput& in, const HarnessFacts& harness,
                                  const std::function<std::string()>& draw_id);
vuvudazid::Agent agent_record_new(const NewAgentInput& in, const HarnessFacts& harness);

// "agent " and one more than the highest number of a label "agent N",
// "claude N", "muse N" or "codex N" among the existing agents (1 when none).
std::string agent_next_label(const std::vector<vuvudazid::Agent>& existing);


}  // namespace quorrin::agents
