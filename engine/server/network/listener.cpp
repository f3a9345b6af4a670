#include "engine/server/network/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <variant>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/os/os.h"
#include "engine/server/network/http_entry.h"
#include "engine/server/daemon/keeper.h"
#include "engine/server/network/out_queue.h"

namespace quorrin::server {

using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

struct Listener::Impl {
  std::variant<std::monostate, Tcp::acceptor, Local::acceptor> acceptor;
  asio::any_io_executor strand;
  std::string socket_path;  // as given
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener::~Listener() = default;

uint16_t Listener::bound_port() const {
  if (auto* a = std::get_if<Tcp::acceptor>(&impl_->acceptor)) {
    error_code ec;
    auto ep = a->local_endpoint(ec);
    if (!ec) return ep.port();
  }
  return 0;
}

std::expected<Listener, EngineError> listen_loopback(asio::io_context& io, uint16_t port) {
  auto impl = std::make_unique<Listener::Impl>();
  impl->strand = asio::make_strand(io);
  Tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  Tcp::acceptor acc(impl->strand);
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(EngineError("bind 127.0.0.1:" + std::to_string(port)).caused_by(ec.message()));
  impl->acceptor.emplace<Tcp::acceptor>(std::move(acc));
  Listener l(std::move(impl));
  // The port the system chose when asked for 0, so a caller can learn it.
  l.description_ = "port=" + std::to_string(l.bound_port());
  l.transport_ = "loopback";
  return l;
}

namespace {

using os::errno_code;

// Creates each missing folder of `dir` with mode 0700 (existing ones stay).
std::expected<void, std::error_code> make_private_dirs(const stdfs::path& dir) {
  stdfs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_code());
  }
  return {};
}

// Whether something accepts connections on the socket at `path`.
bool socket_is_live(const std::string& path) {
  // Non-blocking: a live engine with a full backlog answers EAGAIN at once.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN ||
              errno == EINPROGRESS;
  ::close(fd);
  return live;
}

}  // namespace

std::expected<Listener, EngineError> listen_unix(asio::io_context& io, const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(EngineError("unix socket path is " + std::to_string(path.size()) +
                                       " bytes; platform limit is 108 bytes including NUL"));
  }
  stdfs::path p(path);
  if (path.empty() || !p.has_filename()) return std::unexpected(EngineError("unix socket path has no parent"));
  if (p.has_parent_path()) {
    if (auto d = make_private_dirs(p.parent_path()); !d) {
      return std::unexpected(EngineError("create unix socket parent").caused_by(d.error().message()));
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(EngineError("refusing to replace a non-socket unix endpoint"));
    if (socket_is_live(path)) return std::unexpected(EngineError("unix socket is already served by a live daemon"));
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(EngineError("unlink stale unix socket").caused_by(errno_code().message()));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(EngineError("inspect unix socket path").caused_by(errno_code().message()));
  }

  auto impl = std::make_unique<Listener::Impl>();
  impl->strand = asio::make_strand(io);
  impl->socket_path = path;
  Local::acceptor acc(impl->strand);
  error_code ec;
  acc.open(Local(), ec);
  if (!ec) {
    // The socket file is born with mode 0600, not merely set to it after
    // bind: no one else can connect in between.
    mode_t old = ::umask(0177);
    acc.bind(Local::endpoint(path), ec);
    ::umask(old);
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(EngineError("bind unix socket").caused_by(ec.message()));
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(EngineError("chmod unix socket").caused_by(errno_code().message()));
  }
  impl->acceptor.emplace<Local::acceptor>(std::move(acc));
  Listener l(std::move(impl));
  l.description_ = "socket=" + path;
  l.transport_ = "unix";
  return l;
}

void listener_record(ServerState& state, Listener& l) {
  state.transport.set(l.transport_);
  if (std::holds_alternative<Tcp::acceptor>(l.impl_->acceptor)) {
    if (uint16_t port = l.bound_port()) {
      state.bound_port.set(port);
      state.browser_relay->set_listener(mcp::ListenerPort{port});
    }
    return;
  }
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(l.impl_->socket_path, ec);
  if (ec) return;
  if (state.socket_path.set(abs) && !state.browser_mcp_dir()) state.set_browser_mcp_dir(abs.parent_path() / "browser-mcp");
  state.browser_relay->set_listener(mcp::ListenerSocket{abs});
}

namespace {

template <class Acceptor>
asio::awaitable<void> accept_on(Acceptor& acc, std::string transport, std::shared_ptr<ServerState> state) {
  const bool tcp = transport == "loopback";
  asio::steady_timer pause(acc.get_executor());
  for (;;) {
    auto strand = asio::make_strand(state->io);
    ConnSocket sock(strand);
    auto [ec] = co_await acc.async_accept(sock, use_tuple);
    if (ec) {
      if (!acc.is_open()) co_return;  // closed at shutdown
      log::warn("tillerd.accept").kv("err", fs::error_kind_text(ec));
      pause.expires_after(state->timings.accept_error_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (tcp) {
      int one = 1;
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // replies are small frames
    }
    std::string label = transport;
    asio::co_spawn(strand, conn_task(std::move(sock), std::move(label), state), asio::detached);
  }
}

asio::awaitable<void> shutdown_watch(std::shared_ptr<Listener::Impl> impl, std::shared_ptr<ServerState> state,
                                     std::function<void(int)> exit_process) {
  auto wake = Wakeup::make(co_await asio::this_coro::executor);
  uint64_t watch = state->shutdown.watch(wake->waker());
  while (!state->shutdown.raised()) co_await wake->wait();
  state->shutdown.unwatch(watch);
  log::info("tillerd.accept_loop_stop");
  std::visit(
      [](auto& a) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, std::monostate>) {
          error_code ignored;
          a.close(ignored);
        }
      },
      impl->acceptor);
  int code = engine_exit_code(*state);
  log::info("tillerd.exit");
  exit_process(code);
}

}  // namespace

void accept_loop_start(Listener l, std::shared_ptr<ServerState> state, std::function<void(int)> exit_process) {
  std::shared_ptr<Listener::Impl> impl(std::move(l.impl_));
  std::string transport = l.transport_;
  asio::any_io_executor strand = impl->strand;
  asio::co_spawn(strand, shutdown_watch(impl, state, std::move(exit_process)), asio::detached);
  if (auto* a = std::get_if<Tcp::acceptor>(&impl->acceptor)) {
    asio::co_spawn(strand, [](std::shared_ptr<Listener::Impl> keep, Tcp::acceptor* acc, std::string t,
                              std::shared_ptr<ServerState> st) -> asio::awaitable<void> {
      co_await accept_on(*acc, std::move(t), st);
      (void)keep;
    }(impl, a, transport, state), asio::detached);
  } else if (auto* a = std::get_if<Local::acceptor>(&impl->acceptor)) {
    asio::co_spawn(strand, [](std::shared_ptr<Listener::Impl> keep, Local::acceptor* acc, std::string t,
                              std::shared_ptr<ServerState> st) -> asio::awaitable<void> {
      co_await accept_on(*acc, std::move(t), st);
      (void)keep;
    }(impl, a, transport, state), asio::detached);
  }
}

}  // namespace quorrin::server
