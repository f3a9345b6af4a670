#include "plugin/transport/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/crypto/crypto.h"

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/log.h"
#include "platform/pty.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/redact.h"
#include "base/text/digits.h"

namespace quorrin::transport {

using namespace quorrin::text;

uint32_t relay_port_base() {
  auto v = kit::kit_env_var("PORT_BASE");
  if (!v || v->size() > 5) return 5000;
  return static_cast<uint32_t>(text::digits_value(*v, 65535).value_or(5000));
}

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

std::vector<RelayForward> RelayForwardTable::take_all() {
  std::lock_guard lk(mu_);
  std::vector<RelayForward> out;
  for (auto& [_, e] : entries_) out.push_back(std::move(e));
  entries_.clear();
  return out;
}

std::vector<uint16_t> RelayForwardTable::ports() const {
  std::lock_guard lk(mu_);
  std::vector<uint16_t> out;
  for (const auto& [k, e] : entries_) out.push_back(e.port);
  return out;
}

std::optional<RelayForward> RelayForwardTable::peek(std::string_view local_socket) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(local_socket);
  if (it == entries_.end()) return std::nullopt;
  return RelayForward{it->second.host_id, it->second.port, it->second.secret, std::nullopt};
}

bool RelayForwardTable::running(std::string_view local_socket) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(local_socket);
  if (it == entries_.end() || !it->second.relay) return false;
  auto r = it->second.relay->child.try_wait();
  return r && !r->has_value();
}

RelayForwardTable& wsl_relay_forwards() {
  static RelayForwardTable t;
  return t;
}

namespace {

// The relay's first line, read by the deadline; none when it stays silent,
// exits first or prints more than a line's worth without an end.
std::optional<std::string> relay_answer_read(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  for (;;) {
    if (size_t nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || got.size() > 8192) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Whether a listener on 127.0.0.1 and the port can be had on this side.
bool relay_port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A started relay: the child with its input, and the read end of its output.
struct StartedRelay {
  OwnedChild owned;
  int out = -1;
};

std::expected<StartedRelay, ForwardError> relay_start(std::string_view distro, std::string_view relay_exe,
                                                      uint16_t port, std::string_view local) {
  platform::Command cmd = transport_wsl_command(
      distro, {"bash", "-c", "exec -a quorrin-wsl-relay \"$0\" \"$@\"", std::string(relay_exe), "wsl-relay",
               "--listen", "127.0.0.1:" + std::to_string(port), "--target", std::string(local)});
  auto child = platform::spawn_piped(cmd);
  if (!child) return std::unexpected(ForwardError{"start the wsl relay", child.error().message()});
  return StartedRelay{OwnedChild{std::move(child->child), child->in}, child->out};
}

bool write_all_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

std::expected<ForwardOpened, ForwardError> host_wsl_forward_open(const HostTransport& t, std::string_view host_id,
                                                                 std::string_view local, std::string_view remote,
                                                                 const RelayEngineFind& relay_engine,
                                                                 std::chrono::milliseconds ready_wait) {
  if (!std::holds_alternative<Ssh>(t))
    return std::unexpected(ForwardError{"socket forward needs an ssh transport", {}});
  auto distro = transport_ssh_distro();
  if (!distro) {
    if (auto f = transport_ssh_socket_forward(t, "forward", local, remote); f) return ForwardOpened{};
    // A socket file a master that is gone left behind keeps the new one
    // from listening there.
    if (auto rm = transport_remove_stale_socket(std::filesystem::path(std::string(local))); !rm)
      return std::unexpected(ForwardError{rm.error(), {}});
    if (auto f = transport_ssh_socket_forward(t, "forward", local, remote); !f) return std::unexpected(f.error());
    return ForwardOpened{true};
  }
  // The forward is laid anew each time: the master may still list one whose
  // socket file is gone, and a file a master that is gone left behind keeps
  // the new one from listening there.
  (void)host_wsl_socket_forward(t, *distro, "cancel", local, remote);
  if (auto rm = transport_exec_bounded(Wsl{*distro}, {"rm", "-f", std::string(local)}, 30); !rm)
    return std::unexpected(ForwardError{host_wsl_failure_word(rm.error()), {}});
  auto fwd = host_wsl_socket_forward(t, *distro, "forward", local, remote);
  if (!fwd) return std::unexpected(ForwardError{fwd.error(), {}});
  if (!*fwd) return std::unexpected(ForwardError{"ssh -O forward (socket forward) failed", {}});
  ForwardOpened opened;
  const std::string key = utf8_lossy(local);
  if (wsl_relay_forwards().running(key)) return opened;
  // A relay that ended is taken out and reaped before a new one starts.
  if (auto dead = wsl_relay_forwards().take(key); dead && dead->relay)
    transport_child_wait_deadline(std::move(*dead->relay));
  const std::vector<uint16_t> in_use = wsl_relay_forwards().ports();
  // The engine installed in the distribution runs the relay, not a copy
  // this side happens to carry.
  auto relay_exe = relay_engine ? relay_engine(*distro)
                                : std::expected<std::string, ForwardError>(std::unexpected(
                                      ForwardError{"engineNotInstalled", {}}));
  if (!relay_exe) return std::unexpected(relay_exe.error());
  std::array<uint8_t, 32> raw{};
  crypto::random_bytes(raw);
  std::string secret = crypto::hex_lower(raw);
  std::fill(raw.begin(), raw.end(), uint8_t{0});
  const uint32_t base = relay_port_base();
  std::vector<uint16_t> refused;
  uint32_t retries = 0;
  auto taken = [&](uint32_t p) {
    return std::ranges::find(in_use, p) != in_use.end() || std::ranges::find(refused, p) != refused.end();
  };
  for (;;) {
    std::optional<uint16_t> port;
    for (uint32_t off = kRelayPortFirst; off <= kRelayPortLast && !port; ++off) {
      const uint32_t cand = base + off;
      if (cand > 65535) break;
      if (taken(cand)) continue;
      if (relay_port_free(static_cast<uint16_t>(cand))) {
        port = static_cast<uint16_t>(cand);
      } else {
        ++retries;
        refused.push_back(static_cast<uint16_t>(cand));
      }
    }
    if (!port) {
      std::fill(secret.begin(), secret.end(), '\0');
      return std::unexpected(ForwardError{"no free forward port", {}});
    }
    auto started = relay_start(*distro, *relay_exe, *port, local);
    if (!started) {
      std::fill(secret.begin(), secret.end(), '\0');
      return std::unexpected(started.error());
    }
    // The secret goes on the relay's input only: never on a command line,
    // in an environment or in a log line.
    if (!write_all_fd(started->owned.stdin_fd, secret + "\n")) {
      ::close(started->out);
      transport_child_wait_deadline(std::move(started->owned));
      std::fill(secret.begin(), secret.end(), '\0');
      return std::unexpected(ForwardError{"relay exited before its secret", {}});
    }
    auto line = relay_answer_read(started->out, std::chrono::steady_clock::now() + ready_wait);
    const std::string answer(line ? trim_ascii(*line) : std::string_view());
    if (answer == "ready port=" + std::to_string(*port)) {
      // Whatever the relay prints later is read and dropped, so it never
      // blocks on a full pipe or dies of a closed one.
      try {
        std::thread(platform::pty_output_drain, started->out).detach();
      } catch (const std::system_error&) {
        ::close(started->out);
      }
      std::string tail = " forward port=" + std::to_string(*port) + " host_id=" + std::string(host_id) + " auth=token";
      if (retries > 0) tail += " retry=" + std::to_string(retries);
      wsl_relay_forwards().insert(key, RelayForward{std::string(host_id), *port, std::move(secret),
                                                    std::move(started->owned)});
      kit::info("host.wsl").text(tail);
      return opened;
    }
    ::close(started->out);
    transport_child_wait_deadline(std::move(started->owned));
    if (answer == "bind_failed") {
      refused.push_back(*port);
      ++retries;
      continue;
    }
    std::fill(secret.begin(), secret.end(), '\0');
    if (host_wsl_distro_missing(answer)) return std::unexpected(ForwardError{"distroMissing", {}});
    return std::unexpected(
        ForwardError{std::string("relay did not start (answer=") + (answer.empty() ? "none" : "other") + ")", {}});
  }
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
