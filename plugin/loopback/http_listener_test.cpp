// The loopback listener over real sockets: the reader's limits and
// time-outs, the pool's overflow and a peer that never reads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/loopback/http_listener.h"
#include "tests/support/raw_socket.h"

namespace quorrin::agents::loopback {
namespace {

using namespace std::chrono;
namespace ts = test_support;
using ts::body_of;
using ts::round_trip;
using ts::send_all;
using ts::status_line;

// A listener whose handler reads one request and answers with its parts.
struct EchoListener {
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  bool gated = false;
  milliseconds budget{15000}, slice{10000};
  std::atomic<int> in_handler{0};
  ListenerHandle handle;

  explicit EchoListener(bool gate_handlers = false, milliseconds b = milliseconds(15000), milliseconds s = milliseconds(10000),
                        ListenerOptions options = {})
      : gated(gate_handlers), budget(b), slice(s) {
    auto fd = loopback_bind(0);
    auto held = std::make_shared<os::Fd>(std::move(*fd));
    auto started = loopback_http_listener_start(
        "test-pool", [held](const std::atomic<bool>&) -> std::optional<os::Fd> { return std::move(*held); },
        [this](os::Fd c, std::string received) {
          ++in_handler;
          if (gated) gate.wait();
          auto req = http_read_request(c.get(), MonoClock::now() + budget, slice, std::move(received));
          HttpResponse r = req ? HttpResponse{200, {}, req->method + "|" + req->target + "|" + std::to_string(req->body.size()) + "|" +
                                                           (req->headers.contains("x-name") ? req->headers.at("x-name") : "-")}
                               : req.error();
          (void)http_write_response(c.get(), http_response_text(r), budget);
        },
        std::move(options));
    handle = *started;
    while (handle.shared->port == 0) std::this_thread::sleep_for(1ms);
  }
  ~EchoListener() {
    if (gated) open_gate.set_value();
    handle.stop(2s);
  }
  uint16_t port() const { return handle.shared->port; }
};

TEST(LoopbackListener, ReaderTable) {
  EchoListener l;
  struct Case {
    std::string bytes, status, body;
  };
  std::string big_body(1'049'600, 'b');
  for (const Case& c : std::vector<Case>{
           {"POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\nhelloEXTRA", "HTTP/1.1 200 OK", "POST|/x|5|-"},
           // A length that is not a decimal of 64 bits is no empty body.
           {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {"POST /x HTTP/1.1\r\nContent-Length: \r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "HTTP/1.1 413 Content Too Large", R"({"error":"tooLarge"})"},
           {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", "POST|/x|0|-"},
           {"GET /a?b=1 HTTP/1.1\r\nX-NAME:v1\r\nx-name :  v2  \r\n\r\n", "HTTP/1.1 200 OK", "GET|/a?b=1|0|v2"},
           {"POST /x HTTP/1.1\r\nContent-Length: 1049600\r\n\r\n" + big_body, "HTTP/1.1 200 OK", "POST|/x|1049600|-"},
           {"POST /x HTTP/1.1\r\nContent-Length: 1049601\r\n\r\n", "HTTP/1.1 413 Content Too Large", R"({"error":"tooLarge"})"},
           {"NOSPACE\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {" /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {"POST /x HTTP/1.1\r\n" + std::string(66000, 'h'), "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
           {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf", "HTTP/1.1 200 OK", "POST|/x|4|-"},
       }) {
    std::string got;
    if (c.body == "POST|/x|4|-") {
      // The peer ends its side after half the body.
      int fd = ts::loopback_connect(l.port());
      send_all(fd, c.bytes);
      ::shutdown(fd, SHUT_WR);
      got = ts::recv_to_end(fd);
      ::close(fd);
    } else {
      got = round_trip(l.port(), c.bytes);
    }
    EXPECT_EQ(status_line(got), c.status) << c.bytes.substr(0, 60);
    EXPECT_EQ(body_of(got), c.body) << c.bytes.substr(0, 60);
  }
  // The answer names its type and length, and the connection closes after it.
  std::string two = round_trip(l.port(), "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(two, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\nGET|/1|0|-");
  EXPECT_EQ(http_response_text(HttpResponse{202, {}, ""}),
            "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

ListenerOptions head_options(milliseconds deadline, size_t waiters = 256) {
  ListenerOptions o;
  o.head_deadline = deadline;
  o.head_waiters = waiters;
  return o;
}

TEST(LoopbackListener, SilentClientStalledHeadAndStalledBody) {
  // A head must be whole within 1.2 s of the connection (5 s in the app); a
  // receive of the body waits at most 1.2 s, the request 1.5 s.
  EchoListener l(false, milliseconds(1500), milliseconds(1200), head_options(milliseconds(1200)));
  auto t0 = steady_clock::now();
  std::string silent = round_trip(l.port(), "");
  auto silent_took = steady_clock::now() - t0;
  EXPECT_EQ(silent, "");  // closed: it asked nothing
  EXPECT_GE(silent_took, 1150ms);
  EXPECT_LT(silent_took, 2500ms);

  // Part of the head at 0.5 s, then nothing: the head's deadline answers.
  int fd = ts::loopback_connect(l.port());
  t0 = steady_clock::now();
  std::this_thread::sleep_for(500ms);
  send_all(fd, "POST /x HTTP/1.1\r\nHost: a");
  std::string stalled = ts::recv_to_end(fd);
  auto stalled_took = steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(status_line(stalled), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(body_of(stalled), R"({"error":"requestTimeout"})");
  EXPECT_GE(stalled_took, 1150ms);
  EXPECT_LT(stalled_took, 2500ms);

  // A whole head and half its body: the worker's reader gives up after one
  // receive's wait.
  fd = ts::loopback_connect(l.port());
  t0 = steady_clock::now();
  send_all(fd, "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf");
  std::string half = ts::recv_to_end(fd);
  auto half_took = steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(status_line(half), "HTTP/1.1 400 Bad Request");
  EXPECT_GE(half_took, 1150ms);
  EXPECT_LT(half_took, 2500ms);
}

TEST(LoopbackListener, OverflowPastFourInProgressAndThirtyTwoQueued) {
  ts::LogCapture cap;
  EchoListener l(true);
  std::vector<int> held;
  // Only a whole head takes a worker or a queue place.
  for (int i = 0; i < 36; ++i) {
    held.push_back(ts::loopback_connect(l.port()));
    send_all(held.back(), "GET /q HTTP/1.1\r\n\r\n");
    if (i == 3)
      while (l.in_handler.load() < 4) std::this_thread::sleep_for(1ms);
  }
  // The 37th is turned away once the 32 are queued.
  std::string refused;
  for (auto until = steady_clock::now() + 10s; steady_clock::now() < until;) {
    refused = round_trip(l.port(), "GET / HTTP/1.1\r\n\r\n");
    if (status_line(refused) == "HTTP/1.1 503 Service Unavailable") break;
  }
  EXPECT_EQ(refused, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.size(), 74u);
  std::string second = round_trip(l.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(second), "HTTP/1.1 503 Service Unavailable");
  auto lines = cap.matching("listener.overflow");
  ASSERT_EQ(lines.size(), 1u);  // logged at the first drop, then at 100, 200, ...
  EXPECT_NE(lines[0].find("WARN listener.overflow pool=test-pool dropped_total=1"), std::string::npos) << lines[0];
  // Once the workers go on, the queued ones are all served.
  l.open_gate.set_value();
  l.gated = false;
  for (int fd : held) {
    EXPECT_EQ(status_line(ts::recv_to_end(fd)), "HTTP/1.1 200 OK");
    ::close(fd);
  }
}

// Peers that send nothing, and heads the listener's check refuses, take no
// worker and no queue place: past the bound of those waiting, the oldest
// goes, and a request that comes whole is answered at once.
TEST(LoopbackListener, SilentAndRefusedPeersKeepNoRequestOut) {
  ts::LogCapture cap;
  std::atomic<int> handled{0};
  ListenerOptions o = head_options(milliseconds(30000), 16);
  o.head_check = [](const HttpRequest& h) -> std::optional<HttpResponse> {
    if (h.headers.contains("x-ok")) return std::nullopt;
    return HttpResponse{401, {}, R"({"error":"unauthorized"})"};
  };
  auto fd = loopback_bind(0);
  auto held = std::make_shared<os::Fd>(std::move(*fd));
  auto started = loopback_http_listener_start(
      "test-heads", [held](const std::atomic<bool>&) -> std::optional<os::Fd> { return std::move(*held); },
      [&handled](os::Fd c, std::string received) {
        ++handled;
        auto req = http_read_request(c.get(), MonoClock::now() + 5s, milliseconds(5000), std::move(received));
        HttpResponse r = req ? HttpResponse{200, {}, req->target + "|" + req->body} : req.error();
        (void)http_write_response(c.get(), http_response_text(r), 5s);
      },
      std::move(o));
  ASSERT_TRUE(started);
  while (started->shared->port == 0) std::this_thread::sleep_for(1ms);
  const uint16_t port = started->shared->port;

  std::vector<int> silent, refused;
  for (int i = 0; i < 60; ++i) silent.push_back(ts::loopback_connect(port, 10s));
  // Refused heads that announce a body and never send it.
  for (int i = 0; i < 60; ++i) {
    refused.push_back(ts::loopback_connect(port, 10s));
    send_all(refused.back(), "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
  }
  for (int f : refused) EXPECT_EQ(body_of(ts::recv_to_end(f)), R"({"error":"unauthorized"})");
  // Each one taken whole, a body in two sends.
  for (int i = 0; i < 8; ++i) {
    int f = ts::loopback_connect(port, 10s);
    send_all(f, "POST /r" + std::to_string(i) + " HTTP/1.1\r\nx-ok: 1\r\nContent-Length: 6\r\n\r\nab");
    send_all(f, "cdef");
    EXPECT_EQ(body_of(ts::recv_to_end(f)), "/r" + std::to_string(i) + "|abcdef");
    ::close(f);
  }
  EXPECT_EQ(handled.load(), 8);
  // The oldest silent ones made room for the newer ones: closed unanswered.
  EXPECT_EQ(ts::recv_to_end(silent.front()), "");
  EXPECT_TRUE(cap.has("WARN listener.head_wait_given_up pool=test-heads reason=tooManyWaiting"));
  for (int f : silent) ::close(f);
  for (int f : refused) ::close(f);
  EXPECT_TRUE(started->stop(2s));
}

TEST(LoopbackListener, APeerThatNeverReadsCostsOneBudget) {
  auto fd = loopback_bind(0);
  ASSERT_TRUE(fd);
  std::promise<std::optional<std::error_code>> wrote;
  auto held = std::make_shared<os::Fd>(std::move(*fd));
  auto started = loopback_http_listener_start(
      "test-write", [held](const std::atomic<bool>&) -> std::optional<os::Fd> { return std::move(*held); },
      [&wrote](os::Fd c, std::string) {
        std::string big(32 << 20, 'x');
        wrote.set_value(http_write_response(c.get(), big, milliseconds(600)));
      });
  ASSERT_TRUE(started);
  while (started->shared->port == 0) std::this_thread::sleep_for(1ms);
  int peer = ts::loopback_connect(started->shared->port);
  send_all(peer, "GET / HTTP/1.1\r\n\r\n");
  auto t0 = steady_clock::now();
  auto result = wrote.get_future().get();
  auto took = steady_clock::now() - t0;
  ASSERT_TRUE(result.has_value());
  EXPECT_LT(took, 2s);
  ::close(peer);
  EXPECT_TRUE(started->stop(2s));
}

}  // namespace
}  // namespace quorrin::agents::loopback
