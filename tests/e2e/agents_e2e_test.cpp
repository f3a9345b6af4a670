// Agents over the real tillerd, with the fake harness as the agents' CLI:
// spawn and reuse, subscriptions with replay, fan-out to several
// connections (in order, under load, past a connection that stopped
// reading), release and release-if-idle, the spawn limits, retirement and
// the status document.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "engine/fleet/proctree.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;

const std::string kToken = "agents-e2e-token-42";

std::string payload_type(const bj::value& env) {
  const bj::object* p = payload_of(env);
  if (!p || !p->contains("type")) return "";
  return std::string(p->at("type").as_string());
}

bool process_gone(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A zombie still answers signal 0; the engine reaps its children.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line.find(") Z ") != std::string::npos;
}

bool wait_gone(int64_t pid, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A client of the engine whose spawn reads keep what they pass over (other
// agents' frames) for the reads after them. Otherwise reads behave as the
// WebSocket client's: a read until something passes over what comes before
// it.
class Client {
 public:
  explicit Client(std::unique_ptr<WsClient> ws) : ws_(std::move(ws)) {}
  bool send_text(std::string_view text) { return ws_->send_text(text); }
  bool wait_ended(std::chrono::milliseconds limit) { return ws_->wait_ended(limit); }
  std::optional<bj::value> read_json(std::chrono::milliseconds limit = 5s) {
    if (!backlog_.empty()) {
      bj::value v = std::move(backlog_.front());
      backlog_.pop_front();
      return v;
    }
    return ws_->read_json(limit);
  }
  std::optional<bj::value> read_until(const std::function<bool(const bj::value&)>& pred,
                                      std::chrono::milliseconds limit = 5s) {
    while (!backlog_.empty()) {
      bj::value v = std::move(backlog_.front());
      backlog_.pop_front();
      if (pred(v)) return v;
    }
    return ws_->read_until(pred, limit);
  }
  std::optional<bj::value> read_type(std::string_view type, std::chrono::milliseconds limit = 5s) {
    return read_until([type](const bj::value& v) { return msg_type(v) == type; }, limit);
  }
  // Reads until `pred`; what it passes over stays for the next reads.
  std::optional<bj::value> read_keeping(const std::function<bool(const bj::value&)>& pred,
                                        std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto v = ws_->read_json(left);
      if (!v) return std::nullopt;
      if (pred(*v)) return v;
      backlog_.push_back(std::move(*v));
    }
  }

 private:
  std::unique_ptr<WsClient> ws_;
  std::deque<bj::value> backlog_;
};

// One engine in a fresh folder, and the scenarios its agents run.
using Engine = EngineE2e;
EngineBuilder engine(std::map<std::string, std::string> env = {}) {
  return EngineBuilder(kToken).prefix("quorrin-agents-e2e").env(std::move(env)).client({.label = "e2e", .timeout = 10s});
}

std::unique_ptr<Client> client(Engine& e, std::string run_id = {}, std::optional<int> receive_buffer = std::nullopt) {
  Engine::ClientOptions c{.label = "e2e", .run_id = run_id, .receive_buffer = receive_buffer, .timeout = 10s};
  return std::make_unique<Client>(e.connect(std::move(c)));
}

// The spawn envelope of an agent whose CLI plays `scenario`, with `more`
// members beside the spawn's own.
std::string spawn(Engine& e, const std::string& agent, std::string_view scenario, const bj::object& more = {}) {
  bj::object m = more;
  m["type"] = "spawn";
  m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--scenario", e.scenario_file(scenario, agent).string()};
  m["cwd"] = e.work().string();
  return envelope(bj::serialize(m), agent);
}

bj::object ready_of(Engine& e) {
  auto r = http_get(e.ep(), "/ready");
  if (!r) throw std::runtime_error("ready: " + r.error());
  return bj::parse(r->body).as_object();
}

// Spawns and answers the pid; fails the test otherwise.
int64_t spawn_ok(Engine& e, Client& c, const std::string& agent, std::string_view scenario, bool reused = false,
                 const bj::object& more = {}) {
  EXPECT_TRUE(c.send_text(spawn(e, agent, scenario, more)));
  auto r = c.read_keeping([](const bj::value& v) { return msg_type(v) == "spawned" || msg_type(v) == "error"; }, 10s);
  if (!r || msg_type(*r) != "spawned") {
    ADD_FAILURE() << (r ? bj::serialize(*r) : std::string("no answer")) << "\n" << e.out();
    return -1;
  }
  EXPECT_EQ(r->at("agentId").as_string(), agent);
  EXPECT_EQ(r->at("msg").at("reused").as_bool(), reused);
  return r->at("msg").at("pid").to_number<int64_t>();
}

constexpr std::string_view kQuiet = "eof\n  exit 0\n";

// Follows the agent from now on; true once the subscription answered.
bool follow(Client& c, const std::string& agent) {
  return c.send_text(envelope(R"({"type":"subscribe"})", agent)) && c.read_type("turnIdle").has_value();
}

TEST(AgentSpawn, GivesThePidReusesTheChildAndKeepsTheTokenFromIt) {
  Engine e(engine());
  auto a = client(e, "run-aaaaaaaa-1");
  // Following the agent before its spawn: nothing of the child is missed.
  ASSERT_TRUE(follow(*a, "agent-1"));
  int64_t pid = spawn_ok(e, *a, "agent-1",
                         "start\n  emit {\"type\":\"env\",\"token\":${@env:QUORRIN_TILLERD_TOKEN},\"home\":${@env:HOME}}\n"
                         "eof\n  exit 0\n");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_gone(pid));
  // The engine's spawn returns once the child's exec has begun, before the
  // kernel has set up its arguments: /proc shows an empty command line until
  // it has.
  std::string argv0;
  auto until = std::chrono::steady_clock::now() + 5s;
  do {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    argv0.clear();
    std::getline(cmdline, argv0, '\0');
    if (!argv0.empty()) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(argv0, QUORRIN_FAKE_HARNESS);

  // A second spawn of the same agent, from another connection, reuses it.
  auto b = client(e);
  EXPECT_EQ(spawn_ok(e, *b, "agent-1", kQuiet, true), pid);
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.spawn_reuse agent=agent-1 pid=" + std::to_string(pid)));

  // The child's first record, and the engine's token is not in it.
  auto env_rec = a->read_until([](const bj::value& v) { return payload_type(v) == "env"; });
  ASSERT_TRUE(env_rec) << e.out();
  EXPECT_TRUE(payload_of(*env_rec)->at("token").is_null());
  EXPECT_FALSE(payload_of(*env_rec)->at("home").is_null());

  // A spawn without an agent id is refused before anything else.
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"spawn","argv":["x"],"cwd":"/"})")));
  auto refused = a->read_type("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(msg_field(*refused, "code"), "noAgentId");

  // A program that cannot be started: the same words for every harness; the
  // cause goes to the log.
  for (std::string wire : {R"({"kind":"claudeStreamJson"})",
                           R"({"kind":"codexAppServer","approvalPolicy":"on-request","sandbox":"workspace-write",)"
                           R"("writableRoots":[],"networkAccess":false,"houseRules":"","cwd":"/","config":{}})"}) {
    ASSERT_TRUE(a->send_text(
        envelope(R"({"type":"spawn","argv":["/nonexistent/claude"],"cwd":"/","wire":)" + wire + "}", "agent-2")));
    auto failed = a->read_type("error");
    ASSERT_TRUE(failed) << wire;
    EXPECT_EQ(msg_field(*failed, "code"), "spawnFailed");
    EXPECT_EQ(msg_field(*failed, "message"), "could not start claude") << wire;
  }
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.spawn_failed agent=agent-2 err="));
}

TEST(AgentSubscribe, ReplaysWhatTheAgentSaidBefore) {
  Engine e(engine());
  auto a = client(e);
  ASSERT_TRUE(follow(*a, "agent-r"));
  constexpr std::string_view scenario =
      "start\n"
      "  emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"sess-1\",\"model\":\"m\"}\n"
      "  emit {\"type\":\"note\",\"n\":1}\n"
      "eof\n  exit 0\n";
  int64_t pid = spawn_ok(e, *a, "agent-r", scenario);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(a->read_until([](const bj::value& v) { return payload_type(v) == "note"; }));

  // A connection that subscribes later gets the agent's state, not its history.
  auto late = client(e);
  ASSERT_TRUE(late->send_text(envelope(R"({"type":"subscribe"})", "agent-r")));
  auto session = late->read_json();
  ASSERT_TRUE(session);
  EXPECT_EQ(msg_type(*session), "session");
  EXPECT_EQ(msg_field(*session, "sessionId"), "sess-1");
  auto init = late->read_json();
  ASSERT_TRUE(init);
  EXPECT_EQ(payload_type(*init), "system");
  auto turn = late->read_json();
  ASSERT_TRUE(turn);
  EXPECT_EQ(msg_type(*turn), "turnIdle");
  EXPECT_FALSE(turn->at("msg").as_object().contains("noChild"));
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.subscribe_replay_init agent=agent-r"));

  // An agent without a child: turnIdle noChild, and the subscription waits
  // for a child: its spawn from another connection attaches it.
  ASSERT_TRUE(late->send_text(envelope(R"({"type":"subscribe"})", "agent-later")));
  auto idle = late->read_type("turnIdle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(msg_field(*idle, "noChild"), "true");
  ASSERT_GT(spawn_ok(e, *a, "agent-later", "start\n  emit {\"type\":\"hello-later\"}\neof\n  exit 0\n"), 0);
  auto later = late->read_until([](const bj::value& v) { return payload_type(v) == "hello-later"; });
  ASSERT_TRUE(later) << e.out();
  EXPECT_EQ(later->at("agentId").as_string(), "agent-later");

  // Unsubscribe ends the following; subscribe without an agent is refused.
  ASSERT_TRUE(late->send_text(envelope(R"({"type":"unsubscribe"})")));
  auto no_agent = late->read_type("error");
  ASSERT_TRUE(no_agent);
  EXPECT_EQ(msg_field(*no_agent, "code"), "noAgentId");
  EXPECT_EQ(msg_field(*no_agent, "message"), "message requires an agentId");
}

// The flood scenario: `bursts` runs of `per` records with a pause between
// them, short enough for a reading client never to fall behind.
std::string flood_scenario(int bursts, int per, int bytes, int pause_ms) {
  std::string s = "start\n";
  for (int i = 0; i < bursts; ++i) {
    s += "  flood " + std::to_string(per) + " " + std::to_string(bytes) + "\n";
    if (pause_ms > 0) s += "  sleep " + std::to_string(pause_ms) + "\n";
  }
  s += "  emit {\"type\":\"flood-end\"}\neof\n  exit 0\n";
  return s;
}

// Reads flood records until the end marker; false on a gap, a reordering,
// a loss notice or a time-out.
struct FloodCount {
  int64_t records = 0;
  std::string fault;
};
FloodCount read_flood(Client& c, int per, std::chrono::milliseconds limit) {
  FloodCount n;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      n.fault = "timed out after " + std::to_string(n.records);
      return n;
    }
    auto v = c.read_json(left);
    if (!v) continue;
    if (msg_type(*v) == "error") {
      n.fault = "error " + bj::serialize(*v);
      return n;
    }
    std::string t = payload_type(*v);
    if (t == "flood-end") return n;
    if (t != "flood") continue;
    int64_t seq = std::stoll(std::string(payload_of(*v)->at("seq").as_string()));
    if (seq != n.records % per) {
      n.fault = "record " + std::to_string(n.records) + " has seq " + std::to_string(seq);
      return n;
    }
    ++n.records;
  }
}

TEST(AgentFanout, FiftyThousandEventsReachSevenSubscribersPastASlowOne) {
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_TEST_OUT_QUEUE_STALL_MS", "1000"}}));
  constexpr int kBursts = 250, kPer = 200;
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 7; ++i) readers.push_back(client(e, "reader-" + std::to_string(i)));
  auto slow = client(e, "slow", 4096);
  auto owner = client(e);
  // Everyone follows the agent before its spawn; it says it is ready, and
  // floods when told to (SIGUSR1).
  for (auto& r : readers) ASSERT_TRUE(follow(*r, "agent-f"));
  ASSERT_TRUE(follow(*slow, "agent-f"));
  std::string scenario = flood_scenario(kBursts, kPer, 200, 20);
  scenario.replace(0, 6, "start\n  emit {\"type\":\"flood-ready\"}\nsignal USR1\n");
  int64_t pid = spawn_ok(e, *owner, "agent-f", scenario);
  ASSERT_GT(pid, 0);
  auto is_ready = [](const bj::value& v) { return payload_type(v) == "flood-ready"; };
  for (auto& r : readers) ASSERT_TRUE(r->read_until(is_ready));
  ASSERT_TRUE(slow->read_until(is_ready));
  ::kill(static_cast<pid_t>(pid), SIGUSR1);

  std::vector<FloodCount> counts(readers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] { counts[i] = read_flood(*readers[i], kPer, 60s); });
  }
  for (auto& t : threads) t.join();
  for (const auto& n : counts) {
    EXPECT_EQ(n.fault, "");
    EXPECT_EQ(n.records, kBursts * kPer);
  }
  // The slow one lost events, and once its lag notice could not be queued
  // within the stall limit its connection was torn down.
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.out_queue_dropped agent=agent-f", 10s));
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.out_queue_stalled agent=agent-f stall_s=1 action=teardown", 10s));
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.conn_teardown reason=outQueueStalled", 10s));
  EXPECT_TRUE(slow->wait_ended(10s));
}

// A spawner hears the child only when it subscribed to the agent: one that
// did not gets its spawn answer alone however much the child says (a
// "follow" member of its spawn changes nothing), and one that subscribed
// before its spawn hears the child from its first record on.
TEST(AgentSpawn, OnlyASpawnerThatSubscribedHearsTheChild) {
  Engine e(engine());
  constexpr int kBursts = 50, kPer = 200;
  const std::string flood = flood_scenario(kBursts, kPer, 200, 20);
  auto watcher = client(e, "watcher");
  ASSERT_TRUE(follow(*watcher, "agent-bare"));
  auto bare = client(e, "bare");
  ASSERT_GT(spawn_ok(e, *bare, "agent-bare", flood), 0);
  // The child floods: its follower hears all of it.
  FloodCount heard = read_flood(*watcher, kPer, 60s);
  EXPECT_EQ(heard.fault, "");
  EXPECT_EQ(heard.records, kBursts * kPer);
  // A spawn of the running agent from another connection: `spawned` reused,
  // and no catch-up for a spawner that does not follow.
  auto again = client(e, "again");
  ASSERT_GT(spawn_ok(e, *again, "agent-bare", kQuiet, true, bj::object{{"follow", true}}), 0);
  // Fences: the pong comes after anything queued for these connections.
  for (Client* c : {bare.get(), again.get()}) {
    ASSERT_TRUE(c->send_text(envelope(R"({"type":"ping"})")));
    std::vector<std::string> before;
    auto pong = c->read_until([&](const bj::value& v) {
      if (msg_type(v) == "pong") return true;
      before.push_back(bj::serialize(v).substr(0, 200));
      return false;
    }, 10s);
    ASSERT_TRUE(pong);
    EXPECT_TRUE(before.empty()) << before.size() << " frames, the first: " << before.front();
  }

  // Subscribed before the child starts: its very first record comes, and
  // every one after it.
  auto follower = client(e, "follower");
  constexpr int kSmall = 300;
  ASSERT_TRUE(follow(*follower, "agent-follow"));
  ASSERT_GT(spawn_ok(e, *follower, "agent-follow", flood_scenario(1, kSmall, 200, 0)), 0);
  FloodCount followed = read_flood(*follower, kSmall, 30s);
  EXPECT_EQ(followed.fault, "");
  EXPECT_EQ(followed.records, kSmall);
}

// A child that says one thing and exits at once, spawned again and again by
// a spawner that subscribed to it before, of each harness kind: `spawned` comes before anything of the child but its
// session, and its exit after that. The app's link takes the frames in this
// order: an exit before `spawned` leaves it knowing a dead child.
TEST(AgentSpawn, SpawnedComesFirstForAChildThatExitsAtOnce) {
  Engine e(engine());
  struct Kind {
    std::string name;
    std::optional<bj::object> wire;
    std::vector<std::string> argv_head;
    std::string scenario;
  };
  const std::string home = (e.root() / "home").string();
  const std::vector<Kind> kinds = {
      {"claude", std::nullopt, {QUORRIN_FAKE_HARNESS}, "start\n  emit {\"type\":\"hello\"}\n  exit 0\n"},
      {"codex",
       bj::object{{"kind", "codexAppServer"}, {"approvalPolicy", "on-request"}, {"sandbox", "workspace-write"},
                  {"writableRoots", bj::array{}}, {"networkAccess", false}, {"houseRules", ""},
                  {"cwd", e.work().string()}, {"config", bj::object{}}},
       {QUORRIN_FAKE_HARNESS},
       "once json method=initialize\n  emit {\"id\":${id},\"result\":{\"userAgent\":\"codex_cli_rs/0.177.3\"}}\n"
       "on json method=thread/start\n  emit {\"id\":${id},\"result\":{\"thread\":{\"id\":\"thr-x\"}}}\n  exit 0\n"},
      {"muse",
       bj::object{{"kind", "museMsp"}, {"modelId", "muse-large"}, {"reasoningEffort", "medium"},
                  {"approvalMode", "ask"}, {"vuvudazidRoot", home}, {"houseRules", ""}},
       {QUORRIN_FAKE_HARNESS, "serve"},
       "once json method=session/start\n  muse\n  exit 0\n"},
  };
  constexpr int kSpawns = 100;
  auto c = client(e, "spawner");
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string scenario = e.scenario_file(k.scenario, k.name).string();
    int faults = 0;
    for (int i = 0; i < kSpawns && faults < 3; ++i) {
      const std::string agent = k.name + "-" + std::to_string(i);
      ASSERT_TRUE(follow(*c, agent));
      bj::object m{{"type", "spawn"}, {"cwd", e.work().string()}, {"env", bj::object{{"HOME", home}}}};
      bj::array argv;
      for (const auto& a : k.argv_head) argv.push_back(bj::string(a));
      argv.insert(argv.end(), {"--scenario", bj::string(scenario)});
      m["argv"] = std::move(argv);
      if (k.wire) m["wire"] = *k.wire;
      ASSERT_TRUE(c->send_text(envelope(bj::serialize(m), agent)));
      std::vector<std::string> order;
      auto exit = c->read_until([&](const bj::value& v) {
        if (v.as_object().if_contains("agentId") && v.at("agentId").as_string() == agent) {
          std::string t = msg_type(v);
          order.push_back(t == "event" ? "event:" + payload_type(v) : t);
        }
        return msg_type(v) == "procExit";
      }, 10s);
      ASSERT_TRUE(exit) << i << " " << testing::PrintToString(order) << "\n" << e.out();
      auto spawned = std::find(order.begin(), order.end(), "spawned");
      const bool sound = spawned != order.end() && std::count(order.begin(), order.end(), "spawned") == 1 &&
                         std::all_of(order.begin(), spawned, [](const std::string& t) { return t == "session"; });
      if (!sound) {
        ++faults;
        ADD_FAILURE() << "spawn " << i << ": " << testing::PrintToString(order);
      }
    }
  }
}

// Sends release (or releaseIfIdle) and reads its answer.
std::optional<bj::value> release(Client& c, const std::string& agent, bool if_idle = false) {
  if (!c.send_text(envelope(if_idle ? R"({"type":"releaseIfIdle"})" : R"({"type":"release"})", agent))) return {};
  return c.read_until([](const bj::value& v) {
    auto t = msg_type(v);
    return t == "released" || t == "busy" || t == "error";
  }, 15s);
}

// Reads up to the pong of a ping: the frames of `agent` that came before it.
std::vector<std::string> frames_before_pong(Client& c, const std::string& agent) {
  std::vector<std::string> seen;
  EXPECT_TRUE(c.send_text(envelope(R"({"type":"ping"})")));
  auto pong = c.read_until([&](const bj::value& v) {
    if (msg_type(v) == "pong") return true;
    const bj::value* id = v.as_object().if_contains("agentId");
    if (id && id->is_string() && id->as_string() == agent) seen.push_back(bj::serialize(v).substr(0, 120));
    return false;
  }, 10s);
  EXPECT_TRUE(pong);
  return seen;
}

// An engine a test ends takes its children with it, also one that reads
// no more input (and so never sees the engine's end) and its own child.
TEST(AgentSpawn, AnEngineItsTestEndsTakesItsChildrenWithIt) {
  int64_t pid = 0;
  std::vector<fleet::ProcRow> tree;
  {
    Engine e(engine());
    auto a = client(e);
    pid = spawn_ok(e, *a, "deaf", "start\n  stop-reading\n");
    ASSERT_GT(pid, 0);
    bj::object m{{"type", "spawn"}, {"argv", bj::array{"sh", "-c", "sleep 600 & exec sleep 600 <&-"}},
                 {"cwd", e.work().string()}};
    ASSERT_TRUE(a->send_text(envelope(bj::serialize(m), "deaf-shell")));
    auto spawned = a->read_type("spawned");
    ASSERT_TRUE(spawned);
    const auto shell = static_cast<uint32_t>(std::stoll(msg_field(*spawned, "pid")));
    // The shell's own child too, once it is there.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         tree.size() < 2 && std::chrono::steady_clock::now() < until;) {
      tree = fleet::proctree_descendants({shell});
      if (tree.size() < 2) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(tree.size(), 2u);
  }
  EXPECT_TRUE(wait_gone(pid));
  for (const auto& r : tree) EXPECT_TRUE(wait_gone(r.pid)) << r.pid;
}

// The engine's open descriptors, and what each one is. An I/O thread's
// own clock file is left out: the thread set grows under load and keeps
// its threads, each with that one descriptor.
std::vector<std::string> open_fds(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    const std::string to = std::filesystem::read_symlink(f.path(), rec).string();
    if (to.ends_with("/schedstat")) continue;
    out.push_back(f.path().filename().string() + " -> " + (rec ? std::string("?") : to));
  }
  return out;
}

// A flood of children that end at once, from five clients, subscribed to the
// agent before its spawn or not: every spawn is answered, and once each child has ended and the
// clients have gone, the engine holds no more descriptors than before,
// whatever the order of a child's exit, its spawned and its reaping.
TEST(AgentSpawn, AFloodOfChildrenThatEndAtOnceLeavesNoDescriptorOpen) {
  // No reaper pass within the test: the dead records it drops must not be
  // what closes the pipes.
  Engine e(engine({{"QUORRIN_TEST_REAPER_TICK_MS", "3600000"}}));
  const pid_t engine_pid = e.proc().pid();
  (void)ready_of(e);
  const size_t before = open_fds(engine_pid).size();
  constexpr int kClients = 5, kEach = 180;
  std::atomic<int> answered{0}, failed{0};
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int n = 0; n < kClients; ++n) clients.push_back(client(e, "flood-" + std::to_string(n)));
    std::vector<std::thread> threads;
    for (int n = 0; n < kClients; ++n) {
      threads.emplace_back([&, n] {
        Client& c = *clients[n];
        for (int i = 0; i < kEach; ++i) {
          const std::string agent = "flood-" + std::to_string(n) + "-" + std::to_string(i);
          bj::array argv = i % 2 ? bj::array{"true"} : bj::array{"sh", "-c", "echo out; echo err >&2; exit 3"};
          bj::object m{{"type", "spawn"}, {"argv", std::move(argv)}, {"cwd", e.work().string()}};
          if (i % 4 < 2 && !c.send_text(envelope(R"({"type":"subscribe"})", agent))) {
            ++failed;
            return;
          }
          if (!c.send_text(envelope(bj::serialize(m), agent))) {
            ++failed;
            return;
          }
          auto r = c.read_until([&](const bj::value& v) {
            const bj::value* id = v.as_object().if_contains("agentId");
            return id && id->is_string() && id->as_string() == agent &&
                   (msg_type(v) == "spawned" || msg_type(v) == "error");
          }, 20s);
          if (r && msg_type(*r) == "spawned") ++answered;
          else ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kEach);
  // Every child's exit is the event the descriptors follow.
  auto exits = [&] {
    const std::string out = e.out();
    size_t n = 0;
    for (size_t at = out.find("tillerd.child_exit "); at != std::string::npos; at = out.find("tillerd.child_exit ", at + 1)) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (exits() < static_cast<size_t>(kClients * kEach) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(exits(), static_cast<size_t>(kClients * kEach));
  // The clients' sockets close as the engine reads their ends.
  std::vector<std::string> now = open_fds(engine_pid);
  while (now.size() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = open_fds(engine_pid);
  }
  EXPECT_LE(now.size(), before) << testing::PrintToString(now);
}

// A refused spawn leaves its connection's subscriptions as they were: when
// another client then spawns the agent, a refused spawner that never
// subscribed hears nothing of that child, and one that subscribed before
// its refused spawn still follows.
TEST(AgentSpawn, ARefusedSpawnLeavesTheSpawnersSubscriptionsAsTheyWere) {
  Engine e(EngineBuilder(kToken)
               .prefix("quorrin-agents-e2e")
               .env({{"QUORRIN_MAX_CLAUDE_PROCS", "1"}, {"QUORRIN_TEST_MACHINE_HARNESS_COUNT", "0"}})
               .args({"--owner-claims"})
               .client({.label = "e2e", .timeout = 10s}));
  ASSERT_TRUE(e.wait_log("INFO tillerd.owner_claims dir="));
  const std::filesystem::path owners = e.root() / "runtime" / "owners";
  // The child of the other client's spawn: it says a good deal, then waits.
  const std::string chatty = "start\n  flood 500 200\n  emit {\"type\":\"said\"}\neof\n  exit 0\n";
  auto holder = client(e, "holder");
  auto other = client(e, "other");
  struct Row {
    std::string agent, code;
    std::function<void()> before, after;  // what makes the refusal, and undoes it
    std::string program = QUORRIN_FAKE_HARNESS;
    bool subscribed = false;
  };
  int lock_fd = -1;
  const std::vector<Row> rows = {
      {"r-failed", "spawnFailed", [] {}, [] {}, "/nonexistent/prog"},
      {"r-capacity", "capacity",
       [&] { ASSERT_GT(spawn_ok(e, *holder, "slot", kQuiet), 0); },
       [&] { ASSERT_TRUE(release(*holder, "slot")); }},
      {"r-owned", "agentOwnedElsewhere",
       [&] {
         std::filesystem::create_directories(owners);
         lock_fd = ::open((owners / "r-owned.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(lock_fd, 0);
         ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
         ASSERT_EQ(::write(lock_fd, "Quorrin Elsewhere", 17), 17);
       },
       [&] { ::close(lock_fd); }},
      // Subscribed by itself: the refusal leaves that as it was.
      {"r-subscribed", "spawnFailed", [] {}, [] {}, "/nonexistent/prog", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.agent);
    auto refused = client(e, "refused-" + r.agent);
    if (r.subscribed) {
      ASSERT_TRUE(follow(*refused, r.agent));
    }
    r.before();
    bj::object m{{"type", "spawn"}, {"argv", bj::array{bj::string(r.program), "--scenario",
                                                        bj::string(e.scenario_file(kQuiet, r.agent).string())}},
                 {"cwd", e.work().string()}};
    ASSERT_TRUE(refused->send_text(envelope(bj::serialize(m), r.agent)));
    auto answer = refused->read_type("error", 10s);
    ASSERT_TRUE(answer) << e.out();
    EXPECT_EQ(msg_field(*answer, "code"), r.code);
    r.after();

    // The other client's spawn of the agent, followed up to what its child says last.
    ASSERT_TRUE(follow(*other, r.agent));
    ASSERT_GT(spawn_ok(e, *other, r.agent, chatty), 0);
    ASSERT_TRUE(other->read_until([](const bj::value& v) { return payload_type(v) == "said"; }, 10s));
    std::vector<std::string> heard = frames_before_pong(*refused, r.agent);
    if (r.subscribed) {
      EXPECT_FALSE(heard.empty());
    } else {
      EXPECT_TRUE(heard.empty()) << heard.size() << " frames, the first: " << heard.front();
    }
    ASSERT_TRUE(release(*other, r.agent));
  }
}

TEST(AgentRelease, AnswersReleasedOnceTheChildIsGone) {
  Engine e(engine());
  auto a = client(e);
  auto b = client(e);
  ASSERT_TRUE(follow(*a, "agent-x"));
  // The child takes a moment to go once its stdin closes, so that a second
  // release joins the first.
  int64_t pid = spawn_ok(e, *a, "agent-x", "eof\n  sleep 300\n  exit 0\n");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"release"})", "agent-x")));
  ASSERT_TRUE(b->send_text(envelope(R"({"type":"release"})", "agent-x")));
  // The subscriber sees the child end, as an exit the engine expected,
  // before the answer that confirms it.
  auto exit = a->read_type("procExit", 15s);
  ASSERT_TRUE(exit) << e.out();
  EXPECT_EQ(msg_field(*exit, "expected"), "true");
  for (Client* c : {a.get(), b.get()}) {
    auto r = c->read_type("released", 15s);
    ASSERT_TRUE(r) << e.out();
    EXPECT_EQ(msg_field(*r, "hadChild"), "true");
    EXPECT_EQ(r->at("msg").at("pid").to_number<int64_t>(), pid);
    EXPECT_EQ(r->at("agentId").as_string(), "agent-x");
  }
  EXPECT_TRUE(process_gone(pid));
  std::string out = e.out();
  EXPECT_NE(out.find("INFO tillerd.child_release agent=agent-x pid=" + std::to_string(pid) + " step=stdin"),
            std::string::npos);
  EXPECT_NE(out.find("INFO tillerd.release_join agent=agent-x"), std::string::npos);
  EXPECT_EQ(out.find("step=sigint"), std::string::npos);

  // Nothing is left to release: no pid in the answer.
  auto again = release(*a, "agent-x");
  ASSERT_TRUE(again);
  EXPECT_EQ(msg_type(*again), "released");
  EXPECT_EQ(msg_field(*again, "hadChild"), "false");
  EXPECT_FALSE(again->at("msg").as_object().contains("pid"));
  auto idle = release(*a, "agent-x", true);
  ASSERT_TRUE(idle);
  EXPECT_EQ(msg_field(*idle, "hadChild"), "false");
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.release_if_idle agent=agent-x outcome=noChild"));
}

TEST(AgentRelease, ReleaseIfIdleMidTurnAnswersBusy) {
  Engine e(engine());
  auto a = client(e);
  ASSERT_TRUE(follow(*a, "agent-t"));
  // The CLI starts a turn at once and ends it when told (SIGUSR1).
  constexpr std::string_view scenario =
      "start\n  emit {\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[]}}\n"
      "signal USR1\n  emit {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s-9\"}\n"
      "eof\n  exit 0\n";
  int64_t pid = spawn_ok(e, *a, "agent-t", scenario);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(a->read_until([](const bj::value& v) { return payload_type(v) == "assistant"; }));

  auto busy = release(*a, "agent-t", true);
  ASSERT_TRUE(busy);
  EXPECT_EQ(msg_type(*busy), "busy");
  EXPECT_EQ(msg_field(*busy, "reason"), "turn");
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.release_if_idle agent=agent-t outcome=busy reason=turn"));
  auto ready = ready_of(e);
  ASSERT_EQ(ready.at("children").as_array().size(), 1u);
  EXPECT_TRUE(ready.at("children").at(0).at("turnOpen").as_bool());
  EXPECT_TRUE(ready.at("children").at(0).at("busy").as_bool());
  EXPECT_EQ(ready.at("busyAgents").as_int64(), 1);
  EXPECT_FALSE(process_gone(pid));

  // A subscriber arriving now is told the turn runs.
  auto late = client(e);
  ASSERT_TRUE(late->send_text(envelope(R"({"type":"subscribe"})", "agent-t")));
  EXPECT_TRUE(late->read_type("turnStarted"));

  ::kill(static_cast<pid_t>(pid), SIGUSR1);
  ASSERT_TRUE(a->read_until([](const bj::value& v) { return payload_type(v) == "result"; }));
  auto released = release(*a, "agent-t", true);
  ASSERT_TRUE(released);
  EXPECT_EQ(msg_type(*released), "released");
  EXPECT_EQ(msg_field(*released, "hadChild"), "true");
  EXPECT_TRUE(process_gone(pid));
}

// A program this test starts outside any engine, in a group of its own so
// that it and what it starts end together with it.
class GroupChild {
 public:
  GroupChild(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawn(&pid_, program.c_str(), nullptr, &at, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&at);
  }
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
  ~GroupChild() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A process named claude, made in `dir`. With `settings` it carries the
// app's hook settings marker at that path, as a terminal agent of an app
// does.
std::filesystem::path stray_claude_program(const std::filesystem::path& dir, bool settings) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path self = dir / "claude";
  std::filesystem::create_symlink(settings ? "/bin/sh" : "/bin/sleep", self);
  return self;
}
class StrayClaude : public GroupChild {
 public:
  StrayClaude(const std::filesystem::path& dir, std::optional<std::filesystem::path> settings)
      : GroupChild(stray_claude_program(dir, settings.has_value()).string(),
                   settings ? std::vector<std::string>{(dir / "claude").string(), "-c", "sleep 600; :", "--settings",
                                                       settings->string()}
                            : std::vector<std::string>{(dir / "claude").string(), "600"}) {}
  bool running() const { return pid() > 0 && ::kill(pid(), 0) == 0; }
};

// `sh -c "sleep 600; :" <args>`, as `uid` when given (through setpriv);
// ready once its own command line stands.
std::vector<std::string> stray_args(const std::vector<std::string>& tail, std::optional<uid_t> uid) {
  std::vector<std::string> args;
  if (uid)
    args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups"};
  args.insert(args.end(), {"/bin/sh", "-c", "sleep 600; :"});
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}
class Stray : public GroupChild {
 public:
  Stray(const std::vector<std::string>& tail, std::optional<uid_t> uid = std::nullopt)
      : GroupChild(stray_args(tail, uid).front(), stray_args(tail, uid)) {}
  // Whether it runs its sh (setpriv has changed the user by then).
  bool ready() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return line.starts_with(std::string("/bin/sh\0-c\0", 11));
  }
};

TEST(AgentLimits, CapacityAndMemoryRefuseWithTheirWords) {
  {
    // The engine's own children against the cap: the machine's count is
    // fixed at none here, as other suites run harnesses on this machine.
    Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_MAX_CLAUDE_PROCS", "1"},
                                                       {"QUORRIN_TEST_MACHINE_HARNESS_COUNT", "0"}}));
    auto a = client(e);
    ASSERT_GT(spawn_ok(e, *a, "one", kQuiet), 0);
    ASSERT_TRUE(a->send_text(spawn(e, "two", kQuiet)));
    auto refused = a->read_type("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(msg_field(*refused, "code"), "capacity");
    EXPECT_EQ(msg_field(*refused, "message"), "machine at 1/1 claude processes");
    EXPECT_EQ(refused->at("agentId").as_string(), "two");
    EXPECT_TRUE(e.proc().wait_output("WARN tillerd.spawn_refused agent=two reason=capacity live=1 machine=1 "));
    // The agent that is there is reused all the same.
    ASSERT_TRUE(a->send_text(spawn(e, "one", kQuiet)));
    auto reused = a->read_type("spawned");
    ASSERT_TRUE(reused);
    EXPECT_EQ(msg_field(*reused, "reused"), "true");
  }
  {
    Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_MIN_MEM_FREE_PCT", "100"}}));
    auto a = client(e);
    ASSERT_TRUE(a->send_text(spawn(e, "p", kQuiet)));
    auto refused = a->read_type("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(msg_field(*refused, "code"), "pressure");
    std::string message = msg_field(*refused, "message");
    EXPECT_TRUE(message.ends_with("% memory free, floor 100%")) << message;
    EXPECT_EQ(ready_of(e).at("liveAgents").as_int64(), 0);
  }
}

// Every harness an app of this user launched on this machine counts against
// the cap, under the engine's home or another app home: three of them hold
// the three slots. (Other suites may run more; the count is then higher
// still.)
TEST(AgentLimits, TheMachineCountTakesEveryAppsHarnesses) {
  test_support::TempDir dir{"quorrin-limits"};
  const std::filesystem::path home = dir.path() / "engine home";
  const std::string settings = "/.quorrin/support/quorrin-hooks-settings.json";
  StrayClaude own(dir.path() / "own", home.string() + settings);
  StrayClaude other_app(dir.path() / "other", dir.path().string() + "/other home" + settings);
  StrayClaude third_app(dir.path() / "third", dir.path().string() + "/third home" + settings);
  ASSERT_TRUE(own.running() && other_app.running() && third_app.running());
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_MAX_CLAUDE_PROCS", "3"}, {"HOME", home.string()}}));
  auto a = client(e);
  ASSERT_TRUE(a->send_text(spawn(e, "one", kQuiet)));
  auto refused = a->read_type("error");
  ASSERT_TRUE(refused) << e.out();
  EXPECT_EQ(msg_field(*refused, "code"), "capacity");
  const std::string message = msg_field(*refused, "message");
  EXPECT_TRUE(message.starts_with("machine at ") && message.ends_with("/3 claude processes")) << message;
  EXPECT_GE(std::stoull(message.substr(11)), 3u) << message;
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.spawn_refused agent=one reason=capacity live=0 machine="));
  // /ready's count, once its first sample is taken.
  bj::value count;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    count = ready_of(e).at("machineClaudeProcs");
    if (!count.is_null()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(count.is_number()) << e.out();
  EXPECT_GE(count.to_number<int64_t>(), 3);
}

// Only this user's harnesses take slots: another user's processes, even
// ones that carry the marker as their settings, and this user's processes
// that merely name it, take none, however many there are; the harness the
// engine starts with the hook settings is admitted and counted.
TEST(AgentLimits, OtherUsersAndProcessesThatOnlyNameTheMarkerTakeNoSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's processes need root to start";
  constexpr int kEach = 20;
  const passwd* other = ::getpwnam("nobody");
  if (!other || other->pw_uid == ::geteuid()) GTEST_SKIP() << "no other user to start processes as";
  const uid_t kNobody = other->pw_uid;
  test_support::TempDir dir{"quorrin-limits"};
  const std::string settings = dir.path().string() + "/home/.quorrin/support/quorrin-hooks-settings.json";
  std::vector<std::unique_ptr<Stray>> strays;
  for (int i = 0; i < kEach; ++i) {
    strays.push_back(std::make_unique<Stray>(std::vector<std::string>{"quorrin-hooks-settings"}, kNobody));
    strays.push_back(i % 2 ? std::make_unique<Stray>(std::vector<std::string>{"--settings", settings}, kNobody)
                           : std::make_unique<Stray>(std::vector<std::string>{"quorrin-hooks-settings"}));
    strays.push_back(std::make_unique<Stray>(std::vector<std::string>{settings}));
  }
  for (auto until = std::chrono::steady_clock::now() + 20s;;) {
    if (std::all_of(strays.begin(), strays.end(), [](const auto& s) { return s->ready(); })) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the strays never ran";
    std::this_thread::sleep_for(5ms);
  }
  const int cap = 2 * kEach;
  Engine e(engine(std::map<std::string, std::string>{{"QUORRIN_MAX_CLAUDE_PROCS", std::to_string(cap)}}));
  auto a = client(e);
  bj::object m;
  m["type"] = "spawn";
  m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--settings", settings, "--scenario",
                        e.scenario_file(kQuiet, "marked").string()};
  m["cwd"] = e.work().string();
  ASSERT_TRUE(a->send_text(envelope(bj::serialize(m), "marked")));
  auto r = a->read_keeping([](const bj::value& v) { return msg_type(v) == "spawned" || msg_type(v) == "error"; }, 10s);
  ASSERT_TRUE(r) << e.out();
  ASSERT_EQ(msg_type(*r), "spawned") << bj::serialize(*r);
  // /ready's count, taken after the spawn: the marked child, and whatever
  // else this user runs on the machine, but none of the strays.
  bj::value count;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    count = ready_of(e).at("machineClaudeProcs");
    if (!count.is_null()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(count.is_number()) << e.out();
  EXPECT_GE(count.to_number<int64_t>(), 1);
  EXPECT_LT(count.to_number<int64_t>(), cap);
}

TEST(AgentStatus, ReadyAndChildrenByPathShowAgentsAndClients) {
  Engine e(engine());
  auto a = client(e, "run-0123456789");
  auto b = client(e);
  int64_t pid = spawn_ok(e, *a, "agent-s", kQuiet);
  ASSERT_GT(pid, 0);
  auto r = ready_of(e);
  EXPECT_EQ(r.at("status").as_string(), "ready");
  EXPECT_EQ(r.at("liveAgents").as_int64(), 1);
  EXPECT_EQ(r.at("connections").as_int64(), 2);
  const auto& child = r.at("children").at(0).as_object();
  EXPECT_EQ(child.at("agentId").as_string(), "agent-s");
  EXPECT_EQ(child.at("pid").to_number<int64_t>(), pid);
  EXPECT_TRUE(child.at("alive").as_bool());
  EXPECT_TRUE(child.at("cwdPresent").as_bool());
  EXPECT_FALSE(child.at("releasing").as_bool());
  EXPECT_FALSE(child.at("busy").as_bool());
  const auto& clients = r.at("clients").as_array();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients.at(0).at("runId").as_string(), "run-0123");
  EXPECT_TRUE(clients.at(1).at("runId").is_null());

  // The agent's folder, and a folder beside it that merely shares a prefix.
  bj::object q;
  q["type"] = "childrenByPath";
  q["path"] = e.work().string();
  ASSERT_TRUE(b->send_text(envelope(bj::serialize(q))));
  auto in = b->read_type("childrenInPath");
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->as_object().contains("agentId"));
  const auto& children = in->at("msg").at("children").as_array();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children.at(0).at("state").as_string(), "live");
  EXPECT_EQ(children.at(0).at("pid").to_number<int64_t>(), pid);
  q["path"] = e.work().string() + "-other";
  ASSERT_TRUE(b->send_text(envelope(bj::serialize(q))));
  auto beside = b->read_type("childrenInPath");
  ASSERT_TRUE(beside);
  EXPECT_TRUE(beside->at("msg").at("children").as_array().empty());
}

TEST(AgentRetire, RetireNowReleasesTheAgentsAndEndsTheEngine) {
  Engine e(engine());
  auto a = client(e);
  int64_t pid = spawn_ok(e, *a, "agent-z", kQuiet);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"retireNow"})")));
  auto down = a->read_type("shuttingDown");
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->as_object().contains("agentId"));
  auto status = e.proc().wait_exit(20s);
  ASSERT_TRUE(status) << e.out();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(wait_gone(pid));
  std::string out = e.out();
  EXPECT_NE(out.find("INFO tillerd.retire_now live_agents=1 busy_agents=0 interrupted=0"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO tillerd.retire_release agent=agent-z reason=retireNow"), std::string::npos);
  EXPECT_NE(out.find("INFO tillerd.retire_now_done released=1 took_ms="), std::string::npos);
  EXPECT_NE(out.find("INFO tillerd.exit_deliberate reason=retireNow code=0"), std::string::npos);
}

// A client that comes while a retire-now runs is taken as any other, its
// spawn refused with the retiring word, and the engine still ends.
TEST(AgentRetire, AConnectionDuringARetireNowIsTakenAndTheEngineStillEnds) {
  Engine e(engine());
  auto a = client(e);
  // Its child leaves only when signalled: the retirement is still running
  // while the release waits out the stdin grace.
  int64_t pid = spawn_ok(e, *a, "agent-w", "eof\n  sleep 300000\n  exit 0\n");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(a->send_text(envelope(R"({"type":"retireNow"})")));
  ASSERT_TRUE(a->read_type("shuttingDown"));
  ASSERT_TRUE(e.proc().wait_output("INFO tillerd.child_release agent=agent-w pid=" + std::to_string(pid) + " step=stdin", 10s))
      << e.out();
  auto late = client(e);
  ASSERT_TRUE(late->send_text(spawn(e, "agent-late", "eof\n  exit 0\n")));
  auto refused = late->read_type("error");
  ASSERT_TRUE(refused) << e.out();
  EXPECT_EQ(msg_field(*refused, "code"), "shuttingDown");
  auto status = e.proc().wait_exit(20s);
  ASSERT_TRUE(status) << e.out();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(wait_gone(pid));
  std::string out = e.out();
  EXPECT_NE(out.find("INFO tillerd.retire_now_done released=1 took_ms="), std::string::npos) << out;
  EXPECT_NE(out.find("INFO tillerd.exit_deliberate reason=retireNow code=0"), std::string::npos) << out;
  EXPECT_NE(out.find("tillerd.conn_open connections=2 "), std::string::npos) << out;
}

// A Claude Code hydrate runs beside its connection's loop: while its answer
// waits on a client that reads slowly, the connection's next request is
// served.
TEST(AgentHydrate, AClaudeHydrateLetsTheConnectionServeMeanwhile) {
  test_support::TempDir home{"quorrin-hydrate-home"};
  const std::string session = "0b9e7b1c-1111-4222-8333-444455556666";
  std::filesystem::create_directories(home / ".claude" / "projects" / "-w");
  {
    std::ofstream f(home / ".claude" / "projects" / "-w" / (session + ".jsonl"));
    const std::string text(4000, 'x');
    for (int i = 0; i < 800; ++i)
      f << R"({"type":"user","uuid":"u)" << i << R"(","message":{"role":"user","content":")" << text << "\"}}\n";
  }
  Engine e(engine({{"HOME", home.path().string()}}));
  auto slow = client(e, "", 4096);
  ASSERT_TRUE(slow->send_text(envelope(R"({"type":"hydrate","cwd":"/w","sessionId":")" + session + R"("})", "agent-h")));
  ASSERT_TRUE(slow->send_text(envelope(R"({"type":"subscribe"})", "agent-idle")));
  // Its answer is 3 MB the client has not read: the hydrate's flush waits.
  EXPECT_TRUE(e.proc().wait_output("INFO tillerd.subscribe_no_child agent=agent-idle", 10s)) << e.out();
  auto h = slow->read_type("hydrated", 60s);
  ASSERT_TRUE(h) << e.out();
  EXPECT_EQ(h->at("msg").at("records").as_array().size(), 800u);
}

}  // namespace
}  // namespace quorrin::test_support
