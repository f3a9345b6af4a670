/*
 * Asks the Claude CLI whether it is signed in, either in a local bash or by a script sent through
 * a host transport. Both ways end in one bool, so a run that fails or a reply that can't be read
 * looks the same to the caller as signed out.
 */
#include "plugin/chat/claude_auth_status.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/harness/login_session.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_probe.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;

namespace {

kit::SubprocessOptions check_options() {
  return kit::SubprocessOptions{std::chrono::seconds(20), std::chrono::seconds(1), 8388608, 8388608, false, false};
}

bool host_script_marker(const transport::HostTransport& t, const std::string& script, std::string_view marker,
                        uint64_t timeout_s) {
  auto out = transport::transport_run_script(t, script, timeout_s);
  return out && host_output_has_marker(*out, marker, "=1");
}

}  // namespace

std::string claude_auth_status_script() { return transport::host_claude_ready_script(); }

bool claude_auth_status_probe(const ClaudeLoginTarget& target) {
  if (const auto* local = std::get_if<ClaudeLocal>(&target)) {
    // This process's own PATH first, where a CLI launched beside the app is
    // found (a login shell's profile may set another), else the login shell's.
    platform::Command cmd = transport::spawn_gate_check("bash");
    cmd.args = {"-c", "if command -v claude >/dev/null 2>&1; then exec claude auth status --json; fi\n"
                      "exec bash -lc 'claude auth status --json'"};
    if (local->config_dir) cmd.env.emplace_back("CLAUDE_CONFIG_DIR", *local->config_dir);
    auto run = kit::subprocess_run(cmd, std::nullopt, check_options());
    if (!run) return false;
    boost::system::error_code ec;
    // The exit code isn't looked at, so the JSON alone decides. Only a real boolean counts:
    // {"loggedIn":true} gives true, while {"loggedIn":"true"} or a missing member gives false.
    bj::value v = bj::parse(harness::login_trim(quorrin::text::utf8_lossy(run->out.bytes)), ec);
    if (ec || !v.is_object()) return false;
    const auto* m = v.as_object().if_contains("loggedIn");
    return m && m->is_bool() && m->as_bool();
  }
  // The target has two alternatives, so past the branch above it holds a HostTransport and this
  // get finds it.
  return host_script_marker(std::get<transport::HostTransport>(target), claude_auth_status_script(),
                            "QUORRIN_CLAUDE_READY", 600);
}

}  // namespace quorrin::agents::chat
