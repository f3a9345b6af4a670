// A chat agent's permission mode change: checked against its harness,
// stored, then told to the running child or applied by starting the child
// again (Claude Code's bypass posture exists only from the launch on).
#pragma once

#include <expected>
#include <string>

#include "plugin/gui/gui_host.h"

namespace quorrin::agents::gui {

std::expected<vz::Agent, std::string> gui_set_permission_mode_execute(AppState& st, const std::string& project_id,
                                                                      const std::string& agent_id, const std::string& mode);

}  // namespace quorrin::agents::gui
