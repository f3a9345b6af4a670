// Signing each harness in from the app, wherever its agent runs: the page's
// sign-in commands for Claude Code, Codex and Rere Doru (per agent, This
// PC's Claude, the provider setup's keys), the flows behind them on the
// sign-in terminals, the threads that watch each sign-in to its end and
// tell the page, the sign-in status of This PC's Claude, and the sign-in
// expiry query.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/transport/transport.h"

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

// Where the Claude CLI runs for a sign-in or a status check: this PC itself
// (a bare agent, with its own configuration folder) or a host transport.
struct ClaudeLocal {
  std::optional<std::string> config_dir;
};
using ClaudeLoginTarget = std::variant<ClaudeLocal, transport::HostTransport>;

// Whether the Claude CLI at the target says it is signed in: its
// `auth status --json` member "loggedIn" is the boolean true. Never fails.
bool claude_auth_status_probe(const ClaudeLoginTarget& target);
// The script run on a host for the same question; it matches the member,
// never another member's true.
std::string claude_auth_status_script();
// The script a place runs to ask whether Codex is signed in: its
// `codex login status` says a line beginning "Logged in".
std::string codex_auth_status_script();

void login_commands_install(Dispatcher& d);

}  // namespace quorrin::agents::chat
