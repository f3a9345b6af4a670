// The MCP endpoint over real sockets: its admission table, each refusal run
// with nothing reaching the browser, a timed-out read, the listener retired
// with its last agent (also when the page closes that agent's browser), and
// a taken port.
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
#include "plugin/browser/test_page_events.h"
#include "plugin/browser_mcp/endpoint.h"
#include "plugin/browser_mcp/test_tool_host.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/kernel/app_state.h"
#include "plugin/plugin.h"
#include "tests/support/raw_socket.h"

namespace quorrin::agents::browser_mcp {
namespace {

using namespace std::chrono;
namespace ts = test_support;
namespace bj = boost::json;
using ts::body_of;
using ts::round_trip;
using ts::send_all;
using ts::status_line;

// The endpoint of an app state with agent a1 (token "tok-a1") and a2.
struct Endpoint {
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<TestToolHost> host;
  uint16_t port = 0;
  Endpoint() {
    auto& ms = st->get<BrowserMcpState>();
    // Port 0 lets the system pick a free port, so the tests depend on no fixed one; listen() then
    // asks for the real number.
    ms.port = 0;
    host = std::make_shared<TestToolHost>(ms.lease);
    // One active tab for a1 gives a click that names no tab something to land on. a2 has a token
    // but no tabs.
    host->tabs["a1"] = {ToolTab{"t1", "a.test", "A", true, false}};
    ms.tool_host_set(host);
    auto tokens = st->get<BrowserMcpState>().browser_mcp_tokens.lock();
    (*tokens)["a1"] = "tok-a1";
    (*tokens)["a2"] = "tok-a2";
  }
  // Kept apart from the constructor so that a test can change the timings or the port first. Both
  // agents share the slot of one port.
  void listen() {
    EXPECT_TRUE(browser_mcp_listen(*st, "a1"));
    EXPECT_TRUE(browser_mcp_listen(*st, "a2"));  // the second changes nothing
    port = *browser_mcp_listening_port(*st);
  }
};

// Builds a whole request as text. Headers are passed without line ends, and Content-Length is the
// body's true size for any method, so a request that announces more than it sends has to be
// written by hand.
std::string post(std::string target, std::vector<std::string> headers, std::string body, std::string method = "POST") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// Sends refused requests first and checks that none reached the host, then admitted ones, then
// swaps the token. The log counts in between depend on the exact rows of the first table.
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
  // Several rows break two rules at once and so fix the order of the checks: an unknown agent with
  // an oversized body gets 404, not 413, and a bad version with a body that is not JSON gets
  // badVersion, not badRequest. The oversized body is 1,048,577 bytes, one more than 1,048,576.
  // The token rows cover another agent's token, one character too few and one too many.
  std::vector<Case> refused = {
      {post("/mcp/a1", {auth, accept}, click, "GET"), "HTTP/1.1 405 Method Not Allowed", R"({"error":"methodNotAllowed"})"},
      {post("/mcp/a1", {auth, accept}, std::string(1'048'577, ' ')), "HTTP/1.1 413 Content Too Large", R"({"error":"tooLarge"})"},
      // The head alone refuses an unknown agent: its body is never read.
      {post("/mcp/nobody", {accept}, std::string(1'048'577, ' ')), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})"},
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
    // Failure messages show only the first 120 characters, since some of these requests carry a
    // body of a megabyte.
    EXPECT_EQ(status_line(got), c.status) << c.request.substr(0, 120);
    EXPECT_EQ(body_of(got), c.body) << c.request.substr(0, 120);
  }
  // This sends the GET row a second time, which is why two method refusals are expected below and
  // not one.
  EXPECT_NE(round_trip(e.port, refused[0].request).find("\r\nAllow: POST\r\n"), std::string::npos);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty log.
  EXPECT_TRUE(e.host->log().empty()) << e.host->log().front();  // refused: nothing ran
  EXPECT_EQ(cap.matching("browser.mcp.auth outcome=refused reason=method").size(), 2u);
  // Five is the number of 401 rows: no header, a2's token, BEARER in capitals, and the token one
  // character short and one long. A new row with this answer, or with a 403, changes the counts
  // here.
  EXPECT_EQ(cap.matching("browser.mcp.auth outcome=refused reason=badToken").size(), 5u);
  EXPECT_EQ(cap.matching("browser.mcp.auth outcome=refused reason=badOrigin").size(), 4u);
  // The searched text is the common start of all the tokens used, including the wrong ones, so a
  // logged refusal may not quote what the peer sent either.
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find("tok-a"), std::string::npos) << l;  // the token is never logged

  // The lenient side of the same rules: a query after the agent id, several spaces after Bearer, a
  // lower-case scheme, and local origins with or without a port. The version refused for a click
  // above is admitted for initialize. A message without an id gets 202 and no body.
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
  // The empty 202 still states its length, so a peer knows that no body follows.
  EXPECT_NE(round_trip(e.port, admitted[3].request).find("Content-Length: 0\r\n"), std::string::npos);

  // A respawn's fresh token retires the old one with the next request.
  (*e.st->get<BrowserMcpState>().browser_mcp_tokens.lock())["a1"] = "tok-a1-new";
  // The note marks a place in the host's log. It is still the last entry after the old token's
  // request, which shows that the refused click did not run.
  e.host->note("-- respawned");
  EXPECT_EQ(status_line(round_trip(e.port, post("/mcp/a1", {auth, accept}, click))), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(e.host->log().back(), "-- respawned");
  EXPECT_EQ(status_line(round_trip(e.port, post("/mcp/a1", {"Authorization: Bearer tok-a1-new", accept}, click))), "HTTP/1.1 200 OK");
}

TEST(BrowserMcpEndpoint, TimedOutReadIsLoggedAndTheLastAgentStopsTheListener) {
  Endpoint e;
  // Short limits keep the test quick. They must be set before listen(), which copies them into the
  // listener's callbacks.
  e.st->get<BrowserMcpState>().timings =
      EndpointTimings{milliseconds(800), milliseconds(30000), milliseconds(700), milliseconds(2000), milliseconds(600)};
  e.listen();
  ts::LogCapture cap;
  EXPECT_EQ(round_trip(e.port, ""), "");  // a silent peer is closed unanswered
  int fd = ts::loopback_connect(e.port);
  std::this_thread::sleep_for(200ms);
  // The request line arrives but the blank line that ends the head never does, so this one times
  // out before any worker is involved.
  send_all(fd, "POST /mcp/a1 HTTP/1.1\r\n");
  EXPECT_EQ(body_of(ts::recv_to_end(fd)), R"({"error":"requestTimeout"})");
  ::close(fd);
  // An admitted head whose body never comes: the worker's read times out.
  fd = ts::loopback_connect(e.port);
  // The head is complete and its token right, so it passes the head check. Only one of the 50
  // announced bytes follows, and it is the worker's own deadline that ends the read.
  send_all(fd, "POST /mcp/a1 HTTP/1.1\r\nAuthorization: Bearer tok-a1\r\nContent-Length: 50\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  send_all(fd, "{");
  EXPECT_EQ(body_of(ts::recv_to_end(fd)), R"({"error":"requestTimeout"})");
  ::close(fd);
  // Two lines for three connections: the unfinished head and the unfinished body are logged, the
  // peer that sent nothing is not.
  EXPECT_EQ(cap.matching("browser.mcp.request outcome=timedOut").size(), 2u);

  // With a2 still registered the slot stays, so the port remains open and nothing is logged as
  // retired.
  browser_mcp_unregister(*e.st, "a1");
  EXPECT_TRUE(browser_mcp_listening_port(*e.st));
  EXPECT_FALSE(cap.has("outcome=retired"));
  // The page closes a2's browser for good, through the app's commands: its
  // tokens go and, the last agent on it, the listener is retired.
  CommandRuns runs;
  // The last two hooks run whatever they are given at once, on this thread, so the checks after
  // the command need no waiting.
  Dispatcher d{Dispatcher::Hooks{[&] { return e.st.get(); }, [&] { return &runs; }, [](std::function<void()> f) { f(); },
                                 [](std::function<void()> f) { f(); }}};
  commands_install(d);
  EXPECT_EQ(browser::browser_test_call(d, "browser_close_all", bj::object{{"agentId", "a2"}}),
            std::make_pair(true, std::string("null")));
  EXPECT_FALSE(browser_mcp_listening_port(*e.st));
  // A refused connection shows that the socket itself is closed, not merely that the slot is gone.
  EXPECT_LT(ts::loopback_connect(e.port), 0);
  // The log and the pool name carry the configured port, which is the slot's key, so they say 0
  // although the system chose another number.
  EXPECT_TRUE(cap.has("INFO browser.mcp.listen port=0 outcome=retired agent=a2"));
  EXPECT_TRUE(cap.has("INFO listener.stop pool=browser-mcp-0 port=0 outcome=stopped"));
  EXPECT_FALSE(e.st->get<BrowserMcpState>().browser_mcp_tokens.lock()->contains("a2"));
  // a1 still has its token although it left the listener earlier: unregistering alone does not
  // touch the token tables.
  EXPECT_TRUE(e.st->get<BrowserMcpState>().browser_mcp_tokens.lock()->contains("a1"));  // only its own
}

// Peers without the agent's token, silent or with a head of their own that
// announces a body never sent, keep no agent's request out: the head is
// checked before a connection takes a worker or a queue place.
TEST(BrowserMcpEndpoint, SilentAndTokenlessFloodsKeepTheAgentsRequestsAnswered) {
  Endpoint e;
  e.listen();
  ts::LogCapture cap;
  const std::string ping = post("/mcp/a1", {"Authorization: Bearer tok-a1", "Accept: application/json, text/event-stream"},
                                R"({"id":7,"method":"ping"})");
  std::vector<int> flood;
  // The first sixty peers send nothing. They stay connected while the pings below are answered.
  for (int i = 0; i < 60; ++i) flood.push_back(ts::loopback_connect(e.port, seconds(20)));
  for (int i = 0; i < 60; ++i) {
    flood.push_back(ts::loopback_connect(e.port, seconds(20)));
    // The next sixty send a full head without a token and one of 500 announced bytes. If the token
    // were checked only after the body, each could keep a worker waiting for the other 499.
    send_all(flood.back(), "POST /mcp/a1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500\r\n\r\n{");
  }
  for (int i = 0; i < 5; ++i) {
    const auto t0 = steady_clock::now();
    std::string got = round_trip(e.port, ping);
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << got;
    EXPECT_EQ(body_of(got), R"({"jsonrpc":"2.0","id":7,"result":{}})");
    // The bound is on each ping alone, so one that had to wait for the flood to drain would show
    // up here.
    EXPECT_LT(steady_clock::now() - t0, seconds(3));
  }
  // Starts at 60 to skip the silent peers, which have no answer to read. The others were refused
  // on the head alone, as their bodies never came.
  for (size_t i = 60; i < flood.size(); ++i) EXPECT_EQ(body_of(ts::recv_to_end(flood[i])), R"({"error":"unauthorized"})");
  for (int f : flood) ::close(f);
  EXPECT_FALSE(cap.has("listener.overflow"));
}

TEST(BrowserMcpEndpoint, TakenPortIsRetriedUntilItFrees) {
  // Holds a port the system picked, so the endpoint's first bind is certain to find it taken.
  auto taken = loopback_bind(0);
  ASSERT_TRUE(taken);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(taken->get(), reinterpret_cast<sockaddr*>(&a), &len);
  Endpoint e;
  auto& ms = e.st->get<BrowserMcpState>();
  ms.port = ntohs(a.sin_port);
  // Shortened before listen() reads it, so that several retries fit into the waiting time below.
  ms.timings.bind_retry = milliseconds(300);
  ts::LogCapture cap;
  // False means not bound yet, not given up: the agent is registered and the accept thread goes on
  // trying.
  EXPECT_FALSE(browser_mcp_listen(*e.st, "a1"));
  const std::string failed = "browser.mcp.listen port=" + std::to_string(ms.port) + " outcome=failed err=";
  // The failure is logged from the accept thread, so the test polls for it, for at most 400 times
  // 5 ms, or 2 s.
  for (int i = 0; i < 400 && !cap.has(failed); ++i) std::this_thread::sleep_for(5ms);
  // A second agent joins the slot that is still retrying and gets the same answer; no second
  // listener is started for it.
  EXPECT_FALSE(browser_mcp_listen(*e.st, "a2"));
  taken->reset();
  bool up = false;
  // Waits up to about 2 s, longer than several 300 ms retries. Repeating the call for a1 changes
  // nothing in the slot, as the agent is already in its set, so it serves as a plain question
  // whether the port is bound.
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
