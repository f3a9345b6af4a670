// The loopback listener and the MCP endpoint over real sockets: the reader's
// limits and time-outs, the pool's overflow, a peer that never reads, and
// the endpoint's admission table, each refusal run with nothing reaching
// the browser.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/browser_mcp/endpoint.h"
#include "plugin/browser_mcp/http_listener.h"
#include "plugin/browser_mcp/test_tool_host.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/raw_socket.h"

namespace quorrin::agents::browser_mcp {
namespace {

using namespace std::chrono;
namespace ts = test_support;

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string round_trip(uint16_t port, std::string_view bytes) {
  int fd = ts::loopback_connect(port, seconds(20));
  if (fd < 0) return "no connection";
  send_all(fd, bytes);
  std::string got = ts::recv_to_end(fd);
  ::close(fd);
  return got;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A listener whose handler reads one request and answers with its parts.
struct EchoListener {
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  bool gated = false;
  milliseconds budget{15000}, slice{10000};
  std::atomic<int> in_handler{0};
  ListenerHandle handle;

  explicit EchoListener(bool gate_handlers = false, milliseconds b = milliseconds(15000), milliseconds s = milliseconds(10000))
      : gated(gate_handlers), budget(b), slice(s) {
    auto fd = loopback_bind(0);
    auto held = std::make_shared<os::Fd>(std::move(*fd));
    auto started = loopback_http_listener_start(
        "test-pool", [held](const std::atomic<bool>&) -> std::optional<os::Fd> { return std::move(*held); },
        [this](os::Fd c) {
          ++in_handler;
          if (gated) gate.wait();
          auto req = http_read_request(c.get(), MonoClock::now() + budget, slice);
          HttpResponse r = req ? HttpResponse{200, {}, req->method + "|" + req->target + "|" + std::to_string(req->body.size()) + "|" +
                                                           (req->headers.contains("x-name") ? req->headers.at("x-name") : "-")}
                               : req.error();
          (void)http_write_response(c.get(), http_response_text(r), budget);
        });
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
           {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello", "HTTP/1.1 200 OK", "POST|/x|0|-"},
           {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 200 OK", "POST|/x|0|-"},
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

TEST(LoopbackListener, SilentClientAndStalledHead) {
  // A receive waits at most 1.2 s, a request 1.5 s (10 s and 15 s in the app).
  EchoListener l(false, milliseconds(1500), milliseconds(1200));
  auto t0 = steady_clock::now();
  std::string silent = round_trip(l.port(), "");
  auto silent_took = steady_clock::now() - t0;
  EXPECT_EQ(status_line(silent), "HTTP/1.1 400 Bad Request");
  EXPECT_GE(silent_took, 1150ms);
  EXPECT_LT(silent_took, 1450ms);

  // Part of the head at 0.5 s, then nothing: the deadline answers.
  int fd = ts::loopback_connect(l.port());
  t0 = steady_clock::now();
  std::this_thread::sleep_for(500ms);
  send_all(fd, "POST /x HTTP/1.1\r\nHost: a");
  std::string stalled = ts::recv_to_end(fd);
  auto stalled_took = steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(status_line(stalled), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(body_of(stalled), R"({"error":"requestTimeout"})");
  EXPECT_GE(stalled_took, 1400ms);
  EXPECT_LT(stalled_took, 2500ms);
}

TEST(LoopbackListener, OverflowPastFourInProgressAndThirtyTwoQueued) {
  ts::LogCapture cap;
  EchoListener l(true);
  std::vector<int> held;
  for (int i = 0; i < 36; ++i) {
    held.push_back(ts::loopback_connect(l.port()));
    if (i == 3)
      while (l.in_handler.load() < 4) std::this_thread::sleep_for(1ms);
  }
  // Let the accept thread queue the 32 before the next one comes.
  std::this_thread::sleep_for(200ms);
  std::string refused = round_trip(l.port(), "GET / HTTP/1.1\r\n\r\n");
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
    send_all(fd, "GET /q HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(ts::recv_to_end(fd)), "HTTP/1.1 200 OK");
    ::close(fd);
  }
}

TEST(LoopbackListener, APeerThatNeverReadsCostsOneBudget) {
  auto fd = loopback_bind(0);
  ASSERT_TRUE(fd);
  std::promise<std::optional<std::error_code>> wrote;
  auto held = std::make_shared<os::Fd>(std::move(*fd));
  auto started = loopback_http_listener_start(
      "test-write", [held](const std::atomic<bool>&) -> std::optional<os::Fd> { return std::move(*held); },
      [&wrote](os::Fd c) {
        std::string big(32 << 20, 'x');
        wrote.set_value(http_write_response(c.get(), big, milliseconds(600)));
      });
  ASSERT_TRUE(started);
  while (started->shared->port == 0) std::this_thread::sleep_for(1ms);
  int peer = ts::loopback_connect(started->shared->port);
  auto t0 = steady_clock::now();
  auto result = wrote.get_future().get();
  auto took = steady_clock::now() - t0;
  ASSERT_TRUE(result.has_value());
  EXPECT_LT(took, 2s);
  ::close(peer);
  EXPECT_TRUE(started->stop(2s));
}

// The endpoint of an app state with agent a1 (token "tok-a1") and a2.
struct Endpoint {
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<TestToolHost> host;
  uint16_t port = 0;
  Endpoint() {
    auto& ms = st->get<BrowserMcpState>();
    ms.port = 0;
    host = std::make_shared<TestToolHost>(ms.lease);
    host->tabs["a1"] = {ToolTab{"t1", "a.test", "A", true, false}};
    ms.tool_host_set(host);
    auto tokens = st->get<PlaceState>().browser_mcp_tokens.lock();
    (*tokens)["a1"] = "tok-a1";
    (*tokens)["a2"] = "tok-a2";
  }
  void listen() {
    EXPECT_TRUE(browser_mcp_listen(*st, "a1"));
    EXPECT_TRUE(browser_mcp_listen(*st, "a2"));  // the second changes nothing
    port = *browser_mcp_listening_port(*st);
  }
};

std::string post(std::string target, std::vector<std::string> headers, std::string body, std::string method = "POST") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

TEST(BrowserMcpEndpoint, AdmissionTable) {
  Endpoint e;
  e.listen();
  const std::string auth = "Authorization: Bearer tok-a1";
  const std::string accept = "Accept: application/json, text/event-stream";
  const std::string click = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_click","arguments":{"ref":1}}})";
  struct Case {
    std::string request, status, body;
  };
  ts::LogCapture cap;
  std::vector<Case> refused = {
      {post("/mcp/a1", {auth, accept}, click, "GET"), "HTTP/1.1 405 Method Not Allowed", R"({"error":"methodNotAllowed"})"},
      {post("/mcp/nobody", {accept}, std::string(1'048'577, ' ')), "HTTP/1.1 413 Content Too Large", R"({"error":"tooLarge"})"},
      {post("/mcp/a1/extra", {auth, accept}, click), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})"},
      {post("/mcp/", {auth, accept}, click), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})"},
      {post("/other", {auth, accept}, click), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})"},
      {post("/mcp/a3", {auth, accept}, click), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})"},
      {post("/mcp/a1", {accept}, click), "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
      {post("/mcp/a1", {"Authorization: Bearer tok-a2", accept}, click), "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
      {post("/mcp/a1", {"Authorization: BEARER tok-a1", accept}, click), "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
      {post("/mcp/a1", {"Authorization: Bearer tok-a", accept}, click), "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
      {post("/mcp/a1", {"Authorization: Bearer tok-a1x", accept}, click), "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"},
      {post("/mcp/a1", {auth, accept, "Origin: https://127.0.0.1"}, click), "HTTP/1.1 403 Forbidden", R"({"error":"badOrigin"})"},
      {post("/mcp/a1", {auth, accept, "Origin: http://127.0.0.1:"}, click), "HTTP/1.1 403 Forbidden", R"({"error":"badOrigin"})"},
      {post("/mcp/a1", {auth, accept, "Origin: http://127.0.0.1.evil.test"}, click), "HTTP/1.1 403 Forbidden", R"({"error":"badOrigin"})"},
      {post("/mcp/a1", {auth, accept, "Origin: http://app.evil.test"}, click), "HTTP/1.1 403 Forbidden", R"({"error":"badOrigin"})"},
      {post("/mcp/a1", {auth, "Accept: */*"}, click), "HTTP/1.1 406 Not Acceptable", R"({"error":"notAcceptable"})"},
      {post("/mcp/a1", {auth}, click), "HTTP/1.1 406 Not Acceptable", R"({"error":"notAcceptable"})"},
      {post("/mcp/a1", {auth, accept, "MCP-Protocol-Version: 1999-01-01"}, click), "HTTP/1.1 400 Bad Request", R"({"error":"badVersion"})"},
      {post("/mcp/a1", {auth, accept, "MCP-Protocol-Version: 1999-01-01"}, "not json"), "HTTP/1.1 400 Bad Request", R"({"error":"badVersion"})"},
      {post("/mcp/a1", {auth, accept}, "not json"), "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
      {post("/mcp/a1", {auth, accept}, "[" + click + "]"), "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
      {post("/mcp/a1", {auth, accept}, R"("text")"), "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"},
  };
  for (const Case& c : refused) {
    std::string got = round_trip(e.port, c.request);
    EXPECT_EQ(status_line(got), c.status) << c.request.substr(0, 120);
    EXPECT_EQ(body_of(got), c.body) << c.request.substr(0, 120);
  }
  EXPECT_NE(round_trip(e.port, refused[0].request).find("\r\nAllow: POST\r\n"), std::string::npos);
  EXPECT_TRUE(e.host->log().empty()) << e.host->log().front();  // refused: nothing ran
  EXPECT_EQ(cap.matching("browser.mcp.auth outcome=refused reason=method").size(), 2u);
  EXPECT_EQ(cap.matching("browser.mcp.auth outcome=refused reason=badToken").size(), 5u);
  EXPECT_EQ(cap.matching("browser.mcp.auth outcome=refused reason=badOrigin").size(), 4u);
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find("tok-a"), std::string::npos) << l;  // the token is never logged

  std::vector<Case> admitted = {
      {post("/mcp/a1?x=1", {"Authorization: Bearer     tok-a1", accept, "Origin: http://localhost:5173"}, click), "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Clicked ref 1"}],"isError":false}})"},
      {post("/mcp/a1", {"authorization: bearer tok-a1", accept, "Origin: http://127.0.0.1"}, R"({"id":2,"method":"ping"})"),
       "HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {post("/mcp/a1", {auth, accept, "MCP-Protocol-Version: 1999-01-01"}, R"({"id":3,"method":"initialize"})"), "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"quorrin-browser","version":"0.1.0"}}})"},
      {post("/mcp/a1", {auth, accept, "MCP-Protocol-Version: 2025-03-26"}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       "HTTP/1.1 202 Accepted", ""},
  };
  for (const Case& c : admitted) {
    std::string got = round_trip(e.port, c.request);
    EXPECT_EQ(status_line(got), c.status) << c.request.substr(0, 120);
    EXPECT_EQ(body_of(got), c.body) << c.request.substr(0, 120);
  }
  EXPECT_NE(round_trip(e.port, admitted[3].request).find("Content-Length: 0\r\n"), std::string::npos);

  // A respawn's fresh token retires the old one with the next request.
  (*e.st->get<PlaceState>().browser_mcp_tokens.lock())["a1"] = "tok-a1-new";
  e.host->note("-- respawned");
  EXPECT_EQ(status_line(round_trip(e.port, post("/mcp/a1", {auth, accept}, click))), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(e.host->log().back(), "-- respawned");
  EXPECT_EQ(status_line(round_trip(e.port, post("/mcp/a1", {"Authorization: Bearer tok-a1-new", accept}, click))), "HTTP/1.1 200 OK");
}

TEST(BrowserMcpEndpoint, TimedOutReadIsLoggedAndTheLastAgentStopsTheListener) {
  Endpoint e;
  e.st->get<BrowserMcpState>().timings = EndpointTimings{milliseconds(800), milliseconds(30000), milliseconds(700)};
  e.listen();
  ts::LogCapture cap;
  std::string silent = round_trip(e.port, "");
  EXPECT_EQ(body_of(silent), R"({"error":"badRequest"})");
  int fd = ts::loopback_connect(e.port);
  std::this_thread::sleep_for(200ms);
  send_all(fd, "POST /mcp/a1 HTTP/1.1\r\n");
  EXPECT_EQ(body_of(ts::recv_to_end(fd)), R"({"error":"requestTimeout"})");
  ::close(fd);
  EXPECT_EQ(cap.matching("browser.mcp.request outcome=timedOut").size(), 1u);

  browser_mcp_unregister(*e.st, "a1");
  EXPECT_TRUE(browser_mcp_listening_port(*e.st));
  browser_mcp_unregister(*e.st, "a2");
  EXPECT_FALSE(browser_mcp_listening_port(*e.st));
  EXPECT_LT(ts::loopback_connect(e.port), 0);
}

TEST(BrowserMcpEndpoint, TakenPortIsRetriedUntilItFrees) {
  auto taken = loopback_bind(0);
  ASSERT_TRUE(taken);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(taken->get(), reinterpret_cast<sockaddr*>(&a), &len);
  Endpoint e;
  auto& ms = e.st->get<BrowserMcpState>();
  ms.port = ntohs(a.sin_port);
  ms.timings.bind_retry = milliseconds(300);
  ts::LogCapture cap;
  EXPECT_FALSE(browser_mcp_listen(*e.st, "a1"));
  const std::string failed = "browser.mcp.listen port=" + std::to_string(ms.port) + " outcome=failed err=";
  for (int i = 0; i < 400 && !cap.has(failed); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(browser_mcp_listen(*e.st, "a2"));
  taken->reset();
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(10ms);
    up = browser_mcp_listen(*e.st, "a1");
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(cap.has(failed));
  EXPECT_TRUE(cap.has("address in use"));
  EXPECT_TRUE(cap.has("browser.mcp.listen port=" + std::to_string(ms.port) + " outcome=bound"));
}

}  // namespace
}  // namespace quorrin::agents::browser_mcp
