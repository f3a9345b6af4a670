// Signing each harness in from the app, wherever its agent runs: the page's
// sign-in commands for Claude Code, Codex and Rere Doru (per agent, This
// PC's Claude, the provider setup's keys), the flows behind them on the
// sign-in terminals, the threads that watch each sign-in to its end and
// tell the page, the sign-in status of This PC's Claude, and the sign-in
// expiry query.
#pragma once

#include <chrono>
#include <string>

#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents::chat {

// Long in production, short in tests (QUORRIN_TEST_LOGIN_LIMIT_MS,
// QUORRIN_TEST_LOGIN_URL_WAIT_MS).
struct LoginTimings {
  std::chrono::milliseconds url_wait{20000};
  std::chrono::milliseconds limit{600000};
  std::chrono::milliseconds probe_pause{800};
  int probes = 6;
};
const LoginTimings& login_timings();

void login_commands_install(Dispatcher& d);

}  // namespace quorrin::agents::chat
