// Ping round trips over loopback WebSocket connections: 1, 10 and 100
// clients in this process, each sending a ping envelope and waiting for the
// pong, against the engine's own listener and connection loop, and against
// a bare WebSocket echo server on the same machine (what the network stack
// and the WebSocket layer cost by themselves). Prints round trips per second
// and the p50 and p99 latency of each, and the engine's p50 over the echo's.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "engine/server/network/listener.h"
#include "engine/server/daemon/state.h"

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace quorrin;

// Runs an echo server and the engine's listener on separate four-thread pools, then has measure
// load one port after the other with the same number of clients. Each client coroutine collects
// latencies in its own vector, merges them into the shared Samples when its run is over, and
// counts itself out. The last one out fulfils the promise that measure blocks on, and only then
// are the samples sorted into percentiles. Connection setup and the hello exchange stay outside
// the timing because clients wait for a common start time before the first ping.
constexpr auto kRun = std::chrono::milliseconds(1500);
const std::string kToken = "bench-token";
const std::string kPing = R"({"v":2,"msg":{"type":"ping"}})";
const std::string kHello = R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientLabel":"bench"}})";

class Threads {
 public:
  // The work guard keeps io.run() from returning while nothing is queued yet, so threads may start
  // before any coroutine is spawned. The guard is built from io, which is why io has to stay
  // declared ahead of work_.
  explicit Threads(unsigned n) : work_(asio::make_work_guard(io)) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // Dropping the guard alone would not end run() while an accept or a read is still pending.
  // stop() makes the threads return regardless, so the joins cannot hang on an idle connection.
  ~Threads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// ---- The bare echo server

asio::awaitable<void> echo_session(tcp::socket s) {
  websocket::stream<tcp::socket> ws(std::move(s));
  // Turns off Nagle's algorithm so a small frame goes out at once instead of waiting for an
  // acknowledgement. The client sets the same option, otherwise such delays would show up as
  // latency.
  ws.next_layer().set_option(tcp::no_delay(true));
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buf;
  for (;;) {
    // async_read appends to the buffer, so without this the second echo would carry the first
    // message too.
    buf.clear();
    // as_tuple hands the error back as a value, so a client that closes its socket ends the
    // session by a plain return, not an exception.
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Sends the reply as text or binary, whichever the message just read was.
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acc) {
  for (;;) {
    // The io_context is run by several threads. A strand per connection keeps one session's
    // handlers from overlapping while different sessions still run in parallel.
    auto strand = asio::make_strand(acc.get_executor());
    tcp::socket s(strand);
    auto [ec] = co_await acc.async_accept(s, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(strand, echo_session(std::move(s)), asio::detached);
  }
}

// ---- Clients

struct Samples {
  std::mutex mu;
  // Round trip times in microseconds, guarded by mu. The two counters below are atomic and need no
  // lock.
  std::vector<double> us;
  std::atomic<uint64_t> trips{0};
  std::atomic<int> failed{0};
};

// Any failure, from connect to the last read, lands in the catch and counts one failed client. The
// trips gathered before it are still merged, and left is still decremented, so measure is not left
// waiting for a client that broke off.
asio::awaitable<void> client(uint16_t port, Clock::time_point start, Clock::time_point end, Samples& out,
                             std::promise<void>& done, std::atomic<int>& left) {
  std::vector<double> local;
  try {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    co_await ws.next_layer().async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    // The decorator edits the upgrade request, so it must be set before async_handshake sends it.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + kToken); }));
    co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    beast::flat_buffer buf;
    ws.text(true);
    co_await ws.async_write(asio::buffer(kHello), asio::use_awaitable);
    // Takes the reply to the hello off the stream. Left there, it would be read as the answer to
    // the first ping and every later reading would be one message behind.
    co_await ws.async_read(buf, asio::use_awaitable);  // welcome (or the echoed hello)
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // If setup ran past start, the timer completes at once and the client joins late, but it still
    // stops at the shared end.
    wait.expires_at(start);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    // The deadline is checked only between trips, so a ping sent just before end is waited for and
    // counted.
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      co_await ws.async_write(asio::buffer(kPing), asio::use_awaitable);
      buf.clear();
      co_await ws.async_read(buf, asio::use_awaitable);
      local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ws.next_layer().close();
  } catch (...) {
    out.failed++;
  }
  {
    // One merge per client keeps lock contention out of the timed loop.
    std::lock_guard lk(out.mu);
    out.us.insert(out.us.end(), local.begin(), local.end());
  }
  out.trips += local.size();
  // Must come after the merge, since measure reads the samples without the lock once it wakes. The
  // atomic decrement lets exactly one client see zero, and a promise may be set only once.
  if (--left == 0) done.set_value();
}

// rate is round trips per second and the latencies are microseconds. They stay 0 when no trip was
// completed.
struct Result {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
  int failed = 0;
};

Result measure(uint16_t port, int n) {
  Threads clients(4);
  Samples s;
  std::promise<void> done;
  std::atomic<int> left{n};
  // Leaves more time to connect as clients are added: 202 ms for one client, 400 ms for 100.
  auto start = Clock::now() + std::chrono::milliseconds(200) + std::chrono::milliseconds(n * 2);
  auto end = start + kRun;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(asio::make_strand(clients.io), client(port, start, end, s, done, left), asio::detached);
  }
  done.get_future().wait();
  Result r;
  r.failed = s.failed;
  // Divides by the planned 1.5 s, so 30,000 trips give 20,000 per second.
  r.rate = static_cast<double>(s.trips.load()) / std::chrono::duration<double>(kRun).count();
  std::sort(s.us.begin(), s.us.end());
  if (!s.us.empty()) {
    r.p50 = s.us[s.us.size() / 2];
    // Indexes into the sorted samples: 1,000 samples give element 990. Up to 100 samples this is
    // the last element, so p99 equals max; for p99.9 that holds up to 1,000 samples.
    r.p99 = s.us[std::min(s.us.size() - 1, s.us.size() * 99 / 100)];
    r.p999 = s.us[std::min(s.us.size() - 1, s.us.size() * 999 / 1000)];
    r.max = s.us.back();
  }
  return r;
}

}  // namespace

int main() {
  log::set_sink([](std::string_view) {});  // connection lines are not what is measured

  Threads echo(4);
  // Port 0 lets the system pick a free port, which is read back below for the clients.
  tcp::acceptor acc(echo.io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::co_spawn(echo.io, echo_accept(acc), asio::detached);
  uint16_t echo_port = acc.local_endpoint().port();

  Threads engine(4);
  asio::thread_pool pool(2);
  server::ServerInputs in;
  in.io = &engine.io;
  in.pool = &pool;
  in.token = kToken;
  auto state = server::engine_state_new(std::move(in));
  auto listener = server::listen_loopback(engine.io, 0);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().text().c_str());
    return 1;
  }
  // The port and the record are taken while listener still holds the socket, because the accept
  // loop takes it over by move.
  uint16_t engine_port = listener->bound_port();
  server::listener_record(*state, *listener);
  server::accept_loop_start(std::move(*listener), state, [](int) {});

  std::printf("%-8s %-7s %14s %10s %10s %10s %10s\n", "clients", "server", "round_trips/s", "p50_us", "p99_us",
              "p99.9_us", "max_us");
  int status = 0;
  for (int n : {1, 10, 100}) {
    Result e = measure(echo_port, n);
    Result g = measure(engine_port, n);
    std::printf("%-8d %-7s %14.0f %10.1f %10.1f %10.1f %10.1f\n", n, "echo", e.rate, e.p50, e.p99, e.p999, e.max);
    std::printf("%-8d %-7s %14.0f %10.1f %10.1f %10.1f %10.1f\n", n, "engine", g.rate, g.p50, g.p99, g.p999, g.max);
    // Stays 0 when the echo run has no samples, which avoids a division by zero. A ratio above 2
    // only adds a note to the line; failed clients are what change the exit status.
    double ratio = e.p50 > 0 ? g.p50 / e.p50 : 0;
    std::printf("%-8d p50 engine/echo = %.2f%s\n", n, ratio, ratio > 2.0 ? "  (above the 2x target)" : "");
    if (e.failed || g.failed) {
      std::printf("failed clients: echo %d, engine %d\n", e.failed, g.failed);
      status = 1;
    }
  }
  acc.close();
  pool.join();
  // _Exit skips destructors and does not flush stdio, so results still buffered would be lost
  // without this.
  std::fflush(stdout);
  std::_Exit(status);  // the engine's tasks are not awaited, as in serve
}
