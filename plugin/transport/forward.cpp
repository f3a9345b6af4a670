#include "plugin/transport/forward.h"

#include <filesystem>
#include <system_error>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/redact.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace {

kit::SubprocessOptions control_options() {
  return {.timeout = std::chrono::seconds(15),
          .grace = kGrace,
          .stdout_cap = 65536,
          .stderr_cap = 65536,
          .stderr_keep_tail = true,
          .stop_on_stdout_overflow = false};
}

// ssh with the control words, inside the distribution when one is given.
platform::Command control_program(const std::optional<std::string>& distro, std::vector<std::string> words) {
  if (distro) {
    words.insert(words.begin(), "ssh");
    return transport_wsl_command(*distro, words);
  }
  platform::Command c = spawn_gate_check("ssh");
  c.args = std::move(words);
  return c;
}

// The control path in the form ssh's option parser reads back, so a path
// with white space or "%" names the same socket as the master's own.
std::vector<std::string> control_tail(const Ssh& s) {
  return {"-o", "ControlPath=" + ssh_option_path(s.control_path), s.target};
}

std::string op_text(std::string_view op, std::string_view kind) {
  return "ssh -O " + std::string(op) + " (" + std::string(kind) + ")";
}

}  // namespace

std::string ForwardError::text() const { return cause ? message + ": " + *cause : message; }

std::string exit_status_text(uint32_t code) {
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

std::optional<platform::Command> transport_ssh_forward_control_command(const HostTransport& t,
                                                                      const std::optional<std::string>& distro,
                                                                      std::string_view op, std::string_view local,
                                                                      std::string_view remote) {
  const auto* s = std::get_if<Ssh>(&t);
  if (s == nullptr) return std::nullopt;
  // One argument, the two paths joined by a single ':' and not quoted: ssh
  // reads it as it stands.
  std::vector<std::string> words{"-O", std::string(op), "-L", std::string(local) + ":" + std::string(remote)};
  for (auto& w : control_tail(*s)) words.push_back(std::move(w));
  return control_program(distro, std::move(words));
}

std::optional<platform::Command> transport_ssh_port_forward_command(const HostTransport& t,
                                                                   const std::optional<std::string>& distro,
                                                                   std::string_view op, uint16_t first_port) {
  const auto* s = std::get_if<Ssh>(&t);
  if (s == nullptr) return std::nullopt;
  std::vector<std::string> words{"-O", std::string(op)};
  for (uint32_t p = first_port; p < uint32_t(first_port) + kPortBlock && p <= 65535; ++p) {
    words.emplace_back("-L");
    words.push_back("127.0.0.1:" + std::to_string(p) + ":localhost:" + std::to_string(p));
  }
  for (auto& w : control_tail(*s)) words.push_back(std::move(w));
  return control_program(distro, std::move(words));
}

std::expected<void, ForwardError> transport_ssh_port_forward(const HostTransport& t, std::string_view op,
                                                             uint16_t first_port) {
  auto cmd = transport_ssh_port_forward_command(t, transport_ssh_distro(), op, first_port);
  if (!cmd) return {};
  auto run = transport_run_bounded(*cmd, std::nullopt, control_options(), "ssh port forward control");
  if (!run) return std::unexpected(ForwardError{op_text(op, "port forward") + " invocation", run.error()});
  if (run->exit_code != 0)
    return std::unexpected(
        ForwardError{op_text(op, "port forward") + " exited with status " + exit_status_text(run->exit_code), {}});
  return {};
}

std::expected<void, ForwardError> transport_ssh_socket_forward(const HostTransport& t, std::string_view op,
                                                               std::string_view local, std::string_view remote) {
  auto cmd = transport_ssh_forward_control_command(t, transport_ssh_distro(), op, local, remote);
  if (!cmd) return {};
  auto run = transport_run_bounded(*cmd, std::nullopt, control_options(), "ssh socket forward control");
  if (!run) return std::unexpected(ForwardError{op_text(op, "socket forward") + " invocation", run.error()});
  if (run->exit_code == 0) return {};
  // The master already listens there: a forward asked twice is in place.
  if (op == "forward" && ascii_lower(utf8_lossy(run->err.bytes)).find("port forwarding failed") != std::string::npos)
    return {};
  return std::unexpected(
      ForwardError{op_text(op, "socket forward") + " exited with status " + exit_status_text(run->exit_code), {}});
}

std::expected<bool, std::string> host_wsl_socket_forward(const HostTransport& t, std::string_view distro,
                                                         std::string_view op, std::string_view local,
                                                         std::string_view remote) {
  auto cmd = transport_ssh_forward_control_command(t, std::string(distro), op, local, remote);
  if (!cmd) return std::unexpected(std::string("socket forward needs an ssh transport"));
  auto run = transport_run_bounded(*cmd, std::nullopt, control_options(), "ssh socket forward control");
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0 && host_wsl_distro_missing(run->out.bytes + run->err.bytes))
    return std::unexpected(std::string("distroMissing"));
  return run->exit_code == 0;
}

void RelayForwardTable::insert(std::string local_socket, RelayForward entry) {
  std::optional<RelayForward> old;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(local_socket);
    if (it != entries_.end()) old = std::move(it->second), entries_.erase(it);
    entries_.emplace(std::move(local_socket), std::move(entry));
  }
  // A relay replaced under the same path must not outlive its entry.
  if (old && old->relay) transport_child_wait_deadline(std::move(*old->relay));
}

std::optional<RelayForward> RelayForwardTable::take(std::string_view local_socket) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(local_socket);
  if (it == entries_.end()) return std::nullopt;
  RelayForward e = std::move(it->second);
  entries_.erase(it);
  return e;
}

std::optional<RelayForward> RelayForwardTable::peek(std::string_view local_socket) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(local_socket);
  if (it == entries_.end()) return std::nullopt;
  return RelayForward{it->second.host_id, it->second.port, it->second.secret, std::nullopt};
}

RelayForwardTable& wsl_relay_forwards() {
  static RelayForwardTable t;
  return t;
}

std::expected<void, ForwardError> host_wsl_forward_close(const HostTransport& t, std::string_view host_id,
                                                         std::string_view local, std::string_view remote) {
  if (!std::holds_alternative<Ssh>(t)) return {};
  auto distro = transport_ssh_distro();
  if (!distro) {
    auto cancel = transport_ssh_socket_forward(t, "cancel", local, remote);
    std::expected<void, ForwardError> removal;
    std::error_code ec;
    std::filesystem::path p(local);
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
      if (!std::filesystem::remove(p, ec) && ec)
        removal = std::unexpected(ForwardError{"remove tillerd socket " + std::string(local), ec.message()});
    }
    if (!cancel) return cancel;
    return removal;
  }
  // Taken out under the lock; the relay is stopped and ssh run after it.
  auto entry = wsl_relay_forwards().take(utf8_lossy(local));
  if (entry && entry->relay) transport_child_wait_deadline(std::move(*entry->relay));
  std::expected<void, ForwardError> result;
  auto cancel = host_wsl_socket_forward(t, *distro, "cancel", local, remote);
  if (!cancel) result = std::unexpected(ForwardError{cancel.error(), {}});
  (void)transport_exec_bounded(Wsl{*distro}, {"rm", "-f", std::string(local)}, 30);
  kit::info("host.wsl").text(" forward_closed host_id=" + std::string(host_id));
  return result;
}

}  // namespace quorrin::transport
