#include "engine/server/network/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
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
  // The port asked for: 0 stays 0 here; the one the system chose is the
  // bound port.
  l.description_ = "port=" + std::to_string(port);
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
  // The children's MCP configurations lie in the engine folder; an engine
  // without one keeps them beside the socket they reach.
  if (state.socket_path.set(abs) && !state.browser_relay->config_dir())
    state.set_browser_mcp_dir(abs.parent_path() / "browser-mcp");
  state.browser_relay->set_listener(mcp::ListenerSocket{abs});
}

namespace {

// The accepting threads of an io_context's listeners. Each waits in
// `poll` on its listener and its stop descriptor, accepts what is pending
// and routes every stream right there (conn_front), so the common request
// wakes no I/O thread and its socket never enters the reactor. The service
// stops and joins them when the shutdown closes the listener, or at the
// latest when the io_context goes.
class FrontThreads : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit FrontThreads(asio::execution_context& ctx) : service(ctx) {}
  ~FrontThreads() override { stop_all(); }
  FrontThreads(const FrontThreads&) = delete;
  FrontThreads& operator=(const FrontThreads&) = delete;

  // Takes the listening descriptor; the number to stop it by.
  std::expected<size_t, std::error_code> start(int listen_fd, bool tcp, std::shared_ptr<ServerState> state) {
    int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) return std::unexpected(errno_code());
    auto f = std::make_unique<Front>();
    f->listen_fd = listen_fd;
    f->stop_fd = stop_fd;
    f->thread = std::thread([listen_fd, stop_fd, tcp, state = std::move(state)]() mutable {
      front_run(listen_fd, stop_fd, tcp, state);
      state.reset();  // before the thread is seen to end
    });
    std::lock_guard l(mu_);
    fronts_.push_back(std::move(f));
    return fronts_.size() - 1;
  }

  // Ends the thread, waits for it and closes the listener (once).
  void stop(size_t i) {
    std::unique_ptr<Front> f;
    {
      std::lock_guard l(mu_);
      if (i < fronts_.size()) f = std::move(fronts_[i]);
    }
    if (f) f->end();
  }

 private:
  struct Front {
    int listen_fd = -1;
    int stop_fd = -1;
    std::thread thread;
    void end() {
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      if (thread.joinable()) thread.join();
      ::close(stop_fd);
      ::close(listen_fd);
    }
  };

  static void front_run(int listen_fd, int stop_fd, bool tcp, const std::shared_ptr<ServerState>& state) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      p[0].revents = p[1].revents = 0;
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::warn("tillerd.accept").kv("err", fs::error_kind_text(errno_code()));
        if (!pause_unless_stopped(stop_fd, state->timings.accept_error_pause)) return;
        continue;
      }
      if (p[1].revents != 0) return;
      for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          log::warn("tillerd.accept").kv("err", fs::error_kind_text(errno_code()));
          if (!pause_unless_stopped(stop_fd, state->timings.accept_error_pause)) return;
          break;
        }
        if (tcp) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // replies are small frames
        }
        try {
          conn_front(fd, tcp, state, FrontWait{listen_fd, stop_fd, Clock::now() + kFrontWaitLimit});
        } catch (const std::exception& e) {
          log::warn("tillerd.accept").kv("err", e.what());
        }
      }
    }
  }

  // Waits `d` unless the stop comes first; false when it did.
  static bool pause_unless_stopped(int stop_fd, std::chrono::milliseconds d) {
    pollfd s{stop_fd, POLLIN, 0};
    int r;
    do r = ::poll(&s, 1, static_cast<int>(d.count()));
    while (r < 0 && errno == EINTR);
    return r <= 0;
  }

  void shutdown() override { stop_all(); }
  void stop_all() {
    std::vector<std::unique_ptr<Front>> all;
    {
      std::lock_guard l(mu_);
      all.swap(fronts_);
    }
    for (auto& f : all)
      if (f) f->end();
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Front>> fronts_;
};

asio::awaitable<void> shutdown_watch(std::shared_ptr<ServerState> state,
                                     std::function<void(int)> exit_process, size_t front) {
  auto wake = Wakeup::make(co_await asio::this_coro::executor);
  uint64_t watch = state->shutdown.watch(wake->waker());
  while (!state->shutdown.raised()) co_await wake->wait();
  state->shutdown.unwatch(watch);
  log::info("tillerd.accept_loop_stop");
  asio::use_service<FrontThreads>(state->io).stop(front);
  int code = engine_exit_code(*state);
  log::info("tillerd.exit");
  exit_process(code);
}

}  // namespace

void accept_loop_start(Listener l, std::shared_ptr<ServerState> state, std::function<void(int)> exit_process) {
  std::shared_ptr<Listener::Impl> impl(std::move(l.impl_));
  asio::any_io_executor strand = impl->strand;
  // The listening descriptor leaves the reactor: its thread waits on it.
  int fd = -1;
  bool tcp = false;
  error_code ec;
  if (auto* a = std::get_if<Tcp::acceptor>(&impl->acceptor)) {
    fd = a->release(ec);
    tcp = true;
  } else if (auto* a = std::get_if<Local::acceptor>(&impl->acceptor)) {
    fd = a->release(ec);
  }
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto front = fd >= 0 ? asio::use_service<FrontThreads>(state->io).start(fd, tcp, state)
                       : std::unexpected(ec ? std::error_code(ec.value(), std::generic_category())
                                            : std::make_error_code(std::errc::bad_file_descriptor));
  if (!front) {
    log::error("tillerd.accept").kv("err", fs::error_kind_text(front.error()));
    if (fd >= 0) ::close(fd);
  }
  asio::co_spawn(strand, shutdown_watch(state, std::move(exit_process), front.value_or(SIZE_MAX)),
                 asio::detached);
}

}  // namespace quorrin::server
