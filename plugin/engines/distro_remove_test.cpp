// The distribution's removal and the uninstall teardown against the wsl.exe
// stand-in: each way the removal ends, the rehome's undo after a refused
// unregistration, the engine stop of real processes, tmux session included,
// and the teardown's results and lines.
#include "plugin/engines/distro_remove.h"

#include <gtest/gtest.h>

#include "plugin/transport/host_wsl.h"
#include "plugin/transport/this_pc_distro.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/run_program.h"
#include "base/testing/scoped_unset.h"
#include "base/testing/temp_dir.h"
#include "platform/wsl_distro.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store_backend::RehomeKept;

constexpr std::string_view kRemoveMarker =
    R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":1766000000000,"image":"Ubuntu-24.04"})";

struct LaunchRefusal {
  std::string reason, text;
};

struct RemoveFixture : testing::Test {
  test_support::TempDir tmp{"quorrin-distro-remove"};
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  DistroContext ctx;
  std::shared_ptr<keeper::RemovalGate> removals = std::make_shared<keeper::RemovalGate>();

  void SetUp() override {
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", (tmp / "wsl").c_str(), 1);
    ::setenv("LOCALAPPDATA", (tmp / "local").c_str(), 1);
    ::setenv("PATH", (std::string(STANDINS_DIR) + ":/usr/bin:/bin").c_str(), 1);
    fs::create_directories(tmp / "wsl");
    ctx = distro_context_new();
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("QUORRIN_WSL_STANDIN_ROOT");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
  }
  fs::path distro() const { return tmp / "wsl" / "Quorrin"; }
  void make_distro(bool marker) {
    fs::create_directories(distro() / "etc" / "quorrin");
    if (marker) std::ofstream(distro() / "etc" / "quorrin" / "distro.json") << kRemoveMarker;
  }
  DistroRemoveDeps deps() {
    DistroRemoveDeps d;
    d.removals = removals;
    d.keeper = keeper_task_ops_this_pc(std::make_shared<keeper::KeeperRecords>(removals));
    d.marker_read = [](const std::string& name) { return platform::wsl_distro_root_file(name, "/etc/quorrin/distro.json"); };
    return d;
  }
};

TEST_F(RemoveFixture, EachWayTheRemovalEnds) {
  EXPECT_EQ(ctx.distro, "Quorrin");
  EXPECT_EQ(ctx.install_dir(), tmp / "local" / "quorrin" / "wsl" / "Quorrin");
  EXPECT_EQ(ctx.creating_path(), tmp / "local" / "quorrin" / "wsl" / "Quorrin.creating");
  struct Case {
    std::string name;
    bool exists, marker, creating, refuse;
    std::string hook;           // "none", "kept", or an error text
    bool undo_ok;
    std::string result;         // "absent" or the failure's code
    bool distro_left, undo_called;
  };
  const std::vector<Case> cases = {
      {"not installed: leftovers go", false, false, true, false, "none", true, "absent", false, false},
      {"ours, unregistered", true, true, false, false, "kept", true, "absent", false, false},
      {"half created", true, false, true, false, "none", true, "absent", false, false},
      {"someone else's", true, false, false, false, "none", true, "foreignDistro", true, false},
      {"the hook fails", true, true, false, false, "vuvudazidUnresolved", true, "vuvudazidUnresolved", true, false},
      {"refused, nothing to undo", true, true, false, true, "none", true, "unregisterFailed", true, false},
      {"refused, undone", true, true, false, true, "kept", true, "unregisterFailed", true, true},
      {"refused, undo fails", true, true, false, true, "kept", false, "unregisterFailedCatalogHome", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "wsl");
    fs::remove_all(tmp / "local");
    fs::create_directories(tmp / "wsl");
    fs::create_directories(ctx.install_dir());
    std::ofstream(ctx.install_dir() / "ext4.vhdx") << "disk";
    if (c.exists) make_distro(c.marker);
    if (c.creating) std::ofstream(ctx.creating_path()) << "1\n";
    if (c.refuse) std::ofstream(tmp / "wsl" / ".unregister-refused") << "";
    bool hook_called = false, undo_called = false;
    uint64_t in_flight = 0;
    std::string ready_word;
    RehomeHook hook = [&](const std::string& name) -> RehomeHookResult {
      hook_called = true;
      in_flight = distro_removals_in_flight(*removals);
      ready_word = deploy::distro_ready_check(*removals).state;
      EXPECT_EQ(name, "Quorrin");
      if (c.hook == "none") return std::nullopt;
      if (c.hook == "kept") return RehomeKept{tmp / "agents.json", "agents.json.stamped-1"};
      return std::unexpected(c.hook);
    };
    auto d = deps();
    d.undo = [&](const RehomeKept& k) -> std::expected<void, std::string> {
      undo_called = true;
      EXPECT_EQ(k.kept, "agents.json.stamped-1");
      if (c.undo_ok) return {};
      return std::unexpected(std::string("the kept stamped copy is unreadable (NotFound)"));
    };
    test_support::LogCapture logs;
    auto r = distro_remove_run(d, ctx, "Quorrin", hook);
    EXPECT_EQ(r ? r->state : r.error(), c.result);
    EXPECT_EQ(fs::exists(distro()), c.distro_left);
    EXPECT_EQ(undo_called, c.undo_called);
    EXPECT_EQ(hook_called, c.result != "foreignDistro");
    if (hook_called) {
      EXPECT_EQ(in_flight, 1u);
      EXPECT_EQ(ready_word, "removing");  // nothing starts in it meanwhile
    }
    EXPECT_EQ(distro_removals_in_flight(*removals), 0u);
    if (r) {
      EXPECT_EQ(r->distro, "Quorrin");
      EXPECT_FALSE(fs::exists(ctx.install_dir()));
      EXPECT_FALSE(fs::exists(ctx.creating_path()));
      EXPECT_TRUE(logs.has("[vuvudazid] INFO distro.removed distro=Quorrin"));
    } else {
      EXPECT_TRUE(fs::exists(ctx.install_dir()));
      EXPECT_FALSE(logs.has("distro.removed"));
    }
  }
}

TEST_F(RemoveFixture, AConfirmationOfAnotherCaseOrNoWslChangesNothing) {
  make_distro(true);
  bool hook_called = false;
  RehomeHook hook = [&](const std::string&) -> RehomeHookResult {
    hook_called = true;
    return std::nullopt;
  };
  test_support::LogCapture logs;
  EXPECT_EQ(distro_remove_run(deps(), ctx, "quorrin", hook).error(), "confirmMismatch");
  EXPECT_TRUE(logs.lines().empty());
  // WSL cannot tell (it waits for a restart, or it cannot be started).
  std::ofstream(tmp / "wsl" / ".restart-pending") << "";
  EXPECT_EQ(distro_remove_run(deps(), ctx, "Quorrin", hook).error(), "wslUnavailable");
  fs::remove(tmp / "wsl" / ".restart-pending");
  auto no_wsl = deps();
  no_wsl.wsl = [](const std::vector<std::string>&) -> std::expected<WslOutput, std::string> {
    return std::unexpected(std::string("wsl.exe did not start"));
  };
  EXPECT_EQ(distro_remove_run(no_wsl, ctx, "Quorrin", hook).error(), "wslUnavailable");
  EXPECT_FALSE(hook_called);
  EXPECT_TRUE(fs::exists(distro()));
  EXPECT_EQ(distro_removals_in_flight(*removals), 0u);
  // A keeper task that exists is removed first; its failure is only said.
  auto keeper = deps();
  keeper.keeper = {[] { return true; }, []() -> std::optional<std::string> { return "Access is denied."; }};
  EXPECT_TRUE(distro_remove_run(keeper, ctx, "Quorrin", hook));
  EXPECT_TRUE(logs.has("[vuvudazid] WARN keeper.task op=remove outcome=error err=Failed(\"Access is denied.\")"));
}

// The room's one gate: a removal counted there is what this PC's engine
// launch and the engine folder's lookup see, through the room's keeper
// records, while the distribution itself is still listed.
TEST_F(RemoveFixture, ARemovalInProgressStopsThisPcsEngineLaunch) {
  make_distro(true);
  EnginesState es;
  deploy::DeployRecords records;
  std::optional<LaunchRefusal> launch;
  std::optional<std::filesystem::path> dir_seen{"unset"};
  RehomeHook hook = [&](const std::string&) -> RehomeHookResult {
    auto r = deploy::engine_start_wsl(records, *es.deploy, es.keeper, deploy::EnsureSettings{});
    if (!r) launch = LaunchRefusal{r.error().reason, r.error().error.chain()};
    dir_seen = deploy::engine_dir_for_app(*es.removals, deploy::flavor_of("nightly", 5000));
    return std::nullopt;
  };
  auto d = deps();
  d.removals = es.removals;
  d.keeper = keeper_task_ops_this_pc(es.keeper);
  ASSERT_TRUE(distro_remove_run(d, ctx, "Quorrin", hook));
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->reason, "distroNotReady");
  EXPECT_EQ(launch->text, "distro state=removing");
  EXPECT_EQ(dir_seen, std::nullopt);
  // Once it is gone the room asks wsl.exe again.
  EXPECT_EQ(deploy::distro_ready_check(*es.removals).state, "missing");
}

// Runs `words` inside the stand-in's distribution.
int in_distro(const fs::path& root, std::vector<std::string> words) {
  std::vector<std::string> argv{STANDINS_DIR "/wsl.exe", "-d", "Quorrin", "--"};
  for (auto& w : words) argv.push_back(std::move(w));
  return test_support::run_program(argv, {{"QUORRIN_WSL_STANDIN_ROOT", root.string()}}).status;
}

// A child with its output on /dev/null: nothing of its may hold the test's
// output open once it ends.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> a;
    for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// Waits until `pid` runs `program` (its exec is done): a process still in
// the fork has the test's command line, which no stop would match.
bool runs_program(pid_t pid, const std::string& program, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(program) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(RemoveFixture, TheEngineStopEndsWhatRunsFromTheEngineFolder) {
  make_distro(true);
  deploy::EnsureSettings s;
  s.ports[0] = 47044;
  s.ports[1] = 47045;
  const deploy::Flavor f = deploy::flavor_of(s.channel_word, s.port_base);
  // The stand-in's programs see this test's XDG_DATA_HOME.
  const fs::path data = tmp / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const fs::path dir = deploy::engine_dir_in_distro("/nowhere", data.string(), f);
  fs::create_directories(dir / "bin");
  // One engine that leaves on the termination signal, one that ignores it,
  // and the keeper's hold script.
  fs::create_symlink("/bin/sleep", dir / "bin" / "engine-a");
  {
    std::ofstream(dir / "bin" / "stubborn") << "#!/bin/bash\ntrap '' TERM\n: >\"$0.ready\"\nwhile :; do sleep 0.1; done\n";
    std::ofstream(dir / "keeper-hold.sh") << "#!/bin/bash\nwhile :; do sleep 0.1; done\n";
  }
  fs::permissions(dir / "bin" / "stubborn", fs::perms::owner_all);
  fs::permissions(dir / "keeper-hold.sh", fs::perms::owner_all);
  std::vector<pid_t> kids;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {(dir / "bin" / "engine-a").string(), "300"}, {(dir / "bin" / "stubborn").string()},
           {(dir / "keeper-hold.sh").string()}})
    kids.push_back(spawn_quiet(argv));
  // A session of the app's tmux server in the distribution, for one port.
  ASSERT_EQ(in_distro(tmp / "wsl", {"tmux", "-L", "quorrin", "new-session", "-d", "-s", "qr-eng-47045", "sleep", "300"}), 0);
  // Each runs its program, and the stubborn one ignores the signal already.
  EXPECT_TRUE(runs_program(kids[0], (dir / "bin" / "engine-a").string()));
  EXPECT_TRUE(runs_program(kids[2], (dir / "keeper-hold.sh").string()));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !fs::exists(dir / "bin" / "stubborn.ready") && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir / "bin" / "stubborn.ready"));

  UninstallTarget target{"Quorrin", std::nullopt};
  auto stopped = engine_stop_wsl(target, s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(*stopped);
  for (pid_t pid : kids) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_NE(in_distro(tmp / "wsl", {"tmux", "-L", "quorrin", "has-session", "-t", "=qr-eng-47045"}), 0);
  // Nothing left: not stopped. No distribution named: nothing runs.
  stopped = engine_stop_wsl(target, s);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(engine_stop_wsl(UninstallTarget{}, s), false);
  // A distribution that is not there: its home cannot be read.
  EXPECT_FALSE(engine_stop_wsl(UninstallTarget{"Gone", std::nullopt}, s));
}

// A distribution removed and made again is made for the same user (named
// from the Windows user), so the home read once stays for the run; the
// folder of its ssh sockets lay in the old one's disk and is made anew.
TEST_F(RemoveFixture, ADistributionRemovedAndMadeAgainKeepsItsHomeAndMakesItsSocketFolderAnew) {
  transport::host_wsl_forget_all();
  test_support::TempDir runtime{"qr-run", 40};
  // The socket folder in the test's own runtime folder, the runner's put back after.
  test_support::ScopedUnset runner_runtime{"XDG_RUNTIME_DIR"};
  struct Unset {
    ~Unset() { ::unsetenv("XDG_RUNTIME_DIR"); }
  } unset_after;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto made = [&] {
    make_distro(true);
    std::ofstream(distro() / "etc" / "default-user") << "alice\n";
  };
  made();
  const std::string home = (distro() / "home/alice").string();
  ASSERT_EQ(transport::host_wsl_home("Quorrin").value_or(""), home);
  auto sockets = transport::host_wsl_socket_dir("Quorrin");
  ASSERT_TRUE(sockets) << sockets.error();
  ASSERT_TRUE(fs::is_directory(*sockets)) << *sockets;
  auto r = distro_remove_run(deps(), ctx, "Quorrin", [](const std::string&) -> RehomeHookResult { return std::nullopt; });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->state, "absent");
  EXPECT_FALSE(fs::exists(distro()));
  // Kept: answered without the distribution.
  EXPECT_EQ(transport::host_wsl_home("Quorrin").value_or(""), home);
  // The stand-in's runtime folder is this machine's; a real distribution's
  // goes with its disk.
  fs::remove_all(runtime.path() / ("quorrin-" + std::to_string(::getuid())));
  made();
  EXPECT_EQ(transport::host_wsl_home("Quorrin").value_or(""), home);
  auto again = transport::host_wsl_socket_dir("Quorrin");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *sockets);
  EXPECT_TRUE(fs::is_directory(*again)) << *again;
  transport::host_wsl_forget_all();
}

// The stop reads the home with the distribution's own shell: one whose
// HOME is no absolute path ends the stop with the reader's word.
TEST_F(RemoveFixture, TheEngineStopOfADistributionWithoutAUsableHomeIsUnreadable) {
  make_distro(true);
  fs::create_directories(distro() / "usr" / "local" / "bin");
  std::ofstream(distro() / "usr" / "local" / "bin" / "bash") << "#!/bin/sh\nHOME=relative exec /bin/bash \"$@\"\n";
  fs::permissions(distro() / "usr" / "local" / "bin" / "bash", fs::perms::owner_all);
  auto stopped = engine_stop_wsl(UninstallTarget{"Quorrin", std::nullopt}, deploy::EnsureSettings{});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "distro home unreadable");
}

TEST_F(RemoveFixture, TheEngineStopMatchesAFolderWithPatternCharactersLiterally) {
  make_distro(true);
  deploy::EnsureSettings s;
  s.ports[0] = 47046;
  s.ports[1] = 47047;
  const deploy::Flavor f = deploy::flavor_of(s.channel_word, s.port_base);
  // Each folder name beside a sibling that the folder read as a pattern
  // would match: "." any character, "+" and "*" repeats, "[y]" a class.
  const std::vector<std::pair<std::string, std::string>> cases = {{"a.b+c*", "aXbbb"}, {"x[y]", "xy"}};
  for (const auto& [name, sibling] : cases) {
    SCOPED_TRACE(name);
    const fs::path data = tmp / name;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Another data home: what the app keeps of the distribution's goes.
    transport::host_wsl_forget_all();
    const fs::path dir = deploy::engine_dir_in_distro("/nowhere", data.string(), f);
    const fs::path other = deploy::engine_dir_in_distro("/nowhere", (tmp / sibling).string(), f);
    for (const fs::path& d : {dir, other}) {
      fs::create_directories(d / "bin");
      fs::create_symlink("/bin/sleep", d / "bin" / "engine");
    }
    pid_t engine = spawn_quiet({(dir / "bin" / "engine").string(), "300"});
    pid_t neighbour = spawn_quiet({(other / "bin" / "engine").string(), "300"});
    ASSERT_TRUE(runs_program(engine, (dir / "bin" / "engine").string()));
    ASSERT_TRUE(runs_program(neighbour, (other / "bin" / "engine").string()));
    auto stopped = engine_stop_wsl(UninstallTarget{"Quorrin", std::nullopt}, s);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(*stopped);
    int status = 0;
    EXPECT_EQ(::waitpid(engine, &status, 0), engine);
    EXPECT_EQ(::waitpid(neighbour, &status, WNOHANG), 0) << "the sibling's process was ended";
    ::kill(neighbour, SIGKILL);
    ::waitpid(neighbour, &status, 0);
  }
}

// A command of the distribution that meets its move (or removal) between
// the stand-in's look and its first folder makes no empty distribution in
// its place: one the next look would take for the distribution moved, and
// that keeps the moved one from coming back. Nor does it fail a removal.
TEST(WslStandin, ACommandMeetingTheDistributionsMoveOrRemovalNeitherMakesItAgainNorFailsTheRemoval) {
  test_support::TempDir tmp{"quorrin-wsl-move"};
  const fs::path root = tmp / "wsl", distro = root / "Quorrin", away = root / "Elsewhere";
  fs::create_directories(distro / "home" / "quorrin");
  std::atomic<bool> stop{false};
  std::vector<std::thread> commands;
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, commands};
  for (int k = 0; k < 4; ++k)
    commands.emplace_back([&] {
      while (!stop) (void)in_distro(root, {"true"});
    });
  int made_again = 0;
  for (int i = 0; i < 300; ++i) {
    fs::rename(distro, away);
    // While it is away, one command of its own: refused, as the others
    // that start meanwhile.
    EXPECT_NE(in_distro(root, {"true"}), 0);
    std::error_code ec;
    for (int tries = 0; fs::exists(distro, ec) && tries < 100; ++tries) {
      made_again += tries == 0;
      fs::remove_all(distro, ec);
    }
    fs::rename(away, distro, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(made_again, 0);
  EXPECT_EQ(in_distro(root, {"true"}), 0);
  // Its removal beside them: each ends whole, whatever was starting in it.
  int failed = 0, left = 0;
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(distro / "home" / "quorrin");
    auto r = test_support::run_program({STANDINS_DIR "/wsl.exe", "--unregister", "Quorrin"},
                                       {{"QUORRIN_WSL_STANDIN_ROOT", root.string()}});
    failed += r.status != 0;
    std::error_code ec;
    left += fs::exists(distro, ec);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(left, 0);
}

TEST(UninstallTeardown, ResultsLinesAndTheSummary) {
  struct Case {
    std::string name;
    bool keeper_exists;
    std::optional<std::string> keeper_err;
    bool present;
    std::expected<bool, std::string> stop;
    std::optional<std::string> distro_err;
    bool remove;
    uint8_t keeper, engine, distro;
    std::string summary, warn;
  };
  const std::vector<Case> cases = {
      {"all fine, kept", true, std::nullopt, true, true, std::nullopt, false, 0, 0, 0,
       "[vuvudazid] INFO uninstall.cleanup keeper=removed distro=kept", ""},
      {"absent keeper, removed", false, std::nullopt, true, false, std::nullopt, true, 1, 1, 1,
       "[vuvudazid] INFO uninstall.cleanup keeper=absent distro=removed", ""},
      {"no distribution", false, std::nullopt, false, true, std::nullopt, true, 1, 1, 1,
       "[vuvudazid] INFO uninstall.cleanup keeper=absent distro=removed", ""},
      {"no distribution, kept", false, std::nullopt, false, true, std::nullopt, false, 1, 1, 0,
       "[vuvudazid] INFO uninstall.cleanup keeper=absent distro=kept", ""},
      {"keeper fails", true, "\n  Access is denied.  \nmore", true, true, std::nullopt, false, 2, 0, 0,
       "[vuvudazid] WARN uninstall.cleanup keeper=failed distro=kept",
       "[vuvudazid] WARN uninstall.cleanup_error step=keeper err=Access is denied."},
      {"only the stop fails", false, std::nullopt, true, std::unexpected(std::string(" \n \n")), std::nullopt, true, 1, 2,
       1, "[vuvudazid] WARN uninstall.cleanup keeper=absent distro=removed",
       "[vuvudazid] WARN uninstall.cleanup_error step=engine err=-"},
      {"the removal fails", false, std::nullopt, true, true, "unregisterFailed", true, 1, 0, 2,
       "[vuvudazid] WARN uninstall.cleanup keeper=absent distro=failed",
       "[vuvudazid] WARN uninstall.cleanup_error step=distro err=unregisterFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool removal_asked = false, stop_asked = false;
    TeardownOps ops;
    ops.keeper_query = [&](const UninstallTarget&) { return c.keeper_exists; };
    ops.keeper_remove = [&](const UninstallTarget&) { return c.keeper_err; };
    ops.distro_present = [&](const UninstallTarget&) { return c.present; };
    ops.engine_stop = [&](const UninstallTarget&) {
      stop_asked = true;
      return c.stop;
    };
    ops.distro_remove = [&](const UninstallTarget&) {
      removal_asked = true;
      return c.distro_err;
    };
    test_support::LogCapture logs;
    auto r = engine_uninstall(UninstallTarget{"Quorrin", std::nullopt}, ops, c.remove);
    EXPECT_EQ(r.keeper, c.keeper);
    EXPECT_EQ(r.engine, c.engine);
    EXPECT_EQ(r.distro, c.distro);
    EXPECT_EQ(uninstall_cleanup_log(r), c.summary);
    EXPECT_EQ(stop_asked, c.present);
    EXPECT_EQ(removal_asked, c.present && c.remove);
    const char* outcome = c.engine == 0 ? "stopped" : c.engine == 1 ? "notRunning" : "failed";
    EXPECT_TRUE(logs.has(std::string("[vuvudazid] INFO uninstall.engine outcome=") + outcome));
    EXPECT_EQ(logs.matching("uninstall.cleanup_error").size(), c.warn.empty() ? 0u : 1u);
    if (!c.warn.empty()) {
      EXPECT_TRUE(logs.has(c.warn)) << testing::PrintToString(logs.lines());
    }
  }
  // The target: always the app's own distribution; the document under the
  // app config folder beside the shell folder.
  auto t = uninstall_cleanup_paths(fs::path("/roaming/com.quorrin.nightly"));
  EXPECT_EQ(t.distro, "Quorrin");
  EXPECT_EQ(t.vuvudazid_path, fs::path("/roaming/quorrin/apps/agents/agents.json"));
  EXPECT_FALSE(uninstall_cleanup_paths(std::nullopt).vuvudazid_path);
}

}  // namespace
}  // namespace quorrin::agents
