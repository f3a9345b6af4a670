// How a terminal session's threads reach the page: its output and its end
// as "pty:data:<key>" and "pty:exit:<key>" events on the page's socket; and
// the one "pty.spawn" line every tmux attach on a terminal writes.
#pragma once

#include <string_view>

#include "plugin/kernel/app_state.h"
#include "plugin/pty/session.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

// Fails each emit with "no page events" when the app runs without a page.
pty::PtyEmitter page_pty_emitter(AppState& st);

// "pty.spawn transport=<label>", with " via=wsl" when an ssh attach runs
// inside the app's distribution, then the session and " fresh=1" for a
// session made by this attach.
void pty_spawn_log(const transport::HostTransport& t, std::string_view session, bool fresh);

}  // namespace quorrin::agents
