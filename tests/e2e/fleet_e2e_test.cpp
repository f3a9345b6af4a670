// The engine's fleet with real processes: the orphans a SIGKILLed engine
// leaves behind (harnesses and the processes they started, also after the
// harness itself exited) swept by the next engine on the same folder and
// port, sparing a process that merely has a recorded pid or session id; two engines contending for one agent's owner claim;
// the reaper reaping a child whose folder went and an abandoned engine's
// children.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/subreaper.h"
#include "base/testing/temp_dir.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

extern char** environ;

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

const std::string kToken = "fleet-e2e-token-7";

std::string slurp(const stdfs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// One engine over an engine folder of `root` (root/engines/<name>), with
// owner claims, so its log is root/engines/<name>/logs/engine.log.
using Engine = EngineE2e;
// Its standard output goes to root/<name>-<n>.out, n counting the starts
// of every engine of the suite.
EngineBuilder engine(const stdfs::path& root, const std::string& name, uint16_t port = 0,
                     std::map<std::string, std::string> env = {}, std::string socket = {}) {
  static int starts = 0;
  return EngineBuilder(kToken)
      .root(root)
      .engine_dir(stdfs::path("engines") / name)
      .env(std::move(env))
      .args({"--owner-claims"})
      .port(port)
      .socket(socket.empty() ? std::nullopt : std::optional<stdfs::path>(socket))
      .output(name + "-" + std::to_string(++starts) + ".out")
      .client({.label = "fleet-e2e", .timeout = 10s});
}

// A spawn whose harness is started through `sh -c`, which leaves a
// `sleep 99` behind it, then runs the fake harness with the scenario.
std::string spawn_msg(const stdfs::path& scratch, const std::string& agent, const stdfs::path& cwd,
                      std::string_view scenario, bool with_sleeper = true) {
  stdfs::path sc = scratch / ("scenario-" + agent);
  std::ofstream(sc) << scenario;
  bj::object m;
  m["type"] = "spawn";
  if (with_sleeper) {
    m["argv"] = bj::array{"sh", "-c", "sleep 99 & exec \"$0\" --scenario \"$1\"", QUORRIN_FAKE_HARNESS, sc.string()};
  } else {
    m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--scenario", sc.string()};
  }
  m["cwd"] = cwd.string();
  return envelope(bj::serialize(m), agent);
}

// The spawn's answer (spawned or error).
std::optional<bj::value> spawn(WsClient& c, const std::string& msg, std::chrono::milliseconds limit = 10s) {
  if (!c.send_text(msg)) return std::nullopt;
  return c.read_until([](const bj::value& v) { return msg_type(v) == "spawned" || msg_type(v) == "error"; }, limit);
}

pid_t spawned_pid(const std::optional<bj::value>& r) {
  if (!r || msg_type(*r) != "spawned") {
    ADD_FAILURE() << (r ? bj::serialize(*r) : std::string("no answer"));
    return -1;
  }
  return static_cast<pid_t>(r->at("msg").at("pid").to_number<int64_t>());
}

pid_t start_sleep(const char* secs) {
  pid_t pid = -1;
  char prog[] = "sleep";
  std::string s(secs);
  char* argv[] = {prog, s.data(), nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// A harness that keeps running when the engine that read it has gone.
constexpr std::string_view kStays = "eof\n  sleep 99000\n";

TEST(OrphanSweep, AKilledEnginesHarnessesAreSweptByTheNextSparingAReusedPid) {
  Subreaper reaper;
  TempDir root("quorrin-fleet-orphans");
  stdfs::path work = root.path() / "work";
  stdfs::create_directories(work);

  std::optional<Engine> first(std::in_place, engine(root.path(), "dev-1"));
  const uint16_t port = first->port();
  auto c = first->client();
  std::vector<pid_t> tree;
  for (const std::string agent : {"agent-a", "agent-b"}) {
    pid_t pid = spawned_pid(spawn(*c, spawn_msg(root.path(), agent, work, kStays)));
    ASSERT_GT(pid, 0);
    tree.push_back(pid);
    ASSERT_TRUE(eventually([&] { return Subreaper::children_of(pid).size() == 1; }));
    tree.push_back(Subreaper::children_of(pid)[0]);
  }
  for (pid_t p : tree) reaper.reap(p);
  stdfs::path ledger = first->engine_dir() / "runtime" / ("children-" + std::to_string(port));
  ASSERT_TRUE(eventually([&] {
    std::string t = slurp(ledger);
    return t.find(std::to_string(tree[0]) + "\t") != std::string::npos &&
           t.find(std::to_string(tree[2]) + "\t") != std::string::npos;
  })) << slurp(ledger);

  // A live process under a recorded pid with another start time: the pid
  // was reused, it is not the engine's.
  pid_t decoy = start_sleep("97");
  ASSERT_GT(decoy, 0);
  reaper.reap(decoy);
  { std::ofstream(ledger, std::ios::app) << decoy << "\tThu Jan  1 00:00:00 1970\n"; }

  c.reset();
  first->proc().signal(SIGKILL);
  ASSERT_TRUE(first->proc().wait_exit(10s));
  first.reset();
  for (pid_t p : tree) EXPECT_TRUE(alive(p)) << p;

  Engine second(engine(root.path(), "dev-1", port));
  EXPECT_TRUE(second.wait_log("INFO tillerd.orphan_sweep reaped=4 retained=0 outcome=sigterm")) << second.log_text();
  for (pid_t p : tree) EXPECT_TRUE(Subreaper::wait_gone(p, 10s)) << p;
  EXPECT_TRUE(alive(decoy)) << "a process that got a recorded pid was signalled";
  EXPECT_FALSE(stdfs::exists(ledger)) << slurp(ledger);
  ::kill(decoy, SIGKILL);
}

// `sh -c <script>` leading a session of its own, as a stranger that got a
// recorded id would.
pid_t start_session(const char* script) {
  pid_t pid = -1;
  char sh[] = "sh", dash_c[] = "-c";
  std::string s(script);
  char* argv[] = {sh, dash_c, s.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = ::posix_spawnp(&pid, "sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Field 22 of /proc/<pid>/stat: the start in clock ticks since boot.
uint64_t start_ticks(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return std::stoull(field);
}

TEST(OrphanSweep, ABackgroundToolOfAnExitedHarnessIsSweptAfterACrashAndNoStranger) {
  Subreaper reaper;
  TempDir root("quorrin-fleet-tool");
  stdfs::path work = root.path() / "work";
  stdfs::create_directories(work);

  std::optional<Engine> first(std::in_place, engine(root.path(), "dev-1"));
  const uint16_t port = first->port();
  auto c = first->client();
  // The harness starts a background tool that keeps its streams, and exits
  // when told.
  constexpr std::string_view kToolThenExit = "start\n  grandchild 300\nsignal USR1\n  exit 0\neof\n  sleep 99000\n";
  pid_t harness = spawned_pid(spawn(*c, spawn_msg(root.path(), "agent-t", work, kToolThenExit, false)));
  ASSERT_GT(harness, 0);
  ASSERT_TRUE(eventually([&] { return Subreaper::children_of(harness).size() == 1; }));
  pid_t tool = Subreaper::children_of(harness)[0];
  reaper.reap(harness);
  reaper.reap(tool);
  stdfs::path ledger = first->engine_dir() / "runtime" / ("children-" + std::to_string(port));
  ASSERT_TRUE(eventually([&] { return slurp(ledger).starts_with(std::to_string(harness) + "\t"); })) << slurp(ledger);
  ASSERT_EQ(::kill(harness, SIGUSR1), 0);
  ASSERT_TRUE(Subreaper::wait_gone(harness, 10s));
  ASSERT_TRUE(alive(tool));

  // A stranger leading a session whose id a record names, with another
  // start: that id was given out again, its session is not the engine's.
  pid_t stranger = start_session("sleep 95 & exec sleep 94");
  ASSERT_GT(stranger, 0);
  reaper.reap(stranger);
  ASSERT_TRUE(eventually([&] { return Subreaper::children_of(stranger).size() == 1; }));
  pid_t stranger_member = Subreaper::children_of(stranger)[0];
  reaper.reap(stranger_member);
  const std::string boot = slurp("/proc/sys/kernel/random/boot_id").substr(0, 36);
  {
    std::ofstream(ledger, std::ios::app) << stranger << "\tThu Jan  1 00:00:00 1970\t" << stranger << "\t" << stranger
                                         << "\t" << start_ticks(stranger) - 1 << "\t" << boot << "\n";
  }
  // And a process of this test's own, outside every recorded session.
  pid_t own = start_sleep("93");
  ASSERT_GT(own, 0);
  reaper.reap(own);

  c.reset();
  first->proc().signal(SIGKILL);
  ASSERT_TRUE(first->proc().wait_exit(10s));
  first.reset();
  ASSERT_TRUE(alive(tool));

  Engine second(engine(root.path(), "dev-1", port));
  EXPECT_TRUE(second.wait_log("INFO tillerd.orphan_sweep reaped=1 retained=0 outcome=sigterm")) << second.log_text();
  EXPECT_TRUE(Subreaper::wait_gone(tool, 10s)) << "the background tool outlived the sweep";
  for (pid_t p : {stranger, stranger_member, own}) EXPECT_TRUE(alive(p)) << p << " was signalled";
  EXPECT_FALSE(stdfs::exists(ledger)) << slurp(ledger);
  for (pid_t p : {stranger, stranger_member, own}) ::kill(p, SIGKILL);
}

TEST(OrphanSweep, AnEngineOnAUnixSocketKeepsItsLedgerToo) {
  Subreaper reaper;
  TempDir root("quorrin-fleet-sock");
  stdfs::path work = root.path() / "work";
  stdfs::create_directories(work);
  const std::string socket = (root.path() / "run" / "engine.sock").string();

  std::optional<Engine> first(std::in_place, engine(root.path(), "dev-1", 0, std::map<std::string, std::string>{}, socket));
  auto c = first->client();
  pid_t harness = spawned_pid(spawn(*c, spawn_msg(root.path(), "agent-s", work, kStays)));
  ASSERT_GT(harness, 0);
  ASSERT_TRUE(eventually([&] { return Subreaper::children_of(harness).size() == 1; }));
  pid_t sleeper = Subreaper::children_of(harness)[0];
  reaper.reap(harness);
  reaper.reap(sleeper);
  stdfs::path ledger;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (stdfs::directory_iterator it(first->engine_dir() / "runtime", ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.starts_with("children-sock-") && n.find(".tmp") == std::string::npos &&
          slurp(it->path()).find(std::to_string(harness) + "\t") != std::string::npos) {
        ledger = it->path();
        return true;
      }
    }
    return false;
  }));

  c.reset();
  first->proc().signal(SIGKILL);
  ASSERT_TRUE(first->proc().wait_exit(10s));
  first.reset();
  ASSERT_TRUE(alive(harness));

  // The socket the killed engine left is stale: the next one takes it over
  // and sweeps the same ledger.
  Engine second(engine(root.path(), "dev-1", 0, {}, socket));
  EXPECT_TRUE(second.wait_log("INFO tillerd.orphan_sweep reaped=2 retained=0 outcome=sigterm")) << second.log_text();
  EXPECT_TRUE(Subreaper::wait_gone(harness, 10s));
  EXPECT_TRUE(Subreaper::wait_gone(sleeper, 10s));
  EXPECT_FALSE(stdfs::exists(ledger));
}

TEST(OwnerClaims, TwoEnginesContendForOneAgentAndReleaseHandsItOver) {
  TempDir root("quorrin-fleet-claims");
  stdfs::path work = root.path() / "work";
  stdfs::create_directories(work);
  Engine a(engine(root.path(), "dev-1"));
  Engine b(engine(root.path(), "dev-2"));
  EXPECT_TRUE(a.wait_log("INFO tillerd.owner_claims dir=" + (root.path() / "runtime" / "owners").string()));
  auto ca = a.client();
  auto cb = b.client();

  ASSERT_GT(spawned_pid(spawn(*ca, spawn_msg(root.path(), "shared", work, "eof\n  exit 0\n", false))), 0);
  EXPECT_TRUE(a.wait_log("INFO tillerd.owner_claim agent=shared outcome=held"));
  stdfs::path lock = root.path() / "runtime" / "owners" / "shared.lock";
  EXPECT_EQ(slurp(lock), "Quorrin engine (dev-1)");

  auto refused = spawn(*cb, spawn_msg(root.path(), "shared", work, "eof\n  exit 0\n", false));
  ASSERT_TRUE(refused);
  EXPECT_EQ(msg_type(*refused), "error") << bj::serialize(*refused);
  EXPECT_EQ(msg_field(*refused, "code"), "agentOwnedElsewhere");
  EXPECT_EQ(msg_field(*refused, "message"), "held by Quorrin engine (dev-1)");
  EXPECT_TRUE(b.wait_log("outcome=refused"));

  // The release ends the agent in the first engine, whose reconcile gives
  // the claim back; the second engine takes it.
  ASSERT_TRUE(ca->send_text(envelope(R"({"type":"release"})", "shared")));
  auto released = ca->read_type("released", 15s);
  ASSERT_TRUE(released);
  EXPECT_TRUE(a.wait_log("INFO tillerd.owner_release agent=shared"));
  ASSERT_GT(spawned_pid(spawn(*cb, spawn_msg(root.path(), "shared", work, "eof\n  exit 0\n", false))), 0);
  EXPECT_TRUE(b.wait_log("INFO tillerd.owner_claim agent=shared outcome=held"));
  EXPECT_EQ(slurp(lock), "Quorrin engine (dev-2)");
}

TEST(Reaper, ReapsAHomelessChildThenTheAbandonedEnginesChildren) {
  Subreaper reaper;
  TempDir root("quorrin-fleet-reaper");
  stdfs::path gone = root.path() / "gone";
  stdfs::path kept = root.path() / "kept";
  stdfs::create_directories(gone);
  stdfs::create_directories(kept);
  Engine e(engine(root.path(), "dev-1", 0,
           {{"QUORRIN_TEST_REAPER_TICK_MS", "200"},
            {"QUORRIN_TILLERD_ABANDON_SECS", " 4 "},
            {"QUORRIN_TILLERD_FLAVOR", "dev"}}));
  EXPECT_TRUE(e.wait_log("INFO tillerd.reaper_start tick_s=0 abandon_grace_s=4 kill_grace_s=10"));
  auto c = e.client();
  pid_t homeless = spawned_pid(spawn(*c, spawn_msg(root.path(), "homeless", gone, kStays, false)));
  pid_t idle = spawned_pid(spawn(*c, spawn_msg(root.path(), "idle", kept, kStays)));
  ASSERT_GT(homeless, 0);
  ASSERT_GT(idle, 0);
  ASSERT_TRUE(eventually([&] { return Subreaper::children_of(idle).size() == 1; }));
  pid_t sleeper = Subreaper::children_of(idle)[0];
  reaper.reap(sleeper);

  stdfs::remove_all(gone);
  std::string p = std::to_string(homeless);
  EXPECT_TRUE(e.wait_log("WARN tillerd.child_reaping agent=homeless pid=" + p + " reason=cwdGone")) << e.log_text();
  EXPECT_TRUE(e.wait_log("WARN tillerd.child_reaped agent=homeless pid=" + p + " reason=cwdGone outcome=sigterm"));
  // Connected, the engine is not abandoned.
  EXPECT_EQ(e.log_text().find("daemon_abandoned"), std::string::npos);

  c.reset();
  EXPECT_TRUE(e.wait_log("WARN tillerd.daemon_abandoned reason=abandoned")) << e.log_text();
  std::string q = std::to_string(idle);
  EXPECT_TRUE(e.wait_log("WARN tillerd.child_reaped agent=idle pid=" + q + " reason=abandoned outcome=sigterm"));
  EXPECT_TRUE(e.wait_log("INFO tillerd.child_tree_swept agent=idle pid=" + q + " cause=reap"));
  EXPECT_TRUE(Subreaper::wait_gone(sleeper, 10s));
  EXPECT_TRUE(e.proc().wait_exit(15s)) << e.log_text();
}

}  // namespace
}  // namespace quorrin::test_support
