// Signing a harness in on an SSH host by URL and code, without a terminal
// on the page: `host_login_begin` runs the harness's sign-in on the host in
// a pseudo-terminal the app holds and answers the sign-in URL; the session
// waits in `SigninState::host_logins` under the host id until
// `host_login_submit` types the person's code into it, `host_login_cancel`
// ends it, a Muse `host_login_verify` finds the credentials, or another
// begin replaces it. `host_claude_ready` and `host_login_verify` ask the
// host whether Claude Code (its own status report) or a credentials file
// says it is signed in, and record a yes in the host record (never a no).
//
// Only Claude Code and Rere Doru sign in this way: another kind is refused
// rather than given Claude's sign-in. A Muse submit checks and records
// Muse. Every body waits on the host (up to 20 s for the URL, 120 s for the
// sign-in to end, six checks of up to 60 s) and runs on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/pty.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/pty/session.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// Long in production, short in tests (QUORRIN_TEST_LOGIN_URL_WAIT_MS,
// QUORRIN_TEST_HOST_LOGIN_SUBMIT_WAIT_MS).
struct HostLoginTimings {
  std::chrono::milliseconds url_wait{20000};
  std::chrono::milliseconds submit_wait{120000};
  std::chrono::milliseconds check_pause{800};
  int checks = 6;
  uint64_t check_timeout_s = 60;
};
const HostLoginTimings& host_login_timings();

// One sign-in waiting for its code. Releasing it kills the process, waits
// for it, then closes the master and the writer.
struct HostLoginSession {
  std::unique_ptr<platform::PtyPair> master;
  std::shared_ptr<pty::SharedWriter> writer;
  std::shared_ptr<platform::PtyChild> child;
  vuvudazid::HarnessKind kind = vuvudazid::HarnessKind::claude;
};
struct HostLogins {
  std::mutex mu;
  std::unordered_map<std::string, HostLoginSession> sessions;
  std::atomic<bool> poisoned{false};
};
void host_login_session_release(HostLoginSession s);

// Whether Rere Doru / Codex is signed in on the host (a failed run is a no).
bool host_muse_authed_check(const transport::HostTransport& t);
bool host_codex_authed_check(const transport::HostTransport& t);
// Records a verified Muse sign-in on the host record; logged, never failing.
void host_muse_login_verify(AppState& st, const std::string& host_id);

void host_signin_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
