// The engine link's store hand-off and launch bookkeeping against the real
// tillerd: a host's link hands its store to the engine that serves it,
// follows the store's changes through a subscription, and notices an engine
// replaced on the same socket; a host engine without a store is reported;
// the launch mode of a spawned fake harness comes from the engine's answer
// and a refused spawn leaves nothing pending.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/store_sub.h"
#include "plugin/engine_link/test_services.h"
#include "tests/e2e/link_e2e_support.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"

namespace quorrin::engine_link {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kToken = "store-e2e-token-3";

// One engine in `dir`, on a unix socket (as a host's engine is reached) or
// a loopback port. An engine directory named as the release layout names
// it ("engines/dev-1") gives the engine an identity and a store.
using Engine = EngineE2e;
EngineBuilder link_engine(const fs::path& dir, std::optional<std::string> socket, bool with_store) {
  return EngineBuilder(kToken)
      .root(dir)
      .engine_dir(with_store ? fs::path("engines") / "dev-1" : fs::path("engine"))
      .socket(socket ? std::optional<fs::path>(*socket) : std::nullopt);
}

ConnectorTimings quick() { return testing::quick_timings(); }

// The connector of one client on its own thread; the store tasks are ended
// before the services they call go away.
struct Running {
  RecordingServices& svc;
  ClientRef client;
  std::thread thread;
  Running(RecordingServices& s, ClientRef c) : svc(s), client(std::move(c)) {
    thread = std::thread([this] { engine_connector_run(svc, client, quick()); });
  }
  ~Running() {
    engine_link_shutdown(*client);
    thread.join();
    if (svc.store_state) store_tasks_stop_all(*svc.store_state);
  }
};

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (f()) return true;
  }
  return f();
}

// A host link whose engine is reached on a unix socket, as the relay would.
struct HostSetup {
  RemoteEndpoint host;
  explicit HostSetup(RecordingServices& svc, const std::string& socket) {
    host.host_id = "box1";
    host.local_socket = socket;
    svc.remote_site = [ep = host]() -> std::expected<EngineSite, CycleFailure> { return EngineSite{ep, kToken}; };
    svc.relay = [](const RemoteEndpoint& ep) { return unix_connect(ep.local_socket); };
    svc.store_state = std::make_shared<StoreBackendState>(svc);
    svc.store_state->timings.retry_first = 50ms;
  }
};

// A store change made by another connection, as another app would make it.
void store_apply(const RemoteEndpoint& host, const std::string& request_id) {
  ConnectContext ctx;
  ctx.relay = [](const RemoteEndpoint& ep) { return unix_connect(ep.local_socket); };
  auto ws = engine_link_connect_blocking(host, kToken, ctx, 100ms);
  ASSERT_TRUE(ws) << ws.error().chain();
  ASSERT_FALSE(engine_link_send_frame(**ws, engine_link_hello({})));
  ASSERT_FALSE((*ws)->send_text(R"({"v":2,"msg":{"type":"storeApply","requestId":")" + request_id +
                                R"(","ops":[{"op":"catalogSet","kind":"projects","id":"p1","field":"name","value":"One"}]}})"));
  std::string seen;
  bool applied = eventually([&] {
    auto f = (*ws)->read();
    if (f && *f) seen += (*f)->data + "\n";
    return f && *f && (*f)->data.find("\"storeApplied\"") != std::string::npos;
  }, 10s);
  ASSERT_TRUE(applied) << seen;
  (void)(*ws)->close();
}

TEST(EngineLinkStoreE2E, AHostLinkHandsOffFollowsTheStoreAndNoticesAReplacedEngine) {
  TempDir base("quorrin-store-e2e");
  std::string socket = (base / "tillerd.sock").string();
  auto a = std::make_unique<Engine>(link_engine(base / "a", socket, true));
  RecordingServices svc;
  HostSetup setup(svc, socket);
  test_support::LogCapture logs;
  auto c = engine_client_for_host_target(setup.host);
  Running run(svc, c);
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << a->output();

  // The first handoff records the engine whose store serves the host.
  auto& state = *svc.store_state;
  ASSERT_TRUE(eventually([&] { return store_host_engine_get(state, "box1").has_value(); })) << a->output();
  std::string first = store_host_engine_get(state, "box1")->engine_id;
  EXPECT_EQ(std::optional<std::string>(first), c->engine_id.copy());
  EXPECT_EQ(logs.matching("INFO store.host_engine host=box1").size(), 1u);

  // A change to the store reaches the subscription, whose callback runs the
  // handoff again; the same engine is not recorded again.
  ASSERT_TRUE(eventually([&] { return logs.matching("INFO store.handoff host=box1").size() >= 2; }))
      << "the subscription's catalog read runs a handoff";
  size_t handoffs = logs.matching("INFO store.handoff host=box1").size();
  store_apply(setup.host, "apply-1");
  EXPECT_TRUE(eventually([&] { return logs.matching("INFO store.handoff host=box1").size() > handoffs; }));
  EXPECT_EQ(logs.matching("INFO store.host_engine host=box1").size(), 1u);

  // The engine dies: its link's end stops the task and forgets the host.
  a->kill();
  a.reset();
  EXPECT_TRUE(eventually([&] { return logs.has("INFO store.host_engine host=box1 state=offline"); }));
  // Another engine on the same socket: the link comes back, its handoff
  // records the new engine.
  Engine b(link_engine(base / "b", socket, true));
  ASSERT_TRUE(eventually([&] {
    auto rec = store_host_engine_get(state, "box1");
    return rec && rec->engine_id != first;
  })) << b.output();
  std::string second = store_host_engine_get(state, "box1")->engine_id;
  EXPECT_EQ(std::optional<std::string>(second), c->engine_id.copy());
  EXPECT_EQ(logs.matching("INFO store.host_engine host=box1 state=online").size(), 2u);
  EXPECT_EQ(logs.matching("INFO store.host_engine host=box1 state=offline").size(), 1u);
  // The old link's subscription ended with its link: only one task is left.
  EXPECT_EQ(state.tasks.with([](const auto& m) { return m.size(); }), 1u);
}

// Until the app has decided where the vuvudazid lives, a host's link hands
// nothing off; the decision lets its handoff run.
TEST(EngineLinkStoreE2E, AHostsFirstHandoffWaitsForTheStoreDecision) {
  TempDir base("quorrin-store-e2e");
  std::string socket = (base / "tillerd.sock").string();
  Engine e(link_engine(base / "a", socket, true));
  RecordingServices svc;
  svc.decided = false;
  HostSetup setup(svc, socket);
  svc.store_state->timings.read_timeout = 60s;
  test_support::LogCapture logs;
  auto c = engine_client_for_host_target(setup.host);
  Running run(svc, c);
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logs.has("store.handoff host=box1"));
  EXPECT_FALSE(store_host_engine_get(*svc.store_state, "box1"));
  svc.decided = true;
  EXPECT_TRUE(eventually([&] { return store_host_engine_get(*svc.store_state, "box1").has_value(); })) << e.output();
  ASSERT_TRUE(eventually([&] { return logs.matching("INFO store.handoff host=box1").size() >= 2; }))
      << "the subscription is reading";

  // The link's end wakes the subscription out of its read (whose own limit
  // is a minute here) and forgets the host.
  engine_store_handoff_stop(*svc.store_state, *c, true);
  EXPECT_TRUE(logs.has("INFO store.host_engine host=box1 state=offline"));
  auto joined = std::async(std::launch::async, [&] { store_tasks_stop_all(*svc.store_state); });
  EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
}

TEST(EngineLinkStoreE2E, AHostEngineWithoutAStoreIsReported) {
  TempDir base("quorrin-store-e2e");
  std::string socket = (base / "tillerd.sock").string();
  Engine e(link_engine(base / "a", socket, false));
  RecordingServices svc;
  HostSetup setup(svc, socket);
  test_support::LogCapture logs;
  auto c = engine_client_for_host_target(setup.host);
  Running run(svc, c);
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e.output();
  EXPECT_TRUE(eventually([&] {
    return logs.has("INFO store.handoff host=box1 threads=0 outcome=failed reason=hostWithoutStore");
  }));
  EXPECT_FALSE(store_host_engine_get(*svc.store_state, "box1"));
  // Asked anyway, such an engine refuses the store request; a wrong token
  // does not get past the upgrade.
  StoreLink link{setup.host, kToken, {}};
  link.ctx.relay = [](const RemoteEndpoint& ep) { return unix_connect(ep.local_socket); };
  auto no_store = store_engine_id(link, 5s);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error(), "badEnvelope");
  link.token = "not-the-token";
  auto refused = store_engine_id(link, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("tillerd handshake", 0), 0u) << refused.error();
}

constexpr std::string_view kIdle = R"(
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
eof
  exit 0
)";

TEST(EngineLinkStoreE2E, TheLaunchModeComesFromTheEnginesAnswer) {
  TempDir base("quorrin-launch-e2e");
  Engine e(link_engine(base.path(), std::nullopt, false));
  RecordingServices svc;
  svc.local_site = [&]() -> std::expected<EngineSite, CycleFailure> {
    return EngineSite{LocalEndpoint{e.port()}, kToken};
  };
  auto c = engine_client_new();
  Running run(svc, c);
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e.output();

  // Asked for bypass, launched without it: the engine's word holds. The
  // question waits for the answer while the spawn is on its way.
  ASSERT_FALSE(engine_link_spawn_send(*c, "plain", fake_spawn(e, kIdle), true));
  EXPECT_EQ(engine_link_launch_mode(*c, "plain"), LaunchMode::Normal) << e.output();
  ASSERT_FALSE(engine_link_spawn_send(*c, "skip", fake_spawn(e, kIdle, {"--dangerously-skip-permissions"}), false));
  EXPECT_EQ(engine_link_launch_mode(*c, "skip"), LaunchMode::Bypass) << e.output();

  // A spawn the engine cannot start is refused; nothing stays pending and
  // the agent is not served.
  auto bad = fake_spawn(e, kIdle);
  bad.cwd = (base / "no-such-folder").string();
  ASSERT_FALSE(engine_link_spawn_send(*c, "refused", bad, true));
  EXPECT_TRUE(eventually([&] { return !engine_link_pending_launch(*c, "refused"); }, 10s));
  EXPECT_EQ(engine_link_launch_mode(*c, "refused"), LaunchMode::NotServed);

  // A release forgets the mode with the child.
  EXPECT_EQ(engine_link_agent_release(*c, "plain", 10s), ReleaseOutcome::Released);
  EXPECT_EQ(engine_link_launch_mode(*c, "plain"), LaunchMode::NotServed);
}

}  // namespace
}  // namespace quorrin::engine_link
