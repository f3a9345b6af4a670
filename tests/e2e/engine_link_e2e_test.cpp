// The app's engine link against the real tillerd: connect with the token,
// hello and welcome, a spawn of the fake harness and a Claude turn whose
// events reach the UI handlers in order, requests answered and timed out,
// the connect failures, an engine killed mid-stream and the connector
// reconnecting with back-off, and a flood into an app that reads slowly.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/requests.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/engine_link/upkeep.h"
#include "plugin/projects/history_backend.h"
#include "tests/e2e/link_e2e_support.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/refusing_port.h"

namespace quorrin::engine_link {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

const std::string kToken = "link-e2e-token-7";

// One engine in a fresh folder, on a loopback port or a unix socket; it can
// be killed and started again on the same place.
using Engine = EngineE2e;
EngineBuilder link_engine(bool on_socket = false, std::map<std::string, std::string> env = {},
                          std::string bin = TILLERD_BIN) {
  return EngineBuilder(kToken)
      .binary(std::move(bin))
      .prefix("quorrin-link-e2e")
      .engine_dir("engine")
      .env(std::move(env))
      .socket(on_socket ? std::optional<std::filesystem::path>("tillerd.sock") : std::nullopt)
      .restartable_port();
}

// A connector running on its own thread for one client.
struct Running {
  RecordingServices& svc;
  ClientRef client;
  std::thread thread;
  Running(RecordingServices& s, ClientRef c, ConnectorTimings t) : svc(s), client(std::move(c)) {
    thread = std::thread([this, t] { engine_connector_run(svc, client, t); });
  }
  ~Running() {
    engine_link_shutdown(*client);
    thread.join();
  }
};

ConnectorTimings quick() { return testing::quick_timings(); }

// The forwarded messages of one agent, as JSON, in arrival order.
std::vector<bj::value> forwarded(const RecordingServices& svc, std::string_view agent) {
  std::vector<bj::value> out;
  std::string prefix = "forward " + std::string(agent) + " ";
  for (const auto& n : svc.notes()) {
    if (n.rfind(prefix, 0) == 0) out.push_back(bj::parse(n.substr(prefix.size())));
  }
  return out;
}

constexpr std::string_view kClaudeTurn = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[{"resolvedModel":"claude-opus-4-1"}],"remote_control_auto_enable":true}}}
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on json type=user
  emit {"type":"system","subtype":"init","session_id":"s-link"}
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"one"}]}}
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"two"}]}}
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"three"}]}}
  emit {"type":"result","subtype":"success","session_id":"s-link"}
eof
  exit 0
)";

TEST(EngineLinkE2E, ConnectsSpawnsAndCarriesAClaudeTurnInOrder) {
  Engine e(link_engine());
  RecordingServices svc;
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> {
    return EngineSite{LocalEndpoint{e.port()}, kToken};
  };
  auto c = engine_client_new();
  Running run(svc, c, quick());
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e.proc().output();

  const std::string agent = "agent-turn";
  engine_link_ui_follow(*c, agent, true);
  c->engine_subscriptions.with([&](auto& s) { s.insert(agent); });
  ASSERT_FALSE(engine_link_send(*c, agent, protocol::client::Subscribe{}));
  ASSERT_FALSE(engine_link_send(*c, agent, fake_spawn(e, kClaudeTurn)));
  ASSERT_TRUE(svc.wait_note("forward agent-turn {\"type\":\"spawned\"").size()) << e.proc().output();
  EXPECT_TRUE(engine_link_has_agent(*c, agent));

  size_t mark = svc.note_count();
  ASSERT_FALSE(engine_link_send_user_message(*c, agent, bj::value("hello"), std::string("m-1")));
  ASSERT_EQ(svc.wait_note("send-outcome"), "send-outcome agent-turn m-1 accepted") << e.proc().output();
  ASSERT_TRUE(svc.wait_note("forward agent-turn {\"type\":\"event\",\"payload\":{\"type\":\"result\"", 10s, mark).size()) << [&] {
    std::string all;
    for (auto& n : svc.notes()) all += n.substr(0, 300) + "\n";
    return all;
  }();
  // The turn, as the UI saw it: the records in the harness's order.
  std::vector<std::string> seen;
  for (const auto& m : forwarded(svc, agent)) {
    const auto& o = m.as_object();
    std::string t(o.at("type").as_string());
    if (t == "event") {
      const auto& p = o.at("payload").as_object();
      std::string pt(p.at("type").as_string());
      if (pt == "assistant") pt += ":" + std::string(p.at("message").at("content").at(0).at("text").as_string());
      seen.push_back(pt);
    } else if (t == "spawned" || t == "turnStarted" || t == "turnIdle" || t == "session") {
      seen.push_back(t);
    }
  }
  auto at = [&](std::string_view x) { return std::find(seen.begin(), seen.end(), x) - seen.begin(); };
  ASSERT_LT(at("assistant:three"), static_cast<long>(seen.size())) << bj::serialize(bj::value_from(seen)) << e.proc().output();
  EXPECT_LT(at("spawned"), at("assistant:one"));
  EXPECT_LT(at("assistant:one"), at("assistant:two"));
  EXPECT_LT(at("assistant:two"), at("assistant:three"));
  EXPECT_LT(at("assistant:three"), at("result"));
  EXPECT_NE(svc.wait_note("session-recorded agent-turn s-link"), "");

  // A request answered by the engine, then one that cannot be answered in
  // time (the engine is stopped) and times out; the late answer is dropped.
  // An upload: the announcement and its body, confirmed by the engine.
  ASSERT_FALSE(engine_link_upload(*c, agent, "notes.txt", "some bytes", std::string("u-1")));
  EXPECT_NE(svc.wait_note("forward agent-turn {\"type\":\"uploaded\""), "") << e.proc().output();
  EXPECT_TRUE(c->uploads_sent->copy().empty());

  auto n = engine_link_children_probe(*c, e.work().string(), 5s);
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(*n, 1u);
  ASSERT_TRUE(e.pause());
  auto t0 = Clock::now();
  auto late = engine_link_children_probe(*c, e.work().string(), 300ms);
  EXPECT_GE(Clock::now() - t0, 300ms);
  e.proc().signal(SIGCONT);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "requestTimeout");
  auto again = engine_link_children_probe(*c, e.work().string(), 5s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(c->children_probe_waiters.copy().empty());
}

TEST(EngineLinkE2E, ConnectFailuresNameTheirCause) {
  Engine e(link_engine());
  ConnectContext ctx;
  // A wrong token: the engine refuses the upgrade with an HTTP answer, told
  // by its word alone.
  auto wrong = engine_link_connect(LocalEndpoint{e.port()}, "not-the-token", ctx);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "tillerd handshake: http");
  EXPECT_TRUE(wrong.error().causes.empty());
  auto empty = engine_link_connect(LocalEndpoint{e.port()}, "", ctx);
  EXPECT_EQ(empty.error().message, "tillerd handshake: http");
  // A token that cannot stand in a header never leaves the app.
  auto bad = engine_link_connect(LocalEndpoint{e.port()}, kToken + "\n", ctx);
  EXPECT_EQ(bad.error().message, "tillerd token is not a valid header value");
  EXPECT_TRUE(bad.error().causes.empty());
  // The right one, and the blocking variant that side connections use.
  auto good = engine_link_connect(LocalEndpoint{e.port()}, kToken, ctx);
  ASSERT_TRUE(good) << good.error().chain();
  auto side = engine_link_connect_blocking(LocalEndpoint{e.port()}, kToken, ctx);
  ASSERT_TRUE(side) << side.error().chain();
  ASSERT_FALSE(engine_link_send_frame(**side, engine_link_hello({})));
  std::optional<WsFrame> welcome;
  for (auto until = Clock::now() + 5s; !welcome && Clock::now() < until;) {
    auto r = (*side)->read();
    ASSERT_TRUE(r) << r.error().chain();
    welcome = *r;
  }
  ASSERT_TRUE(welcome);
  EXPECT_NE(welcome->data.find("\"type\":\"welcome\""), std::string::npos);

  // Nobody listening: "connect tillerd" at once, well within 1.5 s.
  test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  uint16_t none = refusing.port();
  auto t0 = Clock::now();
  auto refused = engine_link_connect(LocalEndpoint{none}, kToken, ctx);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "connect tillerd");
  EXPECT_EQ(refused.error().causes, std::vector<std::string>{"Connection refused"});

  // An engine that takes the connection and never answers the upgrade.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ConnectContext short_ctx;
  short_ctx.timings.handshake = 300ms;
  t0 = Clock::now();
  auto silent = engine_link_connect(LocalEndpoint{ntohs(a.sin_port)}, kToken, short_ctx);
  EXPECT_GE(Clock::now() - t0, 300ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "tillerd handshake: io");
  ::close(lfd);

  // A remote host without a relay forward fails in the TCP step.
  RemoteEndpoint host;
  host.host_id = "box1";
  auto no_relay = engine_link_connect(host, kToken, ctx);
  EXPECT_EQ(no_relay.error().message, "connect tillerd");
}

TEST(EngineLinkE2E, ReachesAHostEngineOnItsSocketThroughTheRelay) {
  Engine e(link_engine(true));
  RecordingServices svc;
  RemoteEndpoint host;
  host.host_id = "box1";
  host.local_socket = e.socket();
  svc.remote_site = [&]() -> std::expected<EngineSite, CycleFailure> { return EngineSite{host, kToken}; };
  svc.relay = [](const RemoteEndpoint& ep) { return unix_connect(ep.local_socket); };
  test_support::LogCapture logs;
  auto c = engine_client_for_host_target(host);
  {
    Running run(svc, c, quick());
    ASSERT_EQ(svc.wait_note("status ready"), "status ready");
    EXPECT_NE(svc.wait_note("store_handoff"), "");
    auto n = engine_link_children_probe(*c, "/nowhere", 5s);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  // The build of a host's engine that the app cannot work out is never stale.
  EXPECT_TRUE(logs.has("WARN tillerd.remote_build_unknown host_id=box1"));
}

TEST(EngineLinkE2E, AnEngineKilledMidStreamIsReconnectedWithBackOff) {
  Engine e(link_engine());
  RecordingServices svc;
  svc.record_forwards = false;
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> {
    return EngineSite{LocalEndpoint{e.port()}, kToken};
  };
  std::atomic<int> events{0};
  svc.on_forward = [&](std::string_view, const protocol::ServerMsg& m) {
    if (std::holds_alternative<protocol::server::Event>(m)) ++events;
  };
  test_support::LogCapture logs;
  auto c = engine_client_new();
  Running run(svc, c, quick());
  ASSERT_EQ(svc.wait_note("status ready"), "status ready");
  engine_link_ui_follow(*c, "agent-s", true);
  ASSERT_FALSE(engine_link_send(*c, "agent-s", protocol::client::Subscribe{}));
  ASSERT_FALSE(engine_link_send(*c, "agent-s",
                                fake_spawn(e, "start\n  flood 1000000 200\neof\n  exit 0\n")));
  auto until = Clock::now() + 10s;
  while (events.load() < 2000 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_GE(events.load(), 2000);
  size_t mark = svc.note_count();
  e.kill();
  // The stream broke after it was up: no failure, a 250 ms-style short wait
  // (50 ms here); then the engine is gone and the waits grow.
  ASSERT_NE(svc.wait_note("status unavailable connectFailed", 10s, mark), "");
  until = Clock::now() + 10s;
  while (logs.matching("tillerd.reconnect_wait").size() < 4 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  auto waits = logs.matching("tillerd.reconnect_wait");
  ASSERT_GE(waits.size(), 4u);
  EXPECT_NE(waits[0].find("attempt=0 delay_ms=50"), std::string::npos) << waits[0];
  EXPECT_NE(waits[1].find("attempt=1 delay_ms=100"), std::string::npos) << waits[1];
  EXPECT_NE(waits[2].find("attempt=2 delay_ms=200"), std::string::npos) << waits[2];
  EXPECT_TRUE(logs.has("WARN tillerd.cycle_failed endpoint=local reason=connectFailed err=connect tillerd: Connection refused"));
  EXPECT_FALSE(logs.has(kToken));
  // The engine comes back on its port: the connector finds it again.
  mark = svc.note_count();
  ASSERT_TRUE(e.start());
  ASSERT_EQ(svc.wait_note("status ready", 10s, mark), "status ready");
  EXPECT_TRUE(engine_link_is_ready(*c));
}

// 50,000 events into an app whose UI stalls: the stall lasts until the
// inbound queue is at its bound and the reader has paused; nothing past the
// bounds is held, and every event arrives, in order.
TEST(EngineLinkE2E, AFloodIntoASlowAppStaysWithinTheBoundsAndLosesNothing) {
  constexpr int kBursts = 100, kPer = 500;
  Engine e(link_engine());
  RecordingServices svc;
  svc.record_forwards = false;
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> {
    return EngineSite{LocalEndpoint{e.port()}, kToken};
  };
  auto c = engine_client_new();
  struct Max {
    uint64_t inbound = 0, inbound_bytes = 0, raw = 0;
  };
  std::mutex max_mu;
  Max max;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      if (auto conn = engine_link_current_connection(*c)) {
        std::lock_guard g(conn->io->mu);
        std::lock_guard m(max_mu);
        max.inbound = std::max<uint64_t>(max.inbound, conn->io->inbound.size());
        max.inbound_bytes = std::max(max.inbound_bytes, conn->io->inbound_bytes);
        max.raw = std::max(max.raw, conn->io->raw_bytes);
      }
      std::this_thread::sleep_for(200us);
    }
  });
  int64_t records = 0;
  std::atomic<std::thread::id> loop_thread{};
  std::string fault;
  bool stalled = false, lagged = false, ended = false;
  std::string notices;
  std::mutex done_mu;
  std::condition_variable done_cv;
  svc.on_forward = [&](std::string_view, const protocol::ServerMsg& m) {
    if (const auto* err = std::get_if<protocol::server::Error>(&m); err && err->code == "lagged") {
      // Where records went, should any go: tillerd's notice, in the stream.
      lagged = true;
      notices += err->message + "; ";
    }
    const auto* ev = std::get_if<protocol::server::Event>(&m);
    if (!ev || !ev->payload || !ev->payload->is_object()) return;
    const auto& p = ev->payload->get_object();
    std::string_view t = p.at("type").as_string();
    if (t == "flood-end") {
      std::lock_guard g(done_mu);
      ended = true;
      done_cv.notify_all();
      return;
    }
    if (t != "flood") return;
    int64_t seq = std::stoll(std::string(p.at("seq").as_string()));
    if (fault.empty() && seq != records % kPer) fault = "record " + std::to_string(records) + " has seq " + std::to_string(seq);
    ++records;
    // The stall is the link loop's: the reader hands a last few messages to
    // the handler itself when nothing more has come, and a handler stalled
    // on the reader stops the reading, so neither bound would ever fill.
    if (records >= 5000 && !stalled && std::this_thread::get_id() == loop_thread.load()) {
      stalled = true;
      auto until = Clock::now() + 20s;
      while (Clock::now() < until) {
        {
          std::lock_guard m(max_mu);
          if (max.inbound == kInboundMax && max.raw >= kRawPause) break;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  };
  Running run(svc, c, quick());
  loop_thread.store(run.thread.get_id());
  ASSERT_EQ(svc.wait_note("status ready"), "status ready");
  engine_link_ui_follow(*c, "agent-f", true);
  ASSERT_FALSE(engine_link_send(*c, "agent-f", protocol::client::Subscribe{}));
  std::string scenario = "start\n";
  for (int i = 0; i < kBursts; ++i) scenario += "  flood " + std::to_string(kPer) + " 300\n  sleep 50\n";
  scenario += "  emit {\"type\":\"flood-end\"}\neof\n  exit 0\n";
  ASSERT_FALSE(engine_link_send(*c, "agent-f", fake_spawn(e, scenario)));
  {
    std::unique_lock g(done_mu);
    ASSERT_TRUE(done_cv.wait_for(g, 90s, [&] { return ended; })) << records;
  }
  sampling.store(false);
  sampler.join();
  EXPECT_TRUE(stalled);
  EXPECT_EQ(fault, "");
  EXPECT_FALSE(lagged) << "tillerd dropped records for the link: " << notices;
  EXPECT_EQ(records, int64_t(kBursts) * kPer) << notices;
  EXPECT_EQ(max.inbound, kInboundMax);
  EXPECT_LE(max.inbound_bytes, kInboundBytesMax);
  EXPECT_GE(max.raw, kRawPause);
  EXPECT_LE(max.raw, kRawPause + kReadChunk);
}

// The words of one page event for one agent, in order: "gui:status" words,
// or "gui:background" as running/idle.
std::vector<std::string> page_words(const RecordingServices& svc, std::string_view event, std::string_view agent,
                                    size_t from = 0) {
  std::vector<std::string> out;
  std::string prefix = "emit " + std::string(event) + " ";
  auto notes = svc.notes();
  for (size_t i = from; i < notes.size(); ++i) {
    if (notes[i].rfind(prefix, 0) != 0) continue;
    auto o = bj::parse(notes[i].substr(prefix.size())).as_object();
    if (o.at("agentId").as_string() != agent) continue;
    if (o.contains("status")) out.emplace_back(o.at("status").as_string());
    else out.emplace_back(o.at("running").as_bool() ? (o.at("awaited").as_bool() ? "running+awaited" : "running") : "idle");
  }
  return out;
}

std::string result_note(std::string_view agent) {
  return "forward " + std::string(agent) + R"( {"type":"event","payload":{"type":"result")";
}

constexpr std::string_view kActivityScenario = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[]}}}
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on contains go-turn
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}}
  emit {"type":"result","subtype":"success"}
on contains go-shell
  emit {"type":"system","subtype":"task_started","task_id":"sh1","task_type":"local_bash"}
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"started"}]}}
  emit {"type":"result","subtype":"success"}
  sleep 100
  emit {"type":"system","subtype":"task_notification","task_id":"sh1","status":"completed"}
on contains go-task
  emit {"type":"system","subtype":"task_started","task_id":"k1"}
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}}
  emit {"type":"result","subtype":"success"}
on contains go-perm
  emit {"type":"assistant","message":{"content":[{"type":"tool_use","id":"u1","name":"Write","input":{}}]}}
  emit {"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Write","tool_use_id":"u1","input":{}}}
  sleep 100
  emit {"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","content":"ok"}]}}
  emit {"type":"result","subtype":"success"}
on contains go-limit
  emit {"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"limit reached"}]}}
  emit {"type":"result","subtype":"error_during_execution"}
on contains go-slow
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"before"}]}}
  sleep 1500
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"after"}]}}
  emit {"type":"result","subtype":"success"}
eof
  exit 0
)";

// A connected client with one agent spawned on the fake harness.
struct ActivityRig {
  Engine e{link_engine()};
  RecordingServices svc;
  ClientRef c = engine_client_new();
  std::optional<Running> run;
  std::string agent;
  explicit ActivityRig(std::string a, std::string_view scenario = kActivityScenario) : agent(std::move(a)) {
    svc.local_site = [this]() -> std::expected<EngineSite, CycleFailure> {
      return EngineSite{LocalEndpoint{e.port()}, kToken};
    };
    svc.local = c;
    run.emplace(svc, c, quick());
    if (svc.wait_note("status ready") != "status ready") throw std::runtime_error(e.proc().output());
    engine_link_ui_follow(*c, agent, true);
    c->engine_subscriptions.with([&](auto& s) { s.insert(agent); });
    if (engine_link_send(*c, agent, protocol::client::Subscribe{}) || engine_link_send(*c, agent, fake_spawn(e, scenario)) ||
        svc.wait_note("forward " + agent + " {\"type\":\"spawned\"").empty()) {
      throw std::runtime_error("spawn failed: " + e.proc().output());
    }
  }
  // Sends one chat message and waits until the engine's result has arrived.
  bool turn(std::string_view text) {
    size_t mark = svc.note_count();
    if (engine_link_send_user_message(*c, agent, bj::value(text), std::nullopt)) return false;
    return !svc.wait_note(result_note(agent), 10s, mark).empty();
  }
};

TEST(EngineLinkE2E, TurnsTasksShellsPromptsAndALimitGiveThePageItsWords) {
  ActivityRig r("agent-words");
  ASSERT_TRUE(r.turn("go-turn"));
  ASSERT_TRUE(r.turn("go-shell"));
  ASSERT_NE(r.svc.wait_note(R"(emit gui:background {"agentId":"agent-words","running":false)"), "");
  ASSERT_TRUE(r.turn("go-task"));
  EXPECT_TRUE(engine_link_agent_tasks_open(*r.c, r.agent));
  ASSERT_TRUE(r.turn("go-turn"));
  ASSERT_TRUE(r.turn("go-perm"));
  ASSERT_TRUE(r.turn("go-limit"));
  EXPECT_TRUE(r.c->usage_limited.copy().contains(r.agent));
  ASSERT_TRUE(r.turn("go-turn"));
  const std::vector<std::string> words = {
      "busy", "done",                       // a plain turn
      "busy", "done",                       // a turn that leaves a shell running
      "busy",                               // a task outlives its turn's result ...
      "done",                               // ... and ends with the next
      "busy", "attention", "busy", "done",  // a permission prompt, answered
      "limited",                            // a usage limit
      "busy", "done",                       // cleared by the next turn
  };
  EXPECT_EQ(page_words(r.svc, "gui:status", r.agent), words) << r.e.proc().output();
  EXPECT_EQ(page_words(r.svc, "gui:background", r.agent), (std::vector<std::string>{"running", "idle"}));
  EXPECT_FALSE(engine_link_agent_turn_open(*r.c, r.agent));
  EXPECT_FALSE(engine_link_permission_pending(*r.c, r.agent));
  // This PC's client told the page its status and update status.
  EXPECT_NE(r.svc.wait_note(R"(emit tillerd:status {"kind":"ready","daemonVersion")"), "");
  EXPECT_NE(r.svc.wait_note(R"(emit tillerd:update {"kind":)"), "");
}

// A child counts as activity from its spawn: one that is never spoken to
// still ages towards the idle reaper. A child that exits at once is heard
// spawned, then gone, and leaves nothing known behind.
TEST(EngineLinkE2E, ASpawnStartsTheAgentsIdleClockAndAChildThatExitsAtOnceLeavesNothing) {
  ActivityRig r("agent-quiet");
  BlockerReport quiet = engine_link_agent_blockers(*r.c, r.agent);
  EXPECT_TRUE(quiet.known);
  EXPECT_TRUE(quiet.idle_secs) << "a spawned agent without events must have an idle time";
  EXPECT_FALSE(quiet.in_flight);

  const std::string gone = "agent-gone";
  size_t mark = r.svc.note_count();
  engine_link_ui_follow(*r.c, gone, true);
  r.c->engine_subscriptions.with([&](auto& s) { s.insert(gone); });
  ASSERT_FALSE(engine_link_send(*r.c, gone, protocol::client::Subscribe{}));
  ASSERT_FALSE(engine_link_send(*r.c, gone, fake_spawn(r.e, "start\n  exit 3\n")));
  ASSERT_NE(r.svc.wait_note("forward " + gone + R"( {"type":"procExit")", 10s, mark), "") << r.e.proc().output();
  std::vector<std::string> kinds;
  for (const auto& m : forwarded(r.svc, gone)) kinds.emplace_back(m.as_object().at("type").as_string());
  // The subscribe's own answer may come first; the child is heard spawned
  // before it is heard gone.
  auto spawned_at = std::find(kinds.begin(), kinds.end(), "spawned");
  auto exit_at = std::find(kinds.begin(), kinds.end(), "procExit");
  ASSERT_NE(spawned_at, kinds.end()) << r.e.proc().output();
  ASSERT_NE(exit_at, kinds.end());
  EXPECT_LT(spawned_at, exit_at);
  EXPECT_FALSE(engine_link_has_agent(*r.c, gone));
  EXPECT_FALSE(r.c->child_pids.copy().contains(gone));
  EXPECT_FALSE(engine_link_pending_launch(*r.c, gone));
  EXPECT_EQ(engine_link_launch_mode(*r.c, gone, 1s), LaunchMode::NotServed);
  EXPECT_EQ(page_words(r.svc, "gui:status", gone, mark), (std::vector<std::string>{"idle"}));
  // The quiet agent is not disturbed by its neighbour's exit.
  EXPECT_TRUE(engine_link_has_agent(*r.c, r.agent));
}

TEST(EngineLinkE2E, AReconnectMidTurnResubscribesAndLostUploadsAreReportedOnce) {
  test_support::LogCapture logs;
  ActivityRig r("agent-gap");
  size_t mark = r.svc.note_count();
  ASSERT_FALSE(engine_link_send_user_message(*r.c, r.agent, bj::value("go-slow"), std::nullopt));
  ASSERT_NE(r.svc.wait_note("gui:status agent-gap busy", 10s, mark), "");
  // An upload the engine cannot answer while it is stopped, then the link
  // drops mid-turn.
  ASSERT_TRUE(r.e.pause());
  ASSERT_FALSE(engine_link_upload(*r.c, r.agent, "a.txt", "bytes", std::string("up-1")));
  auto conn = engine_link_current_connection(*r.c);
  ASSERT_TRUE(conn);
  size_t before_drop = r.svc.note_count();
  engine_conn_close(*conn->io, conn->socket);
  conn.reset();
  ASSERT_NE(r.svc.wait_note("uploads-lost agent-gap 1", 10s, before_drop), "");
  r.e.proc().signal(SIGCONT);
  ASSERT_NE(r.svc.wait_note("status ready", 10s, before_drop), "");
  // The turn goes on over the new connection.
  ASSERT_NE(r.svc.wait_note(result_note(r.agent), 10s, before_drop), "") << r.e.proc().output();
  EXPECT_TRUE(logs.has("tillerd.resubscribe agents=1"));
  EXPECT_TRUE(logs.has("tillerd.uploads_lost agent=agent-gap count=1 role=Primary reason=stream_gap"));
  EXPECT_TRUE(logs.has("tillerd.status_settled agent=agent-gap reason=stream_gap"));
  bool after_seen = false;
  for (const auto& m : forwarded(r.svc, r.agent)) {
    const auto& o = m.as_object();
    if (o.at("type") != "event") continue;
    const auto& p = o.at("payload").as_object();
    if (p.at("type") == "assistant" && p.at("message").at("content").at(0).at("text") == "after") after_seen = true;
  }
  EXPECT_TRUE(after_seen);
  // What the engine sent while the link was down is lost: the page hears
  // "lagged" once, after the gap, so its pane resyncs.
  size_t gap_notices = 0;
  for (const auto& m : forwarded(r.svc, r.agent)) {
    const auto& o = m.as_object();
    if (o.at("type") == "error" && o.at("code") == "lagged") ++gap_notices;
  }
  EXPECT_EQ(gap_notices, 1u);
  // busy, settled at the gap, busy again when the turn speaks, done at its end.
  EXPECT_EQ(page_words(r.svc, "gui:status", r.agent, mark), (std::vector<std::string>{"busy", "done", "busy", "done"}));
  // The lost upload is reported once, whatever follows.
  ASSERT_TRUE(r.turn("go-turn"));
  size_t lost = 0;
  for (const auto& n : r.svc.notes()) lost += n.rfind("uploads-lost ", 0) == 0;
  EXPECT_EQ(lost, 1u);
}

TEST(EngineLinkE2E, HistoryQueriesAndWaitedRequestsGetTheEnginesAnswers) {
  ActivityRig r("agent-history");
  // This engine has no history index: the listing's query says so at once,
  // asking nothing, and no refresh is offered.
  const auto started = Clock::now();
  auto a = agents::history_backend_query(*r.c, "anything", {}, 10, 5s);
  EXPECT_EQ(a.kind, agents::HistoryQueryOutcome::unsupported);
  EXPECT_TRUE(a.sessions.empty());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(engine_link_has_history(*r.c));
  EXPECT_FALSE(engine_link_history_refresh(*r.c));
  EXPECT_TRUE(r.c->history_reply_slots.copy().empty());
  const auto id = engine_link_history_request_id(*r.c);
  EXPECT_EQ(id.rfind("history-" + std::to_string(::getpid()) + "-", 0), 0u) << id;

  // Waited requests about the agent: a path probe, a settle that the
  // engine confirms, then nothing left to release.
  auto n = engine_link_process_probe(*r.c, r.e.work().string(), Clock::now() + 5s);
  EXPECT_EQ(n, (std::variant<uint64_t, std::string>(uint64_t{1})));
  EXPECT_EQ(engine_link_workflow_cancel(*r.c, r.agent, "run-1", 5s), "notAMuseAgent");
  EXPECT_EQ(engine_link_agent_settle(*r.c, r.agent, false), std::nullopt) << r.e.proc().output();
  EXPECT_FALSE(engine_link_has_agent(*r.c, r.agent));
  EXPECT_EQ(engine_link_agent_release(*r.c, r.agent, 2s), ReleaseOutcome::NotRunning);
  EXPECT_EQ(engine_link_agent_release_any(*r.c, "agent-never", 5s), ReleaseOutcome::Released);
}

// The words the page is shown reach the notification queue in the same
// order, and the tally the notification thread keeps from them decides
// which deserve a notice and what the tray shows.
TEST(EngineLinkE2E, ShownWordsReachTheNotificationQueueAndTheTallyDecidesTheNotices) {
  ActivityRig r("agent-notify");
  ASSERT_TRUE(r.turn("go-turn"));
  ASSERT_TRUE(r.turn("go-perm"));
  ASSERT_TRUE(r.turn("go-limit"));
  ASSERT_TRUE(r.turn("go-turn"));
  std::vector<std::string> queued;
  const std::string prefix = "notify " + r.agent + " ";
  for (const auto& n : r.svc.notes()) {
    if (n.rfind(prefix, 0) == 0) queued.push_back(n.substr(prefix.size()));
  }
  const std::vector<std::string> words = {"busy", "done", "busy", "attention", "busy", "done", "limited", "busy", "done"};
  EXPECT_EQ(page_words(r.svc, "gui:status", r.agent), words) << r.e.proc().output();
  EXPECT_EQ(queued, words);

  using Agg = TallyAggregate;
  using Kind = NoticeKind;
  const std::vector<std::pair<Agg, Kind>> want = {
      {Agg::busy, Kind::none},      {Agg::idle, Kind::done},           // a turn
      {Agg::busy, Kind::none},      {Agg::attention, Kind::attention},  // a prompt ...
      {Agg::busy, Kind::none},      {Agg::idle, Kind::done},           // ... answered
      {Agg::unchanged, Kind::none},                                     // a limit raises nothing
      {Agg::busy, Kind::none},      {Agg::idle, Kind::done},
  };
  ActivityTally tally;
  TallyView view{false, true, true};  // the window in front, another agent in view
  ASSERT_EQ(queued.size(), want.size());
  for (size_t i = 0; i < queued.size(); ++i) {
    TallyOutcome o = activity_tally_update(tally, r.agent, queued[i], view);
    EXPECT_EQ(o.aggregate, want[i].first) << i << " " << queued[i];
    EXPECT_EQ(o.kind, want[i].second) << i << " " << queued[i];
    if (o.kind != Kind::none) {
      EXPECT_EQ(o.toast, ToastMode::show) << i;
      EXPECT_FALSE(o.flash) << i;
    }
  }
}

// This PC's engines in one inventory line, written again when what the
// inventory sees changes: here the engine of a session going away, which
// stays listed without an answer while its session is named.
TEST(EngineLinkE2E, TheInventoryLogsThisPcsEnginesAndLogsAgainWhenOneGoes) {
  Engine ours(link_engine());
  Engine other(link_engine());
  // Ours is found by the link's port alone, as an engine the keeper's task
  // runs is (it has no session): by sessions only it would be missed while
  // it serves. What keeps it is unknown. The other by its engine session.
  auto item = [](Engine& e, std::string_view keeper) {
    auto probe = engine_link_health(e.port());
    if (!probe.health) return std::string("no answer");
    const auto& h = probe.health->as_object();
    uint64_t n = h.contains("buildNumber") ? h.at("buildNumber").to_number<uint64_t>() : 0;
    std::string id = h.contains("engineId") ? std::string(h.at("engineId").as_string()).substr(0, 8) : "-";
    return std::to_string(e.port()) + ":" + std::string(keeper) + ":" + (n ? std::to_string(n) : "-") + ":" + id;
  };
  engine_inventory_sessions_set(
      [name = "qr-eng-" + std::to_string(other.port())] { return std::vector<std::string>{name, "qr-eng-"}; });
  struct Unset {
    ~Unset() { engine_inventory_sessions_set({}); }
  } unset;
  // The inventory names the engines in ascending port order.
  const bool ours_first = ours.port() < other.port();
  auto in_order = [&](const std::string& a, const std::string& b) { return ours_first ? a + "," + b : b + "," + a; };
  const std::string ports = in_order(std::to_string(ours.port()), std::to_string(other.port()));
  const std::string both = in_order(item(ours, "-"), item(other, "tmux"));
  const std::string gone = in_order(item(ours, "-"), std::to_string(other.port()) + ":tmux:-:-");

  test_support::LogCapture logs;
  RecordingServices svc;
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> {
    return EngineSite{LocalEndpoint{ours.port()}, kToken};
  };
  svc.real_supervise = true;
  auto t = quick();
  t.io.supervision.inventory_period = 300ms;
  t.io.supervision.other_slot_period = std::chrono::hours(1);
  // Another engine on this machine's real slots is none of this test's.
  t.io.supervision.slot_ports[0] = ours.port();
  t.io.supervision.slot_ports[1] = ours.port();
  auto c = engine_client_new();
  Running run(svc, c, t);
  auto wait_line = [&](const std::string& needle) {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      for (const auto& l : logs.matching("tillerd.inventory ")) {
        if (l.find(needle) != std::string::npos) return l;
      }
    }
    return std::string();
  };
  std::string first = wait_line(" engines=" + both);
  ASSERT_NE(first, "") << ::testing::PrintToString(logs.matching("tillerd.inventory")) << ours.proc().output();
  EXPECT_NE(first.find("INFO tillerd.inventory flavor=nightly daemons=2 live_children=0 ports=" + ports +
                       " machine_claude="),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(" mem_free_pct="), std::string::npos) << first;
  EXPECT_NE(first.find(" launchd=0 engines=" + both), std::string::npos) << first;
  other.kill();
  std::string after = wait_line(" engines=" + gone);
  ASSERT_NE(after, "") << ::testing::PrintToString(logs.matching("tillerd.inventory"));
  EXPECT_NE(after.find(" daemons=2 "), std::string::npos) << after;
  EXPECT_NE(after.find(" ports=" + ports + " "), std::string::npos) << after;
  EXPECT_FALSE(logs.has("tillerd.inventory_skipped"));
}

// The agent refresh probes this PC's engine ports first, then brings every
// ready peer in line with its engine at its known port, a peer the probe
// has just found included; a retiring client, ready as it is, is not its
// to ask. The health poll tells the same engine from one that went away or
// changed.
TEST(EngineLinkE2E, AgentRefreshReconcilesReadyPeersAndTheHealthPollSeesAnEngineGoOrChange) {
  Engine e(link_engine());
  RecordingServices svc;
  svc.engine_token_value = kToken;
  test_support::LogCapture logs;
  auto owner = engine_client_new();
  auto peer = engine_client_new();
  peer->role.store(ClientRole::Peer);
  // A second peer that never connected: not ready, so left alone.
  auto idle_peer = engine_client_new();
  idle_peer->role.store(ClientRole::Peer);
  idle_peer->port.set(e.port());
  idle_peer->known_agents.set({"ghost-idle"});
  owner->retiring_clients.with([&](auto& l) { l.push_back(peer); });
  owner->peer_clients.with([&](auto& l) { l.push_back(idle_peer); });
  PeerTimings t;
  t.backoff_base = 50ms;
  t.io.tick = 200ms;
  std::thread link([&] { engine_peer_link_run(svc, owner, peer, e.port(), t); });
  std::string ready = "tillerd.peer_status port=" + std::to_string(e.port()) + " kind=ready";
  auto until = Clock::now() + 10s;
  while (!logs.has(ready) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(logs.has(ready)) << e.proc().output() << ::testing::PrintToString(logs.lines());
  ASSERT_FALSE(engine_link_send(*peer, "agent-r", protocol::client::Subscribe{}));
  ASSERT_FALSE(engine_link_send(*peer, "agent-r", fake_spawn(e, kActivityScenario)));
  until = Clock::now() + 10s;
  while (!engine_link_has_agent(*peer, "agent-r") && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(engine_link_has_agent(*peer, "agent-r"));
  // The client's table drifts from its engine: a child it forgot, one that
  // is long gone. As a retiring client it is left as it is.
  engine_link_child_gone(*peer, "agent-r");
  peer->known_agents.with([](auto& s) { s.insert("ghost"); });
  int probes = svc.probes.load();
  engine_link_agent_refresh(svc, *owner);
  EXPECT_EQ(svc.probes.load(), probes + 1);
  EXPECT_EQ(engine_link_agent_ids(*peer), std::vector<std::string>{"ghost"});
  EXPECT_EQ(engine_link_agent_ids(*idle_peer), std::vector<std::string>{"ghost-idle"});
  // As a ready peer it is brought in line.
  owner->retiring_clients.with([](auto& l) { l.clear(); });
  owner->peer_clients.with([&](auto& l) { l.push_back(peer); });
  engine_link_agent_refresh(svc, *owner);
  EXPECT_EQ(engine_link_agent_ids(*peer), std::vector<std::string>{"agent-r"});
  auto children = engine_link_children_ready(*peer);
  ASSERT_TRUE(children);
  EXPECT_TRUE(children->contains("agent-r"));
  // An engine the link did not hold (started on another port since the
  // last peer pass): the refresh's probe finds it, and it is brought in
  // line too.
  owner->peer_clients.with([&](auto& l) { std::erase(l, peer); });
  peer->known_agents.with([](auto& s) { s.insert("ghost-late"); });
  svc.on_probe = [&](EngineClient& c) { c.peer_clients.with([&](auto& l) { l.push_back(peer); }); };
  engine_link_agent_refresh(svc, *owner);
  EXPECT_EQ(engine_link_agent_ids(*peer), std::vector<std::string>{"agent-r"});
  svc.on_probe = nullptr;
  engine_link_shutdown(*peer);
  link.join();

  // The health poll.
  auto seen = engine_health_build(e.port());
  ASSERT_TRUE(seen && seen->uptime_seconds && seen->build_id);
  HealthExpectation same{seen->uptime_seconds, seen->build_id, Clock::now()};
  auto start = Clock::now();
  EXPECT_FALSE(engine_link_health_poll(e.port(), same, start + 600ms));
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_FALSE(engine_link_health_poll(e.port(), std::nullopt, Clock::now()));  // asks once, past its deadline
  HealthExpectation other_build{std::nullopt, std::string("another-build"), Clock::now()};
  EXPECT_TRUE(engine_link_health_poll(e.port(), other_build, Clock::now() + 10s));
  HealthExpectation no_build{std::nullopt, std::nullopt, Clock::now()};
  EXPECT_TRUE(engine_link_health_poll(e.port(), no_build, Clock::now() + 10s));  // one id only: changed
  // An engine much younger than the one seen was started since.
  HealthExpectation older{*seen->uptime_seconds + 100, seen->build_id, Clock::now()};
  EXPECT_TRUE(engine_link_health_poll(e.port(), older, Clock::now() + 10s));
  e.kill();
  start = Clock::now();
  EXPECT_TRUE(engine_link_health_poll(e.port(), same, Clock::now() + 30s));
  EXPECT_LT(Clock::now() - start, 5s);
}

// Two engines on this PC's two slots: ours, current, and an idle one of an
// older build on the other. The supervision sees it idle at one check and
// asks it to retire at the next, over its own connection with the token.
TEST(EngineLinkE2E, AnIdleOlderEngineOnTheOtherSlotIsAskedToRetire) {
  TempDir bins("quorrin-old-tillerd");
  auto old_bin = bins.path() / "tillerd-old";
  std::filesystem::copy_file(TILLERD_BIN, old_bin);
  std::ofstream(old_bin, std::ios::app) << "older build";
  std::filesystem::permissions(old_bin, std::filesystem::perms::owner_all);
  // The flavour word this app launches its engines with.
  std::map<std::string, std::string> flavor{{"QUORRIN_TILLERD_FLAVOR", "channels"}};
  Engine ours(link_engine(false, flavor));
  Engine other(link_engine(false, flavor, old_bin.string()));
  auto probe = engine_link_health(other.port());
  ASSERT_TRUE(probe.health && probe.ready);
  uint64_t number = probe.health->at("buildNumber").to_number<uint64_t>();

  test_support::LogCapture logs;
  RecordingServices svc;
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> {
    return EngineSite{LocalEndpoint{ours.port()}, kToken};
  };
  svc.engine_token_value = kToken;
  svc.real_supervise = true;
  svc.bundled.pinned_build_id = engine_binary_build_id(TILLERD_BIN);
  svc.bundled.build_number = number + 1;
  auto t = quick();
  t.io.supervision.other_slot_period = 300ms;
  t.io.supervision.slot_ports[0] = ours.port();
  t.io.supervision.slot_ports[1] = other.port();
  auto c = engine_client_new();
  Running run(svc, c, t);
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << ours.proc().output();
  auto until = Clock::now() + 15s;
  while (!logs.has("tillerd.other_slot_retire") && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs.has("tillerd.other_slot_idle port=" + std::to_string(other.port())))
      << bj::serialize(*probe.health) << "\n" << bj::serialize(*probe.ready) << "\nsuperseded="
      << engine_link_probe_superseded(probe.health, probe.ready, svc.bundled);
  EXPECT_TRUE(logs.has("tillerd.other_slot_retire port=" + std::to_string(other.port()) + " outcome=requested"))
      << [&] {
           std::string all;
           for (auto& l : logs.matching("other_slot")) all += l + "\n";
           return all;
         }();
  EXPECT_TRUE(other.proc().wait_exit(10s).has_value()) << other.proc().output();
  // Our own engine is current: never judged stale, never asked to go.
  EXPECT_EQ(engine_link_status_snapshot(*c).kind, "ready");
  EXPECT_FALSE(logs.has("tillerd.stale_retire"));
}

// A peer engine on another port: the peer link reads the token, connects,
// says hello, and after its connection drops reconciles the agents the
// engine still runs and connects again.
TEST(EngineLinkE2E, APeerLinkConnectsWithTheTokenAndReconnectsWithItsChildren) {
  Engine e(link_engine());
  RecordingServices svc;
  svc.engine_token_value = kToken;
  test_support::LogCapture logs;
  auto owner = engine_client_new();
  auto peer = engine_client_new();
  peer->role.store(ClientRole::Peer);
  owner->peer_clients.with([&](auto& l) { l.push_back(peer); });
  PeerTimings t;
  t.backoff_base = 50ms;
  t.io.tick = 200ms;
  std::thread link([&] { engine_peer_link_run(svc, owner, peer, e.port(), t); });
  std::string ready = "tillerd.peer_status port=" + std::to_string(e.port()) + " kind=ready";
  auto until = Clock::now() + 10s;
  while (!logs.has(ready) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(logs.has(ready)) << e.proc().output() << ::testing::PrintToString(logs.lines());
  ASSERT_FALSE(engine_link_send(*peer, "agent-p", protocol::client::Subscribe{}));
  ASSERT_FALSE(engine_link_send(*peer, "agent-p", fake_spawn(e, kActivityScenario)));
  until = Clock::now() + 10s;
  while (!engine_link_has_agent(*peer, "agent-p") && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(engine_link_has_agent(*peer, "agent-p"));
  // The connection drops; the engine still runs the child.
  auto conn = engine_link_current_connection(*peer);
  ASSERT_TRUE(conn);
  engine_conn_close(*conn->io, conn->socket);
  conn.reset();
  std::string back = "tillerd.peer_reconnected port=" + std::to_string(e.port()) + " children=1";
  until = Clock::now() + 10s;
  while (!logs.has(back) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.has(back));
  EXPECT_TRUE(logs.has("tillerd.peer_status port=" + std::to_string(e.port()) + " kind=disconnected"));
  EXPECT_TRUE(engine_link_has_agent(*peer, "agent-p"));
  EXPECT_TRUE(peer->ready_report.copy().has_value());
  EXPECT_FALSE(logs.has(kToken));
  engine_link_shutdown(*peer);
  link.join();
}

}  // namespace
}  // namespace quorrin::engine_link
