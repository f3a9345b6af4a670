// The engine link's store hand-off and launch bookkeeping against the real
// tillerd: a host's link hands its store to the engine that serves it,
// follows the store's changes through a subscription, and notices an engine
// replaced on the same socket; a host engine without a store is reported;
// the launch mode of a spawned fake harness comes from the engine's answer
// and a refused spawn leaves nothing pending.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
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
  // Asked twice: it was told "not yet" and waited to ask again.
  ASSERT_TRUE(eventually([&] { return svc.decided_asks.load() >= 2; })) << "the handoff never waited for the decision";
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

// Decided for the file, a host's ready link hands nothing off and follows
// nothing: its task ends by itself, without a line.
TEST(EngineLinkStoreE2E, WithTheVuvudazidInTheFileAHostsLinkHandsNothingOff) {
  TempDir base("quorrin-store-e2e");
  std::string socket = (base / "tillerd.sock").string();
  Engine e(link_engine(base / "a", socket, true));
  RecordingServices svc;
  svc.decided = false;
  svc.in_file = true;
  HostSetup setup(svc, socket);
  test_support::LogCapture logs;
  auto c = engine_client_for_host_target(setup.host);
  Running run(svc, c);
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e.output();
  svc.decided = true;
  ASSERT_EQ(svc.wait_note("store_where"), "store_where file");
  // Joined without being asked to stop: it ends on its own.
  auto task = svc.store_state->tasks.with([](auto& m) { return m.at("box1"); });
  std::thread handoff;
  {
    std::lock_guard g(task->threads_mu);
    handoff = std::move(task->handoff_thread);
  }
  ASSERT_TRUE(handoff.joinable());
  auto joined = std::async(std::launch::async, [&] { handoff.join(); });
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(task->ended());
  EXPECT_FALSE(store_host_engine_get(*svc.store_state, "box1"));
  EXPECT_TRUE(logs.matching("store.handoff").empty()) << ::testing::PrintToString(logs.lines());
  std::lock_guard g(task->threads_mu);
  EXPECT_FALSE(task->subscribe_thread.joinable()) << "no subscription";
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

// A handoff that fails records nothing and starts no subscription.
TEST(EngineLinkStoreE2E, AFailedHandoffStartsNoSubscription) {
  TempDir base("quorrin-store-e2e");
  std::string socket = (base / "tillerd.sock").string();
  Engine e(link_engine(base / "a", socket, true));
  RecordingServices svc;
  HostSetup setup(svc, socket);
  std::atomic<int> handoffs{0};
  svc.handoff = [&](const StoreLink&, std::string_view) -> std::expected<std::string, std::string> {
    ++handoffs;
    return std::unexpected(std::string("storeTimeout"));
  };
  auto c = engine_client_for_host_target(setup.host);
  Running run(svc, c);
  ASSERT_EQ(svc.wait_note("status ready"), "status ready") << e.output();
  ASSERT_TRUE(eventually([&] { return handoffs.load() == 1; }));
  auto task = svc.store_state->tasks.with([](auto& m) { return m["box1"]; });
  ASSERT_TRUE(task);
  // The handoff thread ends without a subscription thread.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(task->threads_mu);
    return task->handoff_thread.joinable();
  }));
  // Once it has ended, whatever it started is there to see.
  std::thread handoff_thread;
  {
    std::lock_guard g(task->threads_mu);
    handoff_thread = std::move(task->handoff_thread);
  }
  handoff_thread.join();
  {
    std::lock_guard g(task->threads_mu);
    EXPECT_FALSE(task->subscribe_thread.joinable());
  }
  EXPECT_FALSE(store_host_engine_get(*svc.store_state, "box1"));
  EXPECT_EQ(handoffs.load(), 1);
}

// An engine that answers the catalog and then closes: each loss says
// "close", the catalog of each attempt reaches the sink, and the pauses
// keep growing although every attempt had caught up.
TEST(EngineLinkStoreE2E, ASubscriptionClosedByItsEngineBacksOffWithoutShortening) {
  TempDir base("quorrin-store-e2e");
  const std::string path = (base / "fake.sock").string();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  std::mutex mu;
  std::vector<Clock::time_point> accepted;
  std::atomic<bool> done{false};
  std::thread fake([&] {
    while (!done) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard g(mu);
        accepted.push_back(Clock::now());
      }
      std::string in;
      char buf[4096];
      auto more = [&] {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
      };
      while (in.find("\r\n\r\n") == std::string::npos && more()) {
      }
      const std::string key_head = "Sec-WebSocket-Key: ";
      size_t k = in.find(key_head);
      if (k == std::string::npos) {
        ::close(fd);
        continue;
      }
      std::string key = in.substr(k + key_head.size(), in.find("\r\n", k) - k - key_head.size());
      in.erase(0, in.find("\r\n\r\n") + 4);
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + detail::ws_accept_of(key) + "\r\n\r\n";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      // The client's frames are masked: unmask until the catalog request.
      std::string text, request_id;
      while (request_id.empty()) {
        while (in.size() >= 6) {
          auto* p = reinterpret_cast<const uint8_t*>(in.data());
          size_t len = p[1] & 0x7F, hl = 2;
          if (len == 126) {
            len = (size_t(p[2]) << 8) | p[3];
            hl = 4;
          }
          if (in.size() < hl + 4 + len) break;
          std::string pl = in.substr(hl + 4, len);
          for (size_t i = 0; i < len; ++i) pl[i] = static_cast<char>(pl[i] ^ in[hl + i % 4]);
          in.erase(0, hl + 4 + len);
          const std::string_view named = R"("requestId":")";
          if (size_t r = pl.find(named); pl.find("storeSnapshot") != std::string::npos && r != std::string::npos) {
            size_t from = r + named.size();
            request_id = pl.substr(from, pl.find('"', from) - from);
          }
        }
        if (request_id.empty() && !more()) break;
      }
      std::string body = R"({"v":2,"msg":{"type":"storeState","requestId":")" + request_id +
                         R"(","revision":4,"store":{"engineId":"0123abcd-0123-4567-89ab-0123456789ab"}}})";
      std::string out(1, '\x81');
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(body.size() >> 8));
      out.push_back(static_cast<char>(body.size() & 0xFF));
      out += body;
      out += std::string("\x88\x00", 2);
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      while (more()) {
      }
      ::close(fd);
    }
  });
  RemoteEndpoint host;
  host.host_id = "box1";
  host.local_socket = path;
  StoreLink link{host, kToken, {}};
  link.ctx.relay = [](const RemoteEndpoint& ep) { return unix_connect(ep.local_socket); };
  // The task runs while its client holds a connection.
  auto client = engine_client_for_host_target(host);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  client->connection.set(std::make_shared<EngineConnection>("box1", std::make_shared<EngineConnIo>(), sv[0]));
  StoreTask task;
  task.client = client;
  StoreTimings t;
  t.retry_first = 50ms;
  t.retry_max = 400ms;
  t.retry_step = 5ms;
  t.read_timeout = 200ms;
  t.answer_wait = 5s;
  test_support::LogCapture logs;
  std::atomic<int> events{0};
  std::thread sub([&] { engine_store_subscribe_task(link, task, t, [&] { ++events; }); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return accepted.size() >= 6;
  }, 20s));
  task.end();
  sub.join();
  done = true;
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  fake.join();
  ::close(sv[1]);
  std::vector<Clock::time_point> at;
  {
    std::lock_guard g(mu);
    at = accepted;
  }
  EXPECT_GE(logs.matching("WARN store.subscribe outcome=lost reason=close").size(), 5u)
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.matching("reason=readFailed").empty()) << ::testing::PrintToString(logs.lines());
  EXPECT_GE(events.load(), 5);
  // Pauses of 50, 100, 200, 400 and 400 ms between the attempts.
  const std::chrono::milliseconds least[] = {50ms, 100ms, 200ms, 400ms, 400ms};
  for (size_t i = 0; i + 1 < at.size() && i < 5; ++i)
    EXPECT_GE(at[i + 1] - at[i], least[i]) << "pause " << i;
  EXPECT_LT(at[4] - at[3], 2s);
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
