// The app's own loopback tunnel to the engine inside the distribution, for
// when the distribution's forwarding of the engine's port is lost: a
// listener on a system-chosen loopback port whose every connection is
// carried by one relay process (the installed engine in its stdio-relay
// mode, started through wsl.exe) and two pump threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit/log.h"
#include "platform/process.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engine_link/connection.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::deploy {

namespace tp = transport;

namespace {

void tunnel_line(std::string_view level, std::string_view text) {
  std::string line = "[vuvudazid] " + std::string(level) + " " + std::string(text) + "\n";
  (void)!::write(2, line.data(), line.size());
}

// One relay process with its two pipe ends.
struct Relay {
  int in_fd = -1;   // the relay's stdin (we write)
  int out_fd = -1;  // the relay's stdout (we read)
  std::optional<platform::Child> child;
};

// The guard of one relayed connection: the relay process is ended once,
// whichever pump ends first.
struct TunnelConnection {
  std::mutex mu;
  std::optional<platform::Child> guard;
};

void engine_tunnel_conn_close(TunnelConnection& c, int sock) {
  ::shutdown(sock, SHUT_RDWR);
  std::optional<platform::Child> g;
  {
    std::lock_guard l(c.mu);
    g.swap(c.guard);
  }
  if (g) {
    g->terminate();
    (void)g->wait_for(std::chrono::seconds(2));
  }
}

std::string tunnel_io_kind_name(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "NotFound";
  if (ec == std::errc::permission_denied) return "PermissionDenied";
  if (ec == std::errc::connection_refused) return "ConnectionRefused";
  return "Other";
}

std::expected<Relay, std::error_code> engine_wsl_stdio_relay(const std::string& distro, const std::string& exe,
                                                             uint16_t port) {
  platform::Command cmd = tp::spawn_gate_check("wsl.exe");
  cmd.args = engine_relay_args(distro, exe, port);
  cmd.env.emplace_back("WSL_UTF8", "1");
  auto child = platform::spawn_piped(cmd);
  if (!child) return std::unexpected(child.error());
  Relay r;
  r.in_fd = child->in;
  r.out_fd = child->out;
  r.child.emplace(std::move(child->child));
  return r;
}

bool tunnel_write_all(int fd, const char* p, size_t n, bool socket) {
  while (n > 0) {
    ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void engine_tunnel_up(int copy2, int copy1, int writer, std::shared_ptr<TunnelConnection> conn) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(copy1, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!tunnel_write_all(writer, buf, static_cast<size_t>(n), false)) break;
  }
  ::close(writer);
  if (copy2 >= 0) {
    engine_tunnel_conn_close(*conn, copy2);
    ::close(copy2);
  }
  ::close(copy1);
}

void engine_tunnel_down(int sock, int reader, std::shared_ptr<TunnelConnection> conn) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!tunnel_write_all(sock, buf, static_cast<size_t>(n), true)) break;
  }
  engine_tunnel_conn_close(*conn, sock);
  ::close(sock);
  ::close(reader);
}

void engine_tunnel_relay(int listener, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<std::atomic<uint64_t>> relayed, std::string distro, std::string exe,
                         uint16_t port) {
  engine_link::detail::set_thread_name("engine-tunnel");
  for (;;) {
    int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (stop->load()) {
      if (sock >= 0) ::close(sock);
      break;
    }
    if (sock < 0) {
      if (errno == EBADF || errno == EINVAL) break;
      continue;
    }
    auto relay = engine_wsl_stdio_relay(distro, exe, port);
    if (!relay) {
      tunnel_line("WARN", "engine.tunnel relay_failed kind=" + tunnel_io_kind_name(relay.error()));
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      continue;
    }
    relayed->fetch_add(1);
    auto conn = std::make_shared<TunnelConnection>();
    conn->guard = std::move(relay->child);
    int copy1 = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (copy1 < 0) {
      engine_tunnel_conn_close(*conn, sock);
      ::close(relay->in_fd);
      ::close(relay->out_fd);
      ::close(sock);
      continue;
    }
    int copy2 = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    const int writer = relay->in_fd, reader = relay->out_fd;
    try {
      std::thread([=] {
        engine_link::detail::set_thread_name("engine-tunnel-up");
        engine_tunnel_up(copy2, copy1, writer, conn);
      }).detach();
    } catch (const std::system_error&) {
      ::close(writer);
      if (copy2 >= 0) ::close(copy2);
      ::close(copy1);
    }
    try {
      std::thread([=] {
        engine_link::detail::set_thread_name("engine-tunnel-down");
        engine_tunnel_down(sock, reader, conn);
      }).detach();
    } catch (const std::system_error&) {
      engine_tunnel_conn_close(*conn, sock);
      ::close(sock);
      ::close(reader);
    }
  }
  ::close(listener);
}

}  // namespace

std::vector<std::string> engine_relay_args(std::string_view distro, std::string_view exe, uint16_t port) {
  // "-d D --" and the words: the stand-in and wsl.exe hand them to the
  // distribution's shell, so each one is quoted for it.
  return {"-d",
          std::string(distro),
          "--",
          tp::transport_shell_quote(exe),
          "stdio-relay",
          "--connect",
          "127.0.0.1:" + std::to_string(port)};
}

std::expected<EngineTunnelRecord, std::string> engine_tunnel_open(uint16_t target_port, std::string_view distro,
                                                                  std::string_view exe) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  EngineTunnelRecord r;
  r.stop = std::make_shared<std::atomic<bool>>(false);
  r.relayed = std::make_shared<std::atomic<uint64_t>>(0);
  r.target_port = target_port;
  r.listen_port = ntohs(a.sin_port);
  try {
    std::thread(engine_tunnel_relay, fd, r.stop, r.relayed, std::string(distro), std::string(exe), target_port)
        .detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(std::string(e.what()));
  }
  return r;
}

void engine_tunnel_stop(const EngineTunnelRecord& r) {
  if (!r.stop || r.stop->exchange(true)) return;
  // Wakes the blocked accept so the listener sees the flag.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(r.listen_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 500);
  }
  ::close(fd);
}

}  // namespace quorrin::agents::deploy
