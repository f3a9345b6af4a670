// The browser MCP endpoint of the real tillerd: a child spawned with the
// browser relay gets its token and configuration file; its MCP requests are
// admitted only with that token and a loopback Origin; a tools/call reaches
// the app connection that drives the agent's browser as browserCall, and its
// browserResult becomes the answer, directly over HTTP and through
// `tillerd mcp-bridge`. The fake harness plays the child.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/raw_socket.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kToken = "mcp-e2e-token-0123456789";

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a fresh loopback connection, read to the peer's close.
// `sent`, when given, counts the request once the kernel has taken all of it.
Answer raw_request(uint16_t port, const std::string& bytes, std::atomic<int>* sent = nullptr) {
  Answer a;
  int fd = loopback_connect(port, std::chrono::seconds(20));
  if (fd < 0) return a;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent) ++*sent;
  std::string in = recv_to_end(fd);
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return a;
  a.status = std::stoi(in.substr(9, 3));
  a.head = in.substr(0, end);
  a.body = in.substr(end + 4);
  return a;
}

std::string post_text(const std::string& agent, const std::string& body, std::vector<std::string> headers) {
  std::string r = "POST /mcp/" + agent + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

Answer post(uint16_t port, const std::string& agent, const std::string& token, const std::string& body,
            std::vector<std::string> extra = {}, std::atomic<int>* sent = nullptr) {
  std::vector<std::string> h{"Accept: application/json, text/event-stream"};
  if (!token.empty()) h.push_back("Authorization: Bearer " + token);
  for (auto& e : extra) h.push_back(e);
  return raw_request(port, post_text(agent, body, h), sent);
}

using Engine = EngineE2e;
EngineBuilder engine(std::map<std::string, std::string> env = {}) {
  return EngineBuilder(kToken)
      .prefix("quorrin-mcp-e2e")
      .env(std::move(env))
      .client({.label = "Desk", .capabilities = {"browserRelay"}, .timeout = 10s});
}

// The engine's log lines, wherever they went.
std::string log_of(const Engine& e) { return e.out() + e.log_text(); }

// Spawns a fake child with the browser relay that reports its token and
// argv, and sends it one user message from `c`; the child answers each
// user message with `on_user`.
struct Child {
  std::string token;
  std::filesystem::path config;
};
Child relay_spawn(Engine& e, WsClient& c, const std::string& agent,
                  const std::string& on_user = "  emit {\"type\":\"seen\"}\n", bool say = true) {
  auto path = e.root() / ("scenario-" + agent);
  std::ofstream(path) << "start\n  emit {\"type\":\"relay\",\"token\":${@env:QUORRIN_BROWSER_MCP_TOKEN},\"argv\":${@argv}}\n"
                         "on json type=user\n" << on_user <<
                         "eof\n  exit 0\n";
  EXPECT_TRUE(c.send_text(envelope(R"({"type":"subscribe"})", agent)));
  bj::object m;
  m["type"] = "spawn";
  m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--scenario", path.string()};
  m["cwd"] = (e.root() / "work").string();
  m["browserRelay"] = true;
  EXPECT_TRUE(c.send_text(envelope(bj::serialize(m), agent)));
  auto ev = c.read_until([](const bj::value& v) {
    const bj::object* p = payload_of(v);
    return p && p->contains("type") && p->at("type") == "relay";
  }, 10s);
  Child out;
  if (!ev) {
    ADD_FAILURE() << "no relay event\n" << log_of(e);
    return out;
  }
  const bj::object& p = *payload_of(*ev);
  if (p.at("token").is_string()) out.token = std::string(p.at("token").as_string());
  const bj::array& argv = p.at("argv").as_array();
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--mcp-config") out.config = std::string(argv[i + 1].as_string());
  if (!say) return out;
  // Once the child has the message, its sender is the agent's browser driver label.
  EXPECT_TRUE(c.send_text(envelope(R"({"type":"userMessage","content":"hello"})", agent)));
  EXPECT_TRUE(c.read_until([](const bj::value& v) {
    const bj::object* p = payload_of(v);
    return p && p->contains("type") && p->at("type") == "seen";
  }, 10s)) << log_of(e);
  return out;
}

bool is_type(const bj::value& env, std::string_view t) {
  const bj::value* m = env.is_object() ? env.as_object().if_contains("msg") : nullptr;
  return m && m->is_object() && m->as_object().contains("type") && m->as_object().at("type").is_string() && m->as_object().at("type").as_string() == t;
}

// The app's side: answers every browserCall with a fixed result.
std::optional<bj::value> answer_one_call(WsClient& app, const std::string& text, bool* saw_driver = nullptr) {
  auto call = app.read_until([saw_driver](const bj::value& v) {
    if (saw_driver && is_type(v, "browserDriver") && v.at("msg").at("label") == "Desk") *saw_driver = true;
    return is_type(v, "browserCall");
  }, 10s);
  if (!call) return std::nullopt;
  const bj::object& m = call->at("msg").as_object();
  bj::object result;
  result["jsonrpc"] = "2.0";
  result["id"] = m.at("request").at("id");
  bj::object content;
  content["type"] = "text";
  content["text"] = text;
  result["result"] = bj::object{{"content", bj::array{content}}};
  bj::object r;
  r["type"] = "browserResult";
  r["callId"] = m.at("callId");
  r["response"] = result;
  app.send_text(envelope(bj::serialize(r)));
  return call;
}

const std::string kCall = R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"browser_tabs","arguments":{}}})";

TEST(BrowserMcp, ChildConfigTokenAndAToolCallRelayedToTheDriver) {
  Engine e(engine());
  auto app = e.client("run-app-0001");
  auto child = relay_spawn(e, *app, "ag-1");
  ASSERT_EQ(child.token.size(), 32u) << log_of(e);
  ASSERT_FALSE(child.config.empty());
  struct stat st{};
  ASSERT_EQ(::stat(child.config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(child.config.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream f(child.config);
  std::string cfg((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(cfg.find(child.token), std::string::npos);
  EXPECT_NE(cfg.find("Bearer ${QUORRIN_BROWSER_MCP_TOKEN}"), std::string::npos);
  EXPECT_NE(cfg.find("http://127.0.0.1:" + std::to_string(e.port()) + "/mcp/ag-1"), std::string::npos);
  EXPECT_NE(log_of(e).find("tillerd.browser_relay_token agent=ag-1 outcome=minted"), std::string::npos);

  auto list = post(e.port(), "ag-1", child.token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(list.status, 200) << list.head;
  EXPECT_EQ(bj::parse(list.body).at("result").at("tools").as_array().size(), 15u);

  bool saw_driver = false;
  std::thread answering([&] { answer_one_call(*app, "tab 1: about:blank", &saw_driver); });
  auto r = post(e.port(), "ag-1", child.token, kCall, {"Origin: http://localhost:5173"});
  answering.join();
  // The first relayed call announces the driver to the agent's browser-capable subscribers.
  if (!saw_driver)
    saw_driver = app->read_until([](const bj::value& v) { return is_type(v, "browserDriver"); }, 2s).has_value();
  EXPECT_TRUE(saw_driver);
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"tab 1: about:blank"}]}})");
  EXPECT_NE(log_of(e).find("tillerd.browser_relay agent=ag-1 tool=browser_tabs outcome=ok driver=Desk"), std::string::npos)
      << log_of(e);
}

// A request is the same however its bytes come: all at once, its body
// after a pause, its head after a pause (each a different road through the
// engine's front), and a silent connection held open meanwhile keeps no
// one waiting.
TEST(BrowserMcp, RequestsThatComeInPiecesAreAnsweredAsWhole) {
  Engine e(engine());
  auto app = e.client("run-app-0005");
  auto child = relay_spawn(e, *app, "ag-1");
  ASSERT_FALSE(child.token.empty());
  int silent = loopback_connect(e.port(), std::chrono::seconds(20));
  ASSERT_GE(silent, 0);
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  auto request = [&](const std::string& body) {
    return post_text("ag-1", body, {"Accept: application/json, text/event-stream", "Authorization: Bearer " + child.token});
  };
  // Sends the request cut at `cut`, waiting `pause` between the two parts.
  auto in_two = [&](const std::string& bytes, size_t cut, std::chrono::milliseconds pause) {
    Answer a;
    int fd = loopback_connect(e.port(), std::chrono::seconds(20));
    if (fd < 0) return a;
    (void)!::send(fd, bytes.data(), cut, MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
    (void)!::send(fd, bytes.data() + cut, bytes.size() - cut, MSG_NOSIGNAL);
    std::string in = recv_to_end(fd);
    ::close(fd);
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos || in.size() < 12) return a;
    a.status = std::stoi(in.substr(9, 3));
    a.body = in.substr(end + 4);
    return a;
  };
  const std::string bytes = request(ping);
  const size_t head_end = bytes.find("\r\n\r\n") + 4;
  struct Case {
    const char* what;
    size_t cut;
    std::chrono::milliseconds pause;
  };
  for (const Case& c : {Case{"whole", bytes.size(), 0ms}, Case{"body late", head_end, 40ms},
                        Case{"part of the body late", head_end + 5, 40ms}, Case{"nothing, then all", 0, 40ms},
                        Case{"head in two", 10, 40ms}}) {
    Answer a = in_two(bytes, c.cut, c.pause);
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":3,"result":{}})") << c.what;
  }
  // A relayed call whose body comes late: relayed once, answered once.
  std::thread answering([&] { answer_one_call(*app, "tab 2"); });
  const std::string call = request(kCall);
  Answer r = in_two(call, call.find("\r\n\r\n") + 4, 40ms);
  answering.join();
  EXPECT_EQ(r.status, 200) << log_of(e);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"tab 2"}]}})");
  // The silent one is still waiting for its head, and then served.
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(silent, health.data(), health.size(), MSG_NOSIGNAL);
  EXPECT_NE(recv_to_end(silent).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  ::close(silent);
}

TEST(BrowserMcp, RefusalsRelayNothing) {
  Engine e(engine());
  auto app = e.client("run-app-0002");
  auto one = relay_spawn(e, *app, "ag-1");
  auto two = relay_spawn(e, *app, "ag-2");
  ASSERT_EQ(one.token.size(), 32u);
  ASSERT_EQ(two.token.size(), 32u);
  struct Case {
    std::string name;
    std::string token;
    std::vector<std::string> extra;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"no token", "", {}, 401, R"({"error":"unauthorized"})"},
      {"other agent's token", two.token, {}, 401, R"({"error":"unauthorized"})"},
      {"engine token", kToken, {}, 401, R"({"error":"unauthorized"})"},
      {"foreign origin", one.token, {"Origin: http://evil.example"}, 403, R"({"error":"badOrigin"})"},
      {"https origin", one.token, {"Origin: https://localhost"}, 403, R"({"error":"badOrigin"})"},
  };
  for (const auto& c : cases) {
    auto r = post(e.port(), "ag-1", c.token, kCall, c.extra);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  auto unknown = post(e.port(), "nobody", one.token, kCall);
  EXPECT_EQ(unknown.status, 404);
  auto get = raw_request(e.port(), "GET /mcp/ag-1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.head.find("\r\nAllow: POST"), std::string::npos);
  // Nothing reached the app.
  EXPECT_FALSE(app->read_until([](const bj::value& v) { return is_type(v, "browserCall"); }, 300ms));
  std::string log = log_of(e);
  EXPECT_NE(log.find("tillerd.browser_mcp_auth outcome=refused reason=badToken"), std::string::npos) << log;
  EXPECT_NE(log.find("tillerd.browser_mcp_auth outcome=refused reason=badOrigin"), std::string::npos);
  EXPECT_NE(log.find("tillerd.browser_mcp_auth outcome=refused reason=method"), std::string::npos);
  EXPECT_EQ(log.find(one.token), std::string::npos);

  // The child's end drops its token and its file: the old token no longer opens anything.
  ASSERT_TRUE(std::filesystem::exists(one.config));
  ASSERT_TRUE(app->send_text(envelope(R"({"type":"release"})", "ag-1")));
  for (int i = 0; i < 200 && log_of(e).find("tillerd.browser_relay_token agent=ag-1 outcome=dropped") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(log_of(e).find("tillerd.browser_relay_token agent=ag-1 outcome=dropped"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(one.config));
  auto after = post(e.port(), "ag-1", one.token, kCall);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, R"({"error":"unknownAgent"})");
}

TEST(BrowserMcp, BodyLimitsAndDeadline) {
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_TEST_MCP_DEADLINE_MS", "1500"}}));
  auto app = e.client("run-app-0003");
  auto child = relay_spawn(e, *app, "ag-1");
  auto with_length = [&](size_t declared, const std::string& body) {
    return raw_request(e.port(), post_text("ag-1", body,
                                           {"Accept: application/json", "Authorization: Bearer " + child.token,
                                            "Content-Length: " + std::to_string(declared)}));
  };
  // Declared past the limit: refused before anything is read.
  EXPECT_EQ(raw_request(e.port(), "POST /mcp/ag-1 HTTP/1.1\r\nContent-Length: 1049601\r\n\r\n").status, 413);
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string at_limit = ping + std::string(1'048'576 - ping.size(), ' ');
  EXPECT_EQ(post(e.port(), "ag-1", child.token, at_limit).status, 200);
  EXPECT_EQ(post(e.port(), "ag-1", child.token, at_limit + " ").status, 413);
  (void)with_length;
  // A body that never comes: 408 at the deadline.
  auto slow = raw_request(e.port(), "POST /mcp/ag-1 HTTP/1.1\r\nAccept: application/json\r\nAuthorization: Bearer " +
                                        child.token + "\r\nContent-Length: 50\r\n\r\n{\"id\":");
  EXPECT_EQ(slow.status, 408);
  EXPECT_EQ(slow.body, R"({"error":"requestTimeout"})");
  EXPECT_NE(log_of(e).find("tillerd.browser_mcp_request outcome=timedOut"), std::string::npos);
}

// One agent's calls are relayed one at a time; another agent's are not held up meanwhile.
TEST(BrowserMcp, CallsOfOneAgentAreRelayedInTurn) {
  Engine e(engine());
  auto app = e.client("run-app-0008");
  auto one = relay_spawn(e, *app, "ag-1");
  auto two = relay_spawn(e, *app, "ag-2");
  auto next_call = [&](std::chrono::milliseconds limit) {
    return app->read_until([](const bj::value& v) { return is_type(v, "browserCall"); }, limit);
  };
  auto answer = [&](const bj::value& call) {
    const bj::object& m = call.at("msg").as_object();
    bj::object res{{"jsonrpc", "2.0"}, {"id", m.at("request").at("id")}, {"result", bj::object{}}};
    bj::object r{{"type", "browserResult"}, {"callId", m.at("callId")}, {"response", res}};
    app->send_text(envelope(bj::serialize(r)));
  };
  std::vector<Answer> answers(3);
  std::thread first([&] { answers[0] = post(e.port(), "ag-1", one.token, kCall); });
  auto c1 = next_call(10s);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->at("agentId"), "ag-1");
  std::thread second([&] { answers[1] = post(e.port(), "ag-1", one.token, kCall); });
  std::thread other([&] { answers[2] = post(e.port(), "ag-2", two.token, kCall); });
  auto c2 = next_call(10s);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->at("agentId"), "ag-2");
  EXPECT_FALSE(next_call(500ms));  // the second call of ag-1 waits for the first
  answer(*c2);
  answer(*c1);
  auto c3 = next_call(10s);
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->at("agentId"), "ag-1");
  answer(*c3);
  first.join();
  second.join();
  other.join();
  for (const auto& a : answers) EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":11,"result":{}})");
}

// 32 requests in the engine at once; the next gets the fixed 503.
TEST(BrowserMcp, PermitsBoundTheRequestsInFlight) {
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_TEST_MCP_DEADLINE_MS", "4000"}}));
  auto app = e.client("run-app-0007");
  auto child = relay_spawn(e, *app, "ag-1");
  std::string slow_head = "POST /mcp/ag-1 HTTP/1.1\r\nAccept: application/json\r\nAuthorization: Bearer " + child.token +
                          "\r\nContent-Length: 50\r\n\r\n";
  std::vector<std::thread> slow;
  std::atomic<int> timed_out{0}, ended{0};
  for (int i = 0; i < 32; ++i)
    slow.emplace_back([&] {
      timed_out += raw_request(e.port(), slow_head).status == 408;
      ++ended;
    });
  // Until all 32 hold their permit, a quick request is still served; asked
  // again until they are answered at their deadline (a loaded machine may
  // take a while to start all 32).
  std::string refused;
  const std::string ping = post_text("ag-1", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                     {"Accept: application/json", "Authorization: Bearer " + child.token});
  while (refused.empty() && ended.load() == 0) {
    Answer a = raw_request(e.port(), ping);
    if (a.status == 503) refused = a.head + "\r\n\r\n" + a.body;
    else std::this_thread::sleep_for(50ms);
  }
  for (auto& t : slow) t.join();
  EXPECT_EQ(refused, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.size(), 74u);
  EXPECT_EQ(timed_out.load(), 32);
  EXPECT_NE(log_of(e).find("tillerd.browser_mcp_overflow dropped_total=1"), std::string::npos);
  // The permits came back.
  EXPECT_EQ(raw_request(e.port(), ping).status, 200);
}

// Requests that lack the agent's token, or name no agent, hold no permit
// and wait for no body: each is answered at once, and the agent's own
// requests are served all through the flood.
TEST(BrowserMcp, RequestsWithoutTheTokenHoldNothing) {
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_TEST_MCP_DEADLINE_MS", "4000"}}));
  auto app = e.client("run-app-0009");
  auto child = relay_spawn(e, *app, "ag-1");
  struct Kind {
    std::string head;
    int status;
  } kinds[] = {
      {"POST /mcp/ag-1 HTTP/1.1\r\nAccept: application/json\r\nContent-Length: 50\r\n\r\n", 401},
      {"POST /mcp/ag-1 HTTP/1.1\r\nAuthorization: Bearer " + std::string(32, 'x') + "\r\nContent-Length: 50\r\n\r\n", 401},
      {"POST /mcp/nobody HTTP/1.1\r\nAuthorization: Bearer " + child.token + "\r\nContent-Length: 50\r\n\r\n", 404},
      {"GET /mcp/ag-1 HTTP/1.1\r\nContent-Length: 50\r\n\r\n", 405},
  };
  // Each flooding peer sends its head, never its body, and stays until answered.
  constexpr int kFlood = 64;
  const long rss_before = e.rss_kib();
  long rss_peak = rss_before;
  std::vector<std::thread> flood;
  std::vector<int> statuses(kFlood);
  std::vector<double> flood_ms(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back([&, i] {
      auto t0 = std::chrono::steady_clock::now();
      statuses[i] = raw_request(e.port(), kinds[i % 4].head).status;
      flood_ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
  }
  const std::string ping = post_text("ag-1", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                     {"Accept: application/json", "Authorization: Bearer " + child.token});
  double ping_max_ms = 0;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_request(e.port(), ping).status, 200) << i;
    ping_max_ms = std::max(ping_max_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    rss_peak = std::max(rss_peak, e.rss_kib());
  }
  for (auto& t : flood) t.join();
  double flood_max_ms = 0;
  for (int i = 0; i < kFlood; ++i) {
    EXPECT_EQ(statuses[i], kinds[i % 4].status) << i;
    flood_max_ms = std::max(flood_max_ms, flood_ms[i]);
  }
  // Far inside the 4 s body deadline that held them before.
  EXPECT_LT(flood_max_ms, 2000) << "slowest refusal";
  std::cout << "[figures] " << kFlood << " requests without the token: slowest refusal " << flood_max_ms
            << " ms; agent pings during the flood: slowest " << ping_max_ms << " ms; engine memory " << rss_before
            << " KiB before, " << rss_peak << " KiB at most during it\n";
  RecordProperty("flood_slowest_refusal_ms", std::to_string(flood_max_ms));
  RecordProperty("ping_slowest_ms", std::to_string(ping_max_ms));
  EXPECT_EQ(log_of(e).find("tillerd.browser_mcp_overflow"), std::string::npos);
}

TEST(BrowserMcp, NoDriverAndTimeOut) {
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_TEST_BROWSER_CALL_TIMEOUT_MS", "500"}}));
  auto app = e.client("run-app-0004");
  auto child = relay_spawn(e, *app, "ag-1");
  // The routed sender's connection does not answer: the call times out.
  auto r = post(e.port(), "ag-1", child.token, kCall);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"browser call timed out"}})");
  auto call = app->read_until([](const bj::value& v) { return is_type(v, "browserCall"); }, 2s);
  ASSERT_TRUE(call);
  // Its late answer is logged and goes no further.
  bj::object late{{"type", "browserResult"}, {"callId", call->at("msg").at("callId")}, {"response", bj::object{}}};
  app->send_text(envelope(bj::serialize(late)));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       log_of(e).find("tool=browser_tabs outcome=lateResult") == std::string::npos && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(log_of(e).find("tool=browser_tabs outcome=lateResult"), std::string::npos) << log_of(e);
  // A driver connection that cannot run browser tools.
  auto old = e.client("run-app-0005", std::vector<std::string>{});
  auto other = relay_spawn(e, *old, "ag-2");
  auto u = post(e.port(), "ag-2", other.token, kCall);
  EXPECT_EQ(u.body,
            R"x({"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"browser unavailable: Desk cannot run browser tools (update it)"}})x");
}

// The sender of every message that reaches the child's route drives the
// agent's browser, also when the route refuses it: a connection without
// the browser capability whose message the child's full input refuses
// takes the driver's place from the app.
TEST(BrowserMcp, ARefusedMessageStillNamesItsSenderAsTheDriver) {
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_TEST_BROWSER_CALL_TIMEOUT_MS", "2000"}}));
  auto app = e.client("run-app-0009");
  auto child = relay_spawn(e, *app, "ag-1", "  emit {\"type\":\"seen\"}\n  stop-reading\n");
  ASSERT_FALSE(child.token.empty());
  // The child reads nothing more: the app's messages fill its input until
  // the engine refuses them.
  const std::string say = envelope(R"({"type":"userMessage","content":")" + std::string(2048, 'x') + R"("})",
                                   std::string("ag-1"));
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(app->send_text(say));
  auto is_busy = [](const bj::value& v) {
    return is_type(v, "error") && v.at("msg").at("code") == "childBusy";
  };
  // The pong comes once the app's last message has been routed.
  ASSERT_TRUE(app->send_text(envelope(R"({"type":"ping"})")));
  bool busy = false;
  ASSERT_TRUE(app->read_until([&](const bj::value& v) {
    busy = busy || is_busy(v);
    return is_type(v, "pong");
  }, 30s)) << log_of(e);
  ASSERT_TRUE(busy) << log_of(e);
  auto old = e.client("run-old-0010", std::vector<std::string>{});
  ASSERT_TRUE(old->send_text(say));
  ASSERT_TRUE(old->read_until(is_busy, 10s)) << log_of(e);
  auto r = post(e.port(), "ag-1", child.token, kCall);
  EXPECT_EQ(r.body,
            R"x({"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"browser unavailable: Desk cannot run browser tools (update it)"}})x");
}

// The sender a message was routed from belongs to the child it reached: the
// agent's next child, spoken to by nobody yet, has no driver.
TEST(BrowserMcp, TheRoutedSenderGoesWithItsChild) {
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_TEST_BROWSER_CALL_TIMEOUT_MS", "2000"}}));
  auto app = e.client("run-app-0011");
  auto child = relay_spawn(e, *app, "ag-1");
  ASSERT_FALSE(child.token.empty());
  auto old = e.client("run-old-0012", std::vector<std::string>{});
  ASSERT_TRUE(old->send_text(envelope(R"({"type":"userMessage","content":"hi"})", std::string("ag-1"))));
  ASSERT_TRUE(old->send_text(envelope(R"({"type":"ping"})")));
  ASSERT_TRUE(old->read_until([](const bj::value& v) { return is_type(v, "pong"); }, 10s));
  const std::string unavailable =
      R"x({"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"browser unavailable: Desk cannot run browser tools (update it)"}})x";
  EXPECT_EQ(post(e.port(), "ag-1", child.token, kCall).body, unavailable);
  ASSERT_TRUE(app->send_text(envelope(R"({"type":"release"})", std::string("ag-1"))));
  ASSERT_TRUE(app->read_until([](const bj::value& v) { return is_type(v, "released"); }, 10s)) << log_of(e);
  auto next = relay_spawn(e, *app, "ag-1", "  emit {\"type\":\"seen\"}\n", false);
  ASSERT_FALSE(next.token.empty());
  EXPECT_EQ(post(e.port(), "ag-1", next.token, kCall).body,
            R"({"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"no browser attached"}})");
}

// Calls larger than the socket takes at once, to an app that reads none of
// them for a while: each still arrives whole, and each answer goes back to
// its own caller.
TEST(BrowserMcp, LargeCallsToAnAppThatIsNotReadingArriveWhole) {
  Engine e(engine());
  auto app = e.client("run-app-0007");
  constexpr int kAgents = 6;
  constexpr size_t kSize = 1'000'000;
  std::vector<Child> children;
  for (int i = 0; i < kAgents; ++i) children.push_back(relay_spawn(e, *app, "ag-" + std::to_string(i)));
  std::vector<Answer> answers(kAgents);
  std::vector<std::thread> callers;
  std::atomic<int> sent{0};
  for (int i = 0; i < kAgents; ++i) {
    callers.emplace_back([&, i] {
      std::string body = R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"browser_tabs","arguments":{"text":")" +
                         std::string(kSize, static_cast<char>('a' + i)) + R"("}}})";
      answers[i] = post(e.port(), "ag-" + std::to_string(i), children[i].token, body, {}, &sent);
    });
  }
  // Every call has left its caller while the app reads none of them.
  for (auto until = std::chrono::steady_clock::now() + 30s; sent.load() < kAgents && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent.load(), kAgents) << log_of(e);
  for (int n = 0; n < kAgents; ++n) {
    auto call = app->read_until([](const bj::value& v) { return is_type(v, "browserCall"); }, 10s);
    ASSERT_TRUE(call) << log_of(e);
    const bj::object& m = call->at("msg").as_object();
    std::string text(m.at("request").at("params").at("arguments").at("text").as_string());
    ASSERT_EQ(text.size(), kSize);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    bj::object result{{"jsonrpc", "2.0"}, {"id", m.at("request").at("id")},
                      {"result", bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", text.substr(0, 1)}}}}}}};
    bj::object r{{"type", "browserResult"}, {"callId", m.at("callId")}, {"response", result}};
    ASSERT_TRUE(app->send_text(envelope(bj::serialize(r))));
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kAgents; ++i) {
    ASSERT_EQ(answers[i].status, 200) << answers[i].head;
    EXPECT_EQ(bj::parse(answers[i].body).at("result").at("content").at(0).at("text").as_string(),
              std::string(1, static_cast<char>('a' + i)));
  }
}

// On a unix socket the child's configuration lies in the engine folder, as
// on a port, and reaches the socket through the bridge mode.
TEST(BrowserMcp, OnAUnixSocketTheConfigurationLiesInTheEngineFolderAndReachesTheSocket) {
  Engine e(engine().socket("run/engine.sock"));
  auto app = e.client("run-app-0008");
  auto child = relay_spawn(e, *app, "ag-1");
  ASSERT_FALSE(child.config.empty()) << log_of(e);
  EXPECT_EQ(child.config.parent_path(), e.engine_dir() / "browser-mcp");
  std::ifstream f(child.config);
  std::string cfg((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(cfg.find("\"mcp-bridge\",\"--socket\",\"" + e.socket() + "\""), std::string::npos) << cfg;
}

// tillerd mcp-bridge as a stdio MCP server in front of the same endpoint.
TEST(BrowserMcp, BridgeModeCarriesTheSameCalls) {
  Engine e(engine());
  auto app = e.client("run-app-0006");
  auto child = relay_spawn(e, *app, "ag-1");
  TempDir tmp("mcp-bridge");
  std::ofstream(tmp / "in") << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" << "\n"
                            << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
                            << R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" << "\n"
                            << kCall;  // the last line without a newline
  std::string cmd = "QUORRIN_BROWSER_MCP_TOKEN=" + child.token + " " + TILLERD_BIN + " mcp-bridge --url http://127.0.0.1:" +
                    std::to_string(e.port()) + "/mcp/ag-1 < " + (tmp / "in").string() + " > " + (tmp / "out").string() +
                    " 2> " + (tmp / "err").string();
  std::thread answering([&] { answer_one_call(*app, "via bridge"); });
  int rc = std::system(cmd.c_str());
  answering.join();
  EXPECT_EQ(rc, 0);
  std::ifstream out(tmp / "out");
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(bj::parse(lines[0]).at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(bj::parse(lines[1]).at("result").at("tools").as_array().size(), 15u);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"via bridge"}]}})");
  std::ifstream err(tmp / "err");
  std::string diag((std::istreambuf_iterator<char>(err)), {});
  EXPECT_NE(diag.find("mcp_bridge outcome=forwarded method=tools/call upstream=200 took_ms="), std::string::npos) << diag;
  // The wrong token is the endpoint's 401, as an MCP error.
  std::string bad = "QUORRIN_BROWSER_MCP_TOKEN=nope " + std::string(TILLERD_BIN) + " mcp-bridge --url http://127.0.0.1:" +
                    std::to_string(e.port()) + "/mcp/ag-1 < " + (tmp / "in").string() + " > " + (tmp / "out2").string() +
                    " 2>/dev/null";
  EXPECT_EQ(std::system(bad.c_str()), 0);
  std::ifstream out2(tmp / "out2");
  std::string first;
  std::getline(out2, first);
  EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"unauthorized"}})");
}

}  // namespace
}  // namespace quorrin::test_support
