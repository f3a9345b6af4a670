// Ending a terminal agent's tmux session before a chat spawn takes the
// agent over: the verdict always comes from a fresh look after the kill,
// so a session that survived is never reported gone.
//
// The chat switch of a terminal agent ends its tmux session through
// `takeover_kill_terminal_session` (the verdict from a fresh `has-session`
// after the kill; "unreachable" and "stillAlive" refuse "tuiStillRunning").
#pragma once

#include <cstddef>
#include <string_view>

#include "plugin/transport/transport.h"

namespace quorrin::agents {

enum class TakeoverOutcome : uint8_t { Killed, AlreadyGone, Unreachable, StillAlive };
std::string_view takeover_outcome_word(TakeoverOutcome o);

// How many processes run below the session's panes (`proc::proctree_children`
// of their pids); 0 where its tmux does not run beside the app.
size_t agent_pane_process_tree(const transport::HostTransport& t, std::string_view session);

TakeoverOutcome takeover_kill_terminal_session(const transport::HostTransport& t, std::string_view session,
                                               std::string_view agent_id);

}  // namespace quorrin::agents
