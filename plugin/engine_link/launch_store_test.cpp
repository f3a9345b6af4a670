// Launch bookkeeping and the store-event handoff on their own: the launch
// mode through the dispatcher's spawn answers and refusals, the wait on a
// pending spawn, the launch guard's counts, the spawn result's record, and
// store events serialized per host with the serving engine recorded only
// when it changed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <latch>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/store_sub.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::engine_link {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServices;
using Clock = std::chrono::steady_clock;

void deliver(RecordingServices& svc, const ClientRef& c, const std::string& agent, const std::string& msg) {
  auto env = tillerd_io::codec_decode_engine_line(R"({"v":2,"agentId":")" + agent + R"(","msg":)" + msg + "}");
  ASSERT_TRUE(env) << msg;
  engine_link_dispatch(svc, c, *env, {});
}

std::optional<bool> confirmed(const EngineClient& c, const std::string& agent) {
  return c.bypass_launch.with([&](const auto& m) {
    auto it = m.find(agent);
    EXPECT_NE(it, m.end());
    return it == m.end() ? std::nullopt : it->second;
  });
}

TEST(LaunchMode, TheEnginesWordWinsAndAReusedChildWithoutOneIsUnreported) {
  struct Case {
    std::optional<bool> asked;
    std::string spawned;
    LaunchMode want;
  };
  const std::vector<Case> cases{
      {true, R"({"type":"spawned","pid":5,"reused":false,"resumed":false})", LaunchMode::Bypass},
      {false, R"({"type":"spawned","pid":5,"reused":false,"resumed":false})", LaunchMode::Normal},
      {std::nullopt, R"({"type":"spawned","pid":5,"reused":false,"resumed":false})", LaunchMode::Unknown},
      {true, R"({"type":"spawned","pid":5,"reused":true,"resumed":false})", LaunchMode::Unknown},
      {true, R"({"type":"spawned","pid":5,"reused":true,"resumed":false,"bypassLaunch":false})", LaunchMode::Normal},
      {false, R"({"type":"spawned","pid":5,"reused":false,"resumed":false,"bypassLaunch":true})", LaunchMode::Bypass},
  };
  for (const auto& k : cases) {
    RecordingServices svc;
    auto c = engine_client_new();
    engine_link_pending_launch_record(*c, "a", k.asked);
    deliver(svc, c, "a", k.spawned);
    EXPECT_FALSE(engine_link_pending_launch(*c, "a")) << k.spawned;
    EXPECT_EQ(engine_link_launch_mode(*c, "a", 0s), k.want) << k.spawned;
  }
  // A spawn answered without any pending entry leaves the mode unreported.
  RecordingServices svc;
  auto c = engine_client_new();
  deliver(svc, c, "b", R"({"type":"spawned","pid":6,"reused":false,"resumed":false})");
  EXPECT_EQ(confirmed(*c, "b"), std::nullopt);
  // The child's exit forgets the mode with the child.
  deliver(svc, c, "b", R"({"type":"procExit","code":0})");
  EXPECT_EQ(engine_link_launch_mode(*c, "b", 0s), LaunchMode::NotServed);
}

TEST(LaunchMode, SpawnRefusalsDropThePendingEntryOtherErrorsKeepIt) {
  RecordingServices svc;
  svc.home = [](std::string_view a) {
    return a == "far" ? AgentHome{AgentHome::host, "boxA"} : AgentHome{AgentHome::local, {}};
  };
  auto c = engine_client_new();
  for (std::string code : {"capacity", "pressure", "spawnFailed", "shuttingDown"}) {
    for (std::string agent : {"near", "far"}) {
      engine_link_pending_launch_record(*c, agent, true);
      deliver(svc, c, agent, R"({"type":"error","code":")" + code + R"(","message":"no"})");
      EXPECT_FALSE(engine_link_pending_launch(*c, agent)) << code << " " << agent;
    }
  }
  engine_link_pending_launch_record(*c, "near", true);
  deliver(svc, c, "near", R"({"type":"error","code":"childBusy","message":"busy"})");
  EXPECT_TRUE(engine_link_pending_launch(*c, "near"));
}

TEST(LaunchMode, WaitsForAPendingSpawnAndGivesUpAtTheDeadline) {
  RecordingServices svc;
  auto c = engine_client_new();
  // Still pending when the wait ends.
  engine_link_pending_launch_record(*c, "slow", false);
  auto t0 = Clock::now();
  EXPECT_EQ(engine_link_launch_mode(*c, "slow", 150ms), LaunchMode::Unknown);
  EXPECT_GE(Clock::now() - t0, 150ms);
  // Answered while the asker waits: it sees the confirmed mode.
  engine_link_pending_launch_record(*c, "soon", true);
  LaunchMode seen = LaunchMode::NotServed;
  std::thread asker([&] { seen = engine_link_launch_mode(*c, "soon", 30s); });
  std::this_thread::sleep_for(60ms);
  deliver(svc, c, "soon", R"({"type":"spawned","pid":9,"reused":false,"resumed":false})");
  asker.join();
  EXPECT_EQ(seen, LaunchMode::Bypass);
  // An agent a peer engine holds is not this link's to tell about.
  auto peer = engine_client_new();
  peer->known_agents.set({"soon"});
  c->peer_clients.set({peer});
  EXPECT_EQ(engine_link_launch_mode(*c, "soon", 0s), LaunchMode::NotServed);
  // Without a connection the spawn is not sent and nothing stays pending.
  protocol::client::Spawn s;
  s.argv = {"true"};
  auto err = engine_link_spawn_send(*c, "lost", s, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "tillerd not connected");
  EXPECT_FALSE(engine_link_pending_launch(*c, "lost"));
}

TEST(LaunchGuard, CountsLaunchesInFlightAndReleasesEachOnce) {
  auto table = std::make_shared<LaunchGuards>();
  {
    auto a = launch_guard_acquire(table, "x");
    EXPECT_EQ(launch_guard_count(*table, "x"), 1u);
    auto b = launch_guard_acquire(table, "x");
    EXPECT_EQ(launch_guard_count(*table, "x"), 2u);
    agent_launch_guard_release(a);
    agent_launch_guard_release(a);  // the second release of one guard changes nothing
    EXPECT_EQ(launch_guard_count(*table, "x"), 1u);
    LaunchGuard moved = std::move(b);
    EXPECT_EQ(launch_guard_count(*table, "x"), 1u);
    EXPECT_EQ(moved.agent_id(), "x");
  }
  // Released in the other order, or by assignment over a held guard.
  EXPECT_EQ(launch_guard_count(*table, "x"), 0u);
  {
    auto a = launch_guard_acquire(table, "y");
    auto b = launch_guard_acquire(table, "y");
    agent_launch_guard_release(b);
    a = launch_guard_acquire(table, "z");
    EXPECT_EQ(launch_guard_count(*table, "y"), 0u);
    EXPECT_EQ(launch_guard_count(*table, "z"), 1u);
  }
  std::lock_guard g(table->mu);
  EXPECT_TRUE(table->counts.empty());
}

TEST(SpawnResult, RecordAndItsJson) {
  SpawnContext ctx;
  ctx.cwd = std::string("/work/caf\xC3\xA9/\xFF", 13);
  ctx.bare = true;
  ctx.launch_env = {{"CODEX_HOME", "/c"}, {"CLAUDE_CONFIG_DIR", "/k"}};
  auto r = chat_spawn_result(ctx, "opus", "high", true);
  EXPECT_EQ(boost::json::serialize(chat_spawn_result_to_json(r)),
            "{\"cwd\":\"/work/caf\xC3\xA9/\xEF\xBF\xBD\"," R"("resuming":false,"bare":true,"bareConfigDir":"/k","model":"opus",)"
            R"("effort":"high","heldByPeer":false,"settling":true,"peerTitle":null})");
  // CODEX_HOME stands in when CLAUDE_CONFIG_DIR is missing; no model, no effort.
  ctx.launch_env = {{"CODEX_HOME", "/c"}};
  ctx.resume_session_id = "s1";
  r = chat_spawn_result(ctx, std::nullopt, "high", false);
  EXPECT_EQ(r.bare_config_dir, "/c");
  EXPECT_TRUE(r.resuming);
  EXPECT_FALSE(r.effort);
  ctx.launch_env = {{"CLAUDE_CONFIG_DIRX", "/no"}};
  auto j = chat_spawn_result_to_json(chat_spawn_result(ctx, std::nullopt, std::nullopt, false));
  EXPECT_FALSE(j.contains("bareConfigDir"));
  EXPECT_FALSE(j.contains("model"));
  EXPECT_FALSE(j.contains("effort"));
}

// ---- Store events

auto some_link() { return std::make_shared<const StoreLink>(StoreLink{LocalEndpoint{1}, "t", {}}); }

TEST(StoreEvent, RecordsTheServingEngineOnlyWhenItChanged) {
  RecordingServices svc;
  std::atomic<int> calls{0};
  std::string answer = "engine-a";
  bool fail = false;
  svc.handoff = [&](const StoreLink&, std::string_view) -> std::expected<std::string, std::string> {
    ++calls;
    if (fail) return std::unexpected(std::string("storeTimeout"));
    return answer;
  };
  StoreBackendState s(svc);
  test_support::LogCapture logs;
  // No record: no handoff at all.
  EXPECT_FALSE(engine_link_store_event(s, "box1"));
  EXPECT_EQ(calls.load(), 0);

  store_host_engine_record(s, "box1", some_link(), "engine-a");
  size_t lines = logs.matching("store.host_engine host=box1").size();
  EXPECT_EQ(engine_link_store_event(s, "box1").value_or(""), "engine-a");
  EXPECT_EQ(logs.matching("store.host_engine host=box1").size(), lines);
  answer = "engine-b";
  EXPECT_EQ(engine_link_store_event(s, "box1").value_or(""), "engine-b");
  EXPECT_EQ(store_host_engine_get(s, "box1")->engine_id, "engine-b");
  // A replaced record is not news: only the first one was logged.
  EXPECT_EQ(logs.matching("store.host_engine host=box1").size(), lines);
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(logs.has("INFO store.host_engine host=box1 state=online"));
  // A failed handoff leaves the record; a removed record makes events no-ops.
  fail = true;
  EXPECT_FALSE(engine_link_store_event(s, "box1"));
  EXPECT_EQ(store_host_engine_get(s, "box1")->engine_id, "engine-b");
  EXPECT_TRUE(store_host_engine_forget(s, "box1"));
  int before = calls.load();
  EXPECT_FALSE(engine_link_store_event(s, "box1"));
  EXPECT_EQ(calls.load(), before);
}

TEST(StoreEvent, OneHostsHandoffsRunOneAtATimeOtherHostsDoNotWait) {
  RecordingServices svc;
  std::mutex mu;
  std::map<std::string, int> inside, most;
  std::latch b_started(1);
  svc.handoff = [&](const StoreLink&, std::string_view host) -> std::expected<std::string, std::string> {
    std::string h(host);
    {
      std::lock_guard g(mu);
      most[h] = std::max(most[h], ++inside[h]);
    }
    if (h == "a") b_started.wait();  // host a's handoffs wait until host b's runs
    else b_started.count_down();
    std::this_thread::sleep_for(20ms);
    std::lock_guard g(mu);
    --inside[h];
    return std::string("e");
  };
  StoreBackendState s(svc);
  store_host_engine_record(s, "a", some_link(), "e");
  store_host_engine_record(s, "b", some_link(), "e");
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { (void)engine_link_store_event(s, "a"); });
  std::this_thread::sleep_for(30ms);
  ts.emplace_back([&] { (void)engine_link_store_event(s, "b"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(most["a"], 1);
  EXPECT_EQ(most["b"], 1);
}

// A handoff still running when its host's link ends does not bring the
// forgotten host back; a link end without a record, or with the record to
// be kept, logs nothing.
TEST(StoreEvent, AHandoffEndingAfterItsLinkClosedLeavesTheHostForgotten) {
  RecordingServices svc;
  std::latch entered(1), release(1);
  svc.handoff = [&](const StoreLink&, std::string_view) -> std::expected<std::string, std::string> {
    entered.count_down();
    release.wait();
    return std::string("engine-newer");
  };
  StoreBackendState s(svc);
  test_support::LogCapture logs;
  store_host_engine_record(s, "box1", some_link(), "engine-a");
  std::thread running([&] { (void)engine_link_store_event(s, "box1"); });
  entered.wait();
  RemoteEndpoint ep;
  ep.host_id = "box1";
  auto host = engine_client_for_host_target(ep);
  engine_store_handoff_stop(s, *host, true);
  EXPECT_TRUE(logs.has("INFO store.host_engine host=box1 state=offline"));
  release.count_down();
  running.join();
  EXPECT_FALSE(store_host_engine_get(s, "box1"));
  engine_store_handoff_stop(s, *host, true);
  EXPECT_EQ(logs.matching("state=offline").size(), 1u);
  store_host_engine_record(s, "box1", some_link(), "engine-a");
  engine_store_handoff_stop(s, *host, false);
  EXPECT_TRUE(store_host_engine_get(s, "box1"));
  EXPECT_EQ(logs.matching("state=offline").size(), 1u);
}

}  // namespace
}  // namespace quorrin::engine_link
