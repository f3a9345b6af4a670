// The agent requests in one process, over real sockets, with the fake
// harness as the agents' CLI and short timings: spawns that wait for one
// another, a release that waits for a spawn, waits past a minute, a release
// that cannot confirm the exit, retire-when-idle with a busy agent, and the
// fan-out's lag notice.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/subreaper.h"
#include "base/testing/temp_dir.h"
#include "base/json/write.h"
#include "engine/harness/provider.h"
#include "engine/registry/activity.h"
#include "engine/protocol/handshake.h"
#include "engine/server/in_process_engine.h"
#include "engine/server/network/fanout.h"
#include "engine/server/network/listener.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/daemon/reaper.h"
#include "tests/support/ws_client.h"

namespace quorrin::server {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test_support::envelope;
using test_support::msg_field;
using test_support::msg_type;
using test_support::WsClient;

// A spawn point of the engine held shut until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// The engine with four I/O and four blocking threads and short release
// graces, able to hold a spawn at one of its points.
class Engine : public testing::InProcessEngine {
 public:
  explicit Engine(ServeTimings t = {}) : InProcessEngine({.timings = t, .io_threads = 4, .pool_threads = 4}) {
    state->child_options.release_stdin_grace = 200ms;
    state->child_options.release_sigint_grace = 200ms;
    state->child_options.release_sigkill_grace = 200ms;
    state->child_options.drain_timeout = 500ms;
  }

  std::string spawn(const std::string& agent, const std::string& script, bj::value wire = nullptr,
                    std::optional<std::string> cwd = std::nullopt) {
    bj::object m;
    m["type"] = "spawn";
    m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--script", script};
    m["cwd"] = cwd.value_or(dir.path().string());
    if (!wire.is_null()) m["wire"] = std::move(wire);
    return envelope(bj::serialize(m), agent);
  }
  // Holds spawns of `agent` at `point` until the gate opens (bounded).
  void hold(uint8_t point, std::string agent, std::shared_ptr<Gate> gate, std::chrono::seconds bound = 10s) {
    state->spawn_hook = [point, agent, gate, bound, pool = &rt.pool](uint8_t p, std::string a) -> asio::awaitable<void> {
      if (p != point || a != agent) co_return;
      // A blocking pool thread waits for the test; the spawn awaits it.
      auto wait = [gate, bound] {
        std::unique_lock lk(gate->mu);
        gate->cv.wait_for(lk, bound, [&] { return gate->open; });
        return true;
      };
      (void)co_await run_blocking(*pool, std::move(wait));
    };
  }

  test_support::LogCapture logs;
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The spawn's answer and the child's first records come in either order:
// reads until both the answer and a frame that passes `pred` were seen, and
// gives the answer.
std::optional<bj::value> read_spawned_and(WsClient& c, const std::function<bool(const bj::value&)>& pred) {
  std::optional<bj::value> spawned;
  bool seen = false;
  while (!spawned || !seen) {
    auto v = c.read_json(10s);
    if (!v) return std::nullopt;
    if (msg_type(*v) == "spawned") spawned = v;
    else if (pred(*v)) seen = true;
  }
  return spawned;
}

// A release whose exit could not be confirmed is not answered: its WARN
// line comes, and nothing for the agent before the pong of a later ping.
void expect_release_unanswered(Engine& e, WsClient& c, const std::string& agent, const std::string& pid) {
  ASSERT_TRUE(eventually([&] {
    return e.logs.has("WARN tillerd.release_unanswered agent=" + agent + " pid=" + pid + " reason=unconfirmed");
  }));
  ASSERT_TRUE(c.send_text(envelope(R"({"type":"ping"})")));
  for (;;) {
    auto v = c.read_json(10s);
    ASSERT_TRUE(v);
    if (msg_type(*v) == "pong") break;
    EXPECT_NE(msg_type(*v), "error") << bj::serialize(*v);
    EXPECT_NE(msg_type(*v), "released") << bj::serialize(*v);
  }
}

// Agent "a"'s first spawn (from c1) held at `gate`, and a second one (from
// c2) waiting for it.
void second_spawn_waiting(Engine& e, const std::shared_ptr<Gate>& gate, test_support::WsClient& c1,
                          test_support::WsClient& c2) {
  e.hold(1, "a", gate);
  ASSERT_TRUE(c1.send_text(e.spawn("a", "eof\n  exit 0\n")));
  ASSERT_TRUE(eventually([&] { return !e.state->registry->spawns_empty(); }));
  ASSERT_TRUE(c2.send_text(e.spawn("a", "eof\n  exit 0\n")));
  ASSERT_TRUE(eventually([&] { return e.logs.has("INFO tillerd.spawn_wait agent=a reason=spawnInProgress"); }));
}

TEST(AgentSpawns, ASecondSpawnWaitsForTheFirstAndReusesItsChild) {
  Engine e;
  auto gate = std::make_shared<Gate>();
  auto c1 = e.client();
  auto c2 = e.client();
  ASSERT_NO_FATAL_FAILURE(second_spawn_waiting(e, gate, *c1, *c2));
  gate->release();
  auto first = c1->read_type("spawned", 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(msg_field(*first, "reused"), "false");
  auto second = c2->read_type("spawned", 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(msg_field(*second, "reused"), "true");
  EXPECT_EQ(msg_field(*second, "pid"), msg_field(*first, "pid"));
}

// A spawn that waits for another one is given up when its connection
// closes, once, and the first spawn goes on.
TEST(AgentSpawns, AWaitingSpawnIsAbandonedWhenItsConnectionCloses) {
  Engine e;
  auto gate = std::make_shared<Gate>();
  auto c1 = e.client();
  auto c2 = e.client();
  ASSERT_NO_FATAL_FAILURE(second_spawn_waiting(e, gate, *c1, *c2));
  c2.reset();
  ASSERT_TRUE(eventually([&] { return e.logs.has("INFO tillerd.spawn_abandoned agent=a reason=connectionClosed"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.logs.matching("INFO tillerd.spawn_wait agent=a reason=spawnInProgress").size(), 1u);
  gate->release();
  auto first = c1->read_type("spawned", 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(msg_field(*first, "reused"), "false");
  EXPECT_EQ(e.logs.matching("INFO tillerd.spawn_reuse agent=a").size(), 0u);
}

// So is one that waits for a release of its agent.
TEST(AgentSpawns, ASpawnWaitingForAReleaseIsAbandonedWhenItsConnectionCloses) {
  Engine e;
  // Deaf to its closed stdin: the release takes its whole stdin grace.
  e.state->child_options.release_stdin_grace = 10s;
  auto c1 = e.client();
  auto c2 = e.client();
  ASSERT_TRUE(c1->send_text(e.spawn("x", "ignore INT\neof\n  sleep 60000\n")));
  ASSERT_TRUE(c1->read_type("spawned", 10s));
  ASSERT_TRUE(c1->send_text(envelope(R"({"type":"release"})", "x")));
  ASSERT_TRUE(eventually([&] { return e.logs.has("INFO tillerd.child_release agent=x"); }));
  ASSERT_TRUE(c2->send_text(e.spawn("x", "eof\n  exit 0\n")));
  const std::string wait = "INFO tillerd.spawn_wait agent=x reason=releaseInProgress";
  ASSERT_TRUE(eventually([&] { return e.logs.has(wait); }));
  c2->close();
  ASSERT_TRUE(eventually([&] { return e.logs.has("INFO tillerd.spawn_abandoned agent=x reason=connectionClosed"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.logs.matching(wait).size(), 1u);
}

TEST(AgentSpawns, AReleaseWaitsForTheSpawnThenReleasesItsChild) {
  Engine e;
  auto gate = std::make_shared<Gate>();
  e.hold(1, "w", gate);
  auto c1 = e.client();
  auto c2 = e.client();
  ASSERT_TRUE(c1->send_text(e.spawn("w", "eof\n  exit 0\n")));
  ASSERT_TRUE(eventually([&] { return !e.state->registry->spawns_empty(); }));
  ASSERT_TRUE(c2->send_text(envelope(R"({"type":"releaseIfIdle"})", "w")));
  auto nothing = c2->read_type("released");  // release-if-idle does not wait for a spawn
  ASSERT_TRUE(nothing);
  EXPECT_EQ(msg_field(*nothing, "hadChild"), "false");
  ASSERT_TRUE(c2->send_text(envelope(R"({"type":"release"})", "w")));
  ASSERT_TRUE(eventually([&] { return e.logs.has("INFO tillerd.release_wait agent=w reason=spawnInProgress"); }));
  gate->release();
  auto spawned = c1->read_type("spawned", 10s);
  ASSERT_TRUE(spawned);
  auto released = c2->read_type("released", 10s);
  ASSERT_TRUE(released);
  EXPECT_EQ(msg_field(*released, "hadChild"), "true");
  EXPECT_EQ(msg_field(*released, "pid"), msg_field(*spawned, "pid"));
}

// A spawn and a release that wait for another spawn of their agent wait as
// long as it takes: held past a minute, the first spawn still ends in its
// child, the release releases it and the second spawn is answered.
TEST(AgentSpawns, WaitsForAnotherSpawnLastAsLongAsItDoes) {
  Engine e;
  auto gate = std::make_shared<Gate>();
  e.hold(0, "b", gate, 120s);
  // Opened on every way out, so the engine's teardown never waits for it.
  struct Opened {
    std::shared_ptr<Gate> g;
    ~Opened() { g->release(); }
  } opened{gate};
  auto c1 = e.client();
  auto c2 = e.client();
  auto c3 = e.client();
  ASSERT_TRUE(c1->send_text(e.spawn("b", "eof\n  exit 0\n")));
  ASSERT_TRUE(eventually([&] { return !e.state->registry->spawns_empty(); }));
  ASSERT_TRUE(c2->send_text(e.spawn("b", "eof\n  exit 0\n")));
  ASSERT_TRUE(c3->send_text(envelope(R"({"type":"release"})", "b")));
  ASSERT_TRUE(eventually([&] {
    return e.logs.has("INFO tillerd.spawn_wait agent=b reason=spawnInProgress") &&
           e.logs.has("INFO tillerd.release_wait agent=b reason=spawnInProgress");
  }));
  // Nothing comes for either while the first spawn is held.
  EXPECT_FALSE(c2->read_json(61s));
  EXPECT_FALSE(c3->read_json(1s));
  gate->release();
  auto first = c1->read_type("spawned", 10s);
  ASSERT_TRUE(first);
  // The second spawn reuses that child, or, when the release came first,
  // waits for it and starts the next.
  EXPECT_TRUE(c2->read_type("spawned", 10s));
  auto released = c3->read_type("released", 10s);
  ASSERT_TRUE(released);
  EXPECT_EQ(msg_field(*released, "hadChild"), "true");
  EXPECT_EQ(msg_field(*released, "pid"), msg_field(*first, "pid"));
  EXPECT_TRUE(e.logs.matching("requestTimeout").empty());
}

TEST(AgentReleases, AnUnconfirmedReleaseIsNotAnsweredAndTheChildStaysHeld) {
  Engine e;
  // Neither a closed stdin nor SIGINT ends this child, and SIGKILL is kept
  // from it.
  e.state->child_options.signal_hook =
      std::make_shared<const child::SignalHook>([](uint32_t, int32_t sig) { return sig != SIGKILL; });
  auto c = e.client();
  ASSERT_TRUE(c->send_text(e.spawn("u", "ignore INT\neof\n  sleep 60000\n")));
  auto spawned = c->read_type("spawned", 10s);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"release"})", "u")));
  expect_release_unanswered(e, *c, "u", msg_field(*spawned, "pid"));
  ASSERT_TRUE(c->send_text(e.spawn("u", "eof\n  exit 0\n")));
  auto again = c->read_type("error", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(msg_field(*again, "code"), "spawnFailed");
  EXPECT_EQ(msg_field(*again, "message"), "the previous claude for this agent has not exited");
  EXPECT_TRUE(e.logs.has("WARN tillerd.spawn_refused agent=u reason=childUnconfirmed"));
}

TEST(AgentReleases, AChildDeafToSigintAndSigtermIsKilledAndItsGrandchildSwept) {
  test_support::Subreaper subreaper;
  Engine e;
  auto c = e.client();
  ASSERT_TRUE(c->send_text(e.spawn("d", "ignore INT\nignore TERM\nstart\n  grandchild 99\neof\n  sleep 60000\n")));
  auto spawned = c->read_type("spawned", 10s);
  ASSERT_TRUE(spawned);
  const std::string pid = msg_field(*spawned, "pid");
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] {
    kids = test_support::Subreaper::children_of(static_cast<pid_t>(std::stol(pid)));
    return kids.size() == 1;
  }));
  subreaper.reap(kids[0]);

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"release"})", "d")));
  auto released = c->read_type("released", 15s);
  ASSERT_TRUE(released);
  EXPECT_EQ(msg_field(*released, "hadChild"), "true");
  EXPECT_EQ(msg_field(*released, "pid"), pid);
  for (const char* step : {"INFO tillerd.child_release agent=d pid=%s step=stdin",
                           "WARN tillerd.child_release agent=d pid=%s step=sigint",
                           "WARN tillerd.child_release agent=d pid=%s step=sigkill"}) {
    std::string line(step);
    line.replace(line.find("%s"), 2, pid);
    EXPECT_TRUE(e.logs.has(line)) << line;
  }
  EXPECT_FALSE(e.logs.has("child_release_unconfirmed"));
  // The grandchild ignores SIGTERM as well: the sweep needs SIGKILL. It is
  // in the group the harness led, so the group is what gets the signals.
  EXPECT_TRUE(eventually([&] {
    return e.logs.has("INFO tillerd.child_tree_swept agent=d pid=" + pid + " cause=release tree=2 groups=1 pids=0 outcome=sigkill");
  })) << e.logs.lines().size();
  EXPECT_TRUE(test_support::Subreaper::wait_gone(kids[0], 5s));
}

TEST(Reaper, RetriesAFailedReleaseSweepsTheGrandchildAndReapsAHomelessChild) {
  test_support::Subreaper subreaper;
  ServeTimings t;
  t.reaper_tick = 200ms;
  t.reap_term_wait = 500ms;
  t.reap_kill_wait = 500ms;
  Engine e(t);
  // A child deaf to its closed stdin, SIGINT and SIGTERM, with a grandchild
  // that inherits that; SIGKILL is kept from it while `block` is up.
  auto block = std::make_shared<std::atomic<bool>>(true);
  e.state->child_options.signal_hook = std::make_shared<const child::SignalHook>(
      [block](uint32_t, int32_t sig) { return !(sig == SIGKILL && block->load()); });
  auto c = e.client();
  ASSERT_TRUE(c->send_text(e.spawn("r", "ignore INT\nignore TERM\nstart\n  grandchild 99\neof\n  sleep 60000\n")));
  auto spawned = c->read_type("spawned", 10s);
  ASSERT_TRUE(spawned);
  const std::string pid = msg_field(*spawned, "pid");
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] {
    kids = test_support::Subreaper::children_of(static_cast<pid_t>(std::stol(pid)));
    return kids.size() == 1;
  }));
  subreaper.reap(kids[0]);

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"release"})", "r")));
  expect_release_unanswered(e, *c, "r", pid);
  for (const char* step : {"INFO tillerd.child_release agent=r pid=%s step=stdin",
                           "WARN tillerd.child_release agent=r pid=%s step=sigint",
                           "WARN tillerd.child_release agent=r pid=%s step=sigkill",
                           "WARN tillerd.child_release_unconfirmed agent=r pid=%s"}) {
    std::string line(step);
    line.replace(line.find("%s"), 2, pid);
    EXPECT_TRUE(e.logs.has(line)) << line;
  }
  EXPECT_EQ(e.state->registry->unconfirmed_count(), 1u);

  // The reaper's next pass retries it; now SIGKILL gets through, and the
  // grandchild (deaf to SIGTERM as well) is swept after it.
  block->store(false);
  asio::co_spawn(e.state->io, reaper_start(e.state), asio::detached);
  EXPECT_TRUE(eventually([&] { return e.logs.has("WARN tillerd.child_release_retry agent=r pid=" + pid + " attempt=1"); }));
  EXPECT_TRUE(eventually([&] { return e.state->registry->unconfirmed_count() == 0; }));
  EXPECT_TRUE(eventually(
      [&] { return e.logs.has("INFO tillerd.child_tree_swept agent=r pid=" + pid + " cause=release tree=2"); }));
  EXPECT_TRUE(e.logs.has("outcome=sigkill"));
  EXPECT_TRUE(test_support::Subreaper::wait_gone(kids[0], 5s));

  // A child whose working folder goes is reaped at the next pass.
  std::filesystem::path home = e.dir.path() / "home";
  std::filesystem::create_directories(home);
  ASSERT_TRUE(c->send_text(e.spawn("h", "eof\n  sleep 60000\n", nullptr, home.string())));
  auto h = c->read_type("spawned", 10s);
  ASSERT_TRUE(h);
  const std::string hpid = msg_field(*h, "pid");
  std::filesystem::remove_all(home);
  EXPECT_TRUE(eventually([&] {
    return e.logs.has("WARN tillerd.child_reaped agent=h pid=" + hpid + " reason=cwdGone outcome=sigterm");
  }));
  EXPECT_TRUE(e.logs.has("WARN tillerd.child_reaping agent=h pid=" + hpid + " reason=cwdGone"));
  EXPECT_FALSE(e.state->registry->get_agent("h"));
}

TEST(AgentRetire, RetireWhenIdleWaitsForTheBusyAgent) {
  ServeTimings t;
  t.retire_pass = 20ms;
  Engine e(t);
  auto c = e.client();
  ASSERT_TRUE(c->send_text(e.spawn("idle", "eof\n  exit 0\n")));
  ASSERT_TRUE(c->read_type("spawned", 10s));
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"subscribe"})", "busy")));
  ASSERT_TRUE(c->read_type("turnIdle"));
  // A turn runs until the CLI is told to end it.
  ASSERT_TRUE(c->send_text(e.spawn("busy",
                                   "start\n  emit {\"type\":\"assistant\",\"message\":{\"content\":[]}}\n"
                                   "signal USR1\n  emit {\"type\":\"result\",\"subtype\":\"success\"}\n"
                                   "eof\n  exit 0\n")));
  auto busy = read_spawned_and(*c, [](const bj::value& v) { return msg_type(v) == "event"; });
  ASSERT_TRUE(busy);
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"shutdownWhenIdle"})")));
  ASSERT_TRUE(c->read_type("shuttingDown"));
  EXPECT_TRUE(e.logs.has("INFO tillerd.retire_requested live_agents=2 busy_agents=1"));
  ASSERT_TRUE(eventually([&] { return e.logs.has("INFO tillerd.retire_release agent=idle"); }));
  // New spawns are refused while it retires.
  ASSERT_TRUE(c->send_text(e.spawn("new", "eof\n  exit 0\n")));
  auto refused = c->read_type("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(msg_field(*refused, "code"), "shuttingDown");
  EXPECT_EQ(msg_field(*refused, "message"), "daemon is retiring");
  auto ready_code = e.exit_code.get_future();
  EXPECT_EQ(ready_code.wait_for(200ms), std::future_status::timeout);  // the busy one holds it
  EXPECT_FALSE(e.logs.has("INFO tillerd.retire_release agent=busy"));
  ::kill(static_cast<pid_t>(std::stol(msg_field(*busy, "pid"))), SIGUSR1);
  ASSERT_EQ(ready_code.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ready_code.get(), 0);
  EXPECT_TRUE(e.logs.has("INFO tillerd.retire_release agent=busy"));
  EXPECT_TRUE(e.logs.has("INFO tillerd.exit_deliberate reason=retire code=0"));
}

// Fills the out-queue of the engine's only connection until it stays
// full: every push has failed for 100 ms, judged right after a failed one
// (a pause of this thread after a push that went in proves nothing).
void out_queue_fill(Engine& e) {
  ConnHandle conn;
  {
    sync::MutexLock lk(e.state->conns_mu);
    conn = e.state->conns.begin()->second.handle;
  }
  const std::string pong = R"({"v":2,"msg":{"type":"pong"}})";
  bool failing = false;
  auto failing_since = std::chrono::steady_clock::now();
  for (;;) {
    OutItem filler{OutItem::Kind::text, pong};
    if (conn->out->try_push(filler)) {
      failing = false;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!failing) {
      failing = true;
      failing_since = now;
    } else if (now - failing_since >= 100ms) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// A hub-lag notice names how many events went: "<n> events dropped; ...".
uint64_t hub_lag_count(const bj::value& v) {
  std::string m = msg_field(v, "message");
  size_t sp = m.find(' ');
  if (sp == 0 || sp == std::string::npos || m.find_first_not_of("0123456789") != sp) return 0;
  return std::stoull(m.substr(0, sp));
}

// The two roads by which a subscriber loses events, each on its own: its
// out-queue full while the hub still holds everything it has not read
// (the flood stays within the hub's 2048: more, published before the
// fan-out first wakes, would make it lag in the hub as well), and its
// out-queue full while the hub overflows behind it (below).
TEST(AgentFanout, AFullQueueDropsEventsAndTellsTheSubscriberOnce) {
  Engine e;
  auto c = e.client(4096);
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"subscribe"})", "f")));
  ASSERT_TRUE(c->read_type("turnIdle"));
  ASSERT_TRUE(c->send_text(e.spawn(
      "f", "start\n  emit {\"type\":\"ready\"}\nsignal USR1\n  flood 1500 100\nsignal USR2\n  emit {\"type\":\"end\"}\neof\n  exit 0\n")));
  // Its signal rule is in place once it said it is ready.
  auto spawned = read_spawned_and(
      *c, [](const bj::value& v) { return msg_field(v, "payload").find("\"ready\"") != std::string::npos; });
  ASSERT_TRUE(spawned);
  // The client reads nothing for now: the socket, then the 1024 frames of
  // the out-queue fill, until the queue stays full.
  out_queue_fill(e);
  ::kill(static_cast<pid_t>(std::stol(msg_field(*spawned, "pid"))), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return e.logs.has("WARN tillerd.out_queue_dropped agent=f"); }));
  // Reading again frees the queue; the notice comes after what was queued.
  auto lagged = c->read_until([](const bj::value& v) { return msg_field(v, "code") == "lagged"; }, 30s);
  ASSERT_TRUE(lagged);
  EXPECT_EQ(msg_field(*lagged, "message"), "events dropped; rehydrate");
  EXPECT_EQ(lagged->at("agentId").as_string(), "f");
  auto turn = c->read_json();  // the state again: the turn state ends it
  ASSERT_TRUE(turn);
  EXPECT_EQ(msg_type(*turn), "turnIdle");
  // Once the client has caught up (the rest of the flood may be dropped as
  // well, as long as the queue stays full), delivery goes on as before; the
  // hub never lost anything for it.
  while (auto v = c->read_json(500ms)) EXPECT_EQ(hub_lag_count(*v), 0u) << bj::serialize(*v);
  ::kill(static_cast<pid_t>(std::stol(msg_field(*spawned, "pid"))), SIGUSR2);
  EXPECT_TRUE(c->read_until([](const bj::value& v) { return msg_field(v, "payload").find("\"end\"") != std::string::npos; }, 10s));
  EXPECT_FALSE(e.logs.has("tillerd.subscriber_lagged"));
}

// The out-queue full, and the fan-out held on the notice of its first drop
// while the flood, past the hub's room, overflows behind it: the hub's loss
// is told with its count, then the state again, and delivery goes on.
TEST(AgentFanout, ASubscriberLaggingInTheHubWhileItsQueueIsFullIsToldHowManyWent) {
  constexpr uint64_t kFirst = 100;  // well within the hub's room
  constexpr uint64_t kFlood = 4000;
  Engine e;
  auto c = e.client(4096);
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"subscribe"})", "g")));
  ASSERT_TRUE(c->read_type("turnIdle"));
  ASSERT_TRUE(c->send_text(e.spawn("g", "start\n  emit {\"type\":\"ready\"}\nsignal USR1\n  flood " +
                                            std::to_string(kFirst) + " 100\nsignal USR2\n  flood " +
                                            std::to_string(kFlood) +
                                            " 100\n  emit {\"type\":\"end\"}\neof\n  exit 0\n")));
  auto spawned = read_spawned_and(
      *c, [](const bj::value& v) { return msg_field(v, "payload").find("\"ready\"") != std::string::npos; });
  ASSERT_TRUE(spawned);
  const auto pid = static_cast<pid_t>(std::stol(msg_field(*spawned, "pid")));
  out_queue_fill(e);
  // A second subscriber, on its own connection, shows when the whole flood
  // is in the hub.
  auto d = e.client();
  ASSERT_TRUE(d->send_text(envelope(R"({"type":"subscribe"})", "g")));
  ASSERT_TRUE(d->read_type("turnIdle"));
  // The fan-out reaches its first drop on a few events, however late its
  // task runs (a flood past the hub's room before it first woke would make
  // it lag in the hub first); only then does the flood overflow behind it.
  ::kill(pid, SIGUSR1);
  ASSERT_TRUE(eventually([&] { return e.logs.has("WARN tillerd.out_queue_dropped agent=g"); }));
  ::kill(pid, SIGUSR2);
  ASSERT_TRUE(d->read_until([](const bj::value& v) { return msg_field(v, "payload").find("\"end\"") != std::string::npos; }, 30s));
  // Reading again: the drop's notice and the state, then the hub's loss.
  auto first = c->read_until([](const bj::value& v) { return msg_field(v, "code") == "lagged"; }, 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(msg_field(*first, "message"), "events dropped; rehydrate");
  auto second = c->read_until([](const bj::value& v) { return msg_field(v, "code") == "lagged"; }, 30s);
  ASSERT_TRUE(second);
  // All but the hub's room and the batch of 64 the fan-out took before its
  // first drop.
  EXPECT_GE(hub_lag_count(*second), kFirst + kFlood - registry::AgentHub::kSlots - 64) << bj::serialize(*second);
  EXPECT_TRUE(e.logs.has("WARN tillerd.subscriber_lagged agent=g dropped="));
  EXPECT_TRUE(c->read_until([](const bj::value& v) { return msg_field(v, "payload").find("\"end\"") != std::string::npos; }, 10s));
}

// A harness adapter of a few lines on the seam: it says hello first, writes
// a user message as {"say":…} and routes every record to the agent's hub,
// with a turn running from the message to the record that says "done".
struct SayAdapter : child::Harness {
  explicit SayAdapter(child::Publish p) : publish(std::move(p)) {}
  child::Publish publish;

  struct Route : child::StdoutHandler {
    child::Publish publish;
    child::SharedCell<std::optional<uint64_t>> turn;
    void on_record(const child::StdoutContext&, json::Sourced r) override {
      if (r.value().as_object().contains("done")) turn->set(std::nullopt);
      publish(protocol::server::Event{protocol::make_payload(std::move(r))});
    }
  };
  std::unique_ptr<child::StdoutHandler> stdout_handler(const child::AgentChild& c) override {
    auto h = std::make_unique<Route>();
    h->publish = publish;
    h->turn = c.turn_clock;
    return h;
  }
  std::vector<std::string> first_requests(const child::AgentChild&) const override { return {R"({"hello":true})"}; }
  child::RequestResult request(const child::AgentChild& c, const protocol::ClientMsg& m,
                               const std::string& label) override {
    auto* u = std::get_if<protocol::client::UserMessage>(&m);
    if (!u) return child::Harness::request(c, m, label);
    c.turn_clock->set(uint64_t{1});
    if (auto r = child::child_stdin_send_line(*c.stdin_queue, json::to_text(bj::object{{"say", u->content}})); !r)
      return std::unexpected(child::RequestRefusal{std::string(r.error().code()), r.error().text()});
    return std::optional<protocol::ServerMsg>{};
  }
};

TEST(HarnessSeam, ATestAdapterRunsATurnThroughTheEngine) {
  struct Plain final : harness::Provider {
    child::WireKind kind() const override { return child::WireKind::museMsp; }
    std::shared_ptr<child::Harness> make(const child::HarnessSetup& s) const override {
      return std::make_shared<SayAdapter>(s.publish);
    }
  };
  struct Restore {
    std::shared_ptr<const harness::Provider> previous;
    ~Restore() {
      if (previous) harness::provider_register(std::move(previous));
    }
  } restore{harness::provider_register(std::make_shared<Plain>())};

  Engine e;
  auto c = e.client();
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"subscribe"})", "say")));
  ASSERT_TRUE(c->read_type("turnIdle"));
  bj::value wire = bj::parse(R"({"kind":"museMsp","modelId":"m","reasoningEffort":"e","approvalMode":"a",
                                 "vuvudazidRoot":"/r","houseRules":"h"})");
  ASSERT_TRUE(c->send_text(e.spawn("say",
                                   "on json hello=true\n  emit {\"ready\":true}\n"
                                   "on json say=*\n  emit {\"heard\":${say},\"done\":true}\n",
                                   std::move(wire))));
  auto has = [](std::string_view needle) {
    return [needle](const bj::value& v) { return msg_field(v, "payload").find(needle) != std::string::npos; };
  };
  auto spawned = read_spawned_and(*c, has("\"ready\""));
  ASSERT_TRUE(spawned) << "the adapter's first request was written and its answer routed";
  registry::AgentRef a = e.state->registry->get_live_agent("say");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->child->wire, child::WireKind::museMsp);

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"userMessage","content":"hi"})", "say")));
  auto heard = c->read_until(has("\"heard\":\"hi\""), 10s);
  ASSERT_TRUE(heard) << "the adapter wrote the message and routed the answer";
  EXPECT_TRUE(eventually([&] { return !registry::agent_busy(*a->child); })) << "the turn ended";

  // A request the adapter does not serve is refused with its answer.
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"setModel","model":"x"})", "say")));
  auto refused = c->read_type("error", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(msg_field(*refused, "code"), "noChild");
  EXPECT_EQ(msg_field(*refused, "message"), "this engine has no adapter for a museMsp child");
}

// A provider of a few lines: its adapter (the one above, with a session)
// runs a turn through the engine, it finds no session to resume, and it
// hydrates with its own records.
struct SayProvider final : harness::Provider {
  std::shared_ptr<std::atomic<int>> resume_asks = std::make_shared<std::atomic<int>>(0);
  child::WireKind kind() const override { return child::WireKind::museMsp; }
  std::shared_ptr<child::Harness> make(const child::HarnessSetup& s) const override {
    struct WithSession : SayAdapter {
      using SayAdapter::SayAdapter;
      void attach(const child::AgentChild& c) override { c.session_id->set(std::string("said-1")); }
    };
    return std::make_shared<WithSession>(s.publish);
  }
  std::optional<bool> session_exists(const child::EnvMap&, const std::string&, const std::string& id) const override {
    ++*resume_asks;
    return id != "said-1";
  }
  asio::awaitable<harness::Hydration> hydrate(harness::HydrateAsk ask) const override {
    protocol::server::Hydrated h;
    h.session_id = ask.session_id;
    h.records.items = std::vector<bj::value>{bj::object{{"said", ask.agent_id}}};
    co_return harness::Hydration{std::move(h), harness::Hydration::Send::framed, {}};
  }
};

TEST(HarnessSeam, AProviderMakesResumesAndHydrates) {
  auto provider = std::make_shared<SayProvider>();
  struct Restore {
    std::shared_ptr<const harness::Provider> previous;
    ~Restore() {
      if (previous) harness::provider_register(std::move(previous));
    }
  } restore{harness::provider_register(provider)};

  Engine e;
  auto c = e.client();
  const std::string script = "on json hello=true\n  emit {\"ready\":true}\n"
                             "on json say=*\n  emit {\"heard\":${say},\"done\":true}\n";
  bj::value wire = bj::parse(R"({"kind":"museMsp","modelId":"m","reasoningEffort":"e","approvalMode":"a",
                                 "vuvudazidRoot":"/r","houseRules":"h"})");
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"subscribe"})", "say2")));
  ASSERT_TRUE(c->read_type("turnIdle"));
  ASSERT_TRUE(c->send_text(e.spawn("say2", script, wire)));
  ASSERT_TRUE(c->read_type("spawned", 10s));
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"userMessage","content":"hi"})", "say2")));
  ASSERT_TRUE(c->read_until([](const bj::value& v) { return msg_field(v, "payload").find("\"heard\":\"hi\"") != std::string::npos; }, 10s));

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"hydrate","cwd":"/","attributedOnly":false})", "say2")));
  auto h = c->read_type("hydrated", 10s);
  ASSERT_TRUE(h);
  EXPECT_EQ(bj::serialize(h->at("msg").at("records")), R"([{"said":"say2"}])");
  EXPECT_EQ(msg_field(*h, "sessionId"), "said-1");
  EXPECT_FALSE(msg_field(*h, "corr").empty());

  // Released and spawned again: the provider says its session is gone, so
  // the new child starts afresh.
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"release"})", "say2")));
  ASSERT_TRUE(c->read_type("released", 10s));
  EXPECT_EQ(*provider->resume_asks, 0);
  ASSERT_TRUE(c->send_text(e.spawn("say2", script, wire)));
  ASSERT_TRUE(c->read_type("spawned", 10s));
  EXPECT_EQ(*provider->resume_asks, 1);
}

}  // namespace
}  // namespace quorrin::server
