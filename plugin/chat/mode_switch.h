// Moving an agent between its terminal and its chat surface: the chat
// session is stopped before the agent is marked a terminal agent, and a
// terminal agent reopened in chat picks the session its chat resumes.
// Neither starts a harness.
//
// The mode switches (`mode_switch`): `gui_switch_to_terminal` refuses a
// harness that runs only on the chat surface (`harnessTerminalUnsupported`,
// Codex and Rere Doru) before anything is stopped, else interrupts,
// releases the child (the timings' release wait, 15 s), records `terminal`,
// then forgets the link's chat activity of the agent; `gui_reopen_as_gui`
// refuses `tuiStillRunning` ("gui.reopen_refused ... reason=tui-alive") while
// the agent's terminal session is there, in the distribution's tmux or this
// PC's, and never ends it itself (the user stops it; only a chat spawn takes
// over an idle bare terminal). A bare agent's recorded session is looked up
// under its own configuration folder's `projects`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error/failure.h"
#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::chat {

std::expected<vz::Agent, Failure> chat_switch_to_terminal_run(AppState& st, const std::string& project_id,
                                                             const std::string& agent_id);
std::expected<vz::Agent, Failure> chat_reopen_as_gui_run(AppState& st, const std::string& project_id,
                                                         const std::string& agent_id);

}  // namespace quorrin::agents::chat
