// Moving an agent between its terminal and its chat surface: the chat
// session is stopped before the agent is marked a terminal agent, and a
// terminal agent reopened in chat picks the session its chat resumes.
// Neither starts a harness.
#pragma once

#include <expected>
#include <string>

#include "plugin/gui/gui_host.h"

namespace quorrin::agents::gui {

std::expected<vz::Agent, std::string> gui_switch_to_terminal_run(AppState& st, const std::string& project_id,
                                                                 const std::string& agent_id);
std::expected<vz::Agent, std::string> gui_reopen_as_gui_run(AppState& st, const std::string& project_id,
                                                            const std::string& agent_id);

}  // namespace quorrin::agents::gui
