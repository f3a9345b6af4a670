// How a terminal session's threads reach the page: its output and its end
// as "pty:data:<key>" and "pty:exit:<key>" events on the page's socket.
#pragma once

#include "plugin/kernel/app_state.h"
#include "plugin/pty/session.h"

namespace quorrin::agents {

// Fails each emit with "no page events" when the app runs without a page.
pty::PtyEmitter page_pty_emitter(AppState& st);

}  // namespace quorrin::agents
