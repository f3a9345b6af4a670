// The roads that delete this PC's clones in its distribution, against a
// distribution whose files the app reaches only as Windows reaches them:
// through the platform's mapping of its paths. The wsl.exe stand-in's
// installed distribution names its user's home /home/<user>, as its
// account database does (QUORRIN_TEST_WSL_HOMES_INSIDE), a folder that is
// not this machine's; the document names the clones so, and only the
// mapping leads to the distribution's folder. Every road must remove the
// files there: one that called the file system on the names themselves
// would find nothing and leave them all. And the answer they all stand on,
// where this PC's agents live, is asked of WSL once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/json.hpp>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/shell/ipc.h"
#include "plugin/clone/remove.h"
#include "plugin/clone_commands/clone_commands.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/lifecycle/clone_gc.h"
#include "plugin/lifecycle/clone_gc_evict.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/this_pc_distro.h"

#ifndef QUORRIN_STANDINS_DIR
#error "QUORRIN_STANDINS_DIR names the stand-ins"
#endif

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;
namespace bj = boost::json;

// The distribution's user: a name no home of this machine has.
constexpr const char* kUser = "qrpaths";

struct DistroPaths : ::testing::Test {
  test_support::TempDir dir{"qr-dpaths"};
  stdfs::path wsl_root = dir.path() / "wsl";
  stdfs::path distro = wsl_root / "Quorrin";
  std::optional<std::string> old_home, old_path;
  AppState st;
  CommandRuns runs;
  Dispatcher d{Dispatcher::Hooks{[this] { return &st; }, [this] { return &runs; },
                                 [](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }}};

  static std::optional<std::string> env(const char* k) {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  int wsl(const std::string& args) const {
    return std::system(("'" + std::string(QUORRIN_STANDINS_DIR) + "/wsl.exe' " + args + " >/dev/null 2>&1").c_str());
  }
  void SetUp() override {
    old_home = env("HOME");
    old_path = env("PATH");
    stdfs::create_directories(dir.path() / "home");
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", wsl_root.c_str(), 1);
    ::setenv("QUORRIN_TEST_WSL_HOMES_INSIDE", "1", 1);
    ::setenv("PATH", (std::string(QUORRIN_STANDINS_DIR) + ":" + old_path.value_or("/usr/bin:/bin")).c_str(), 1);
    stdfs::create_directories(wsl_root);
    ASSERT_EQ(wsl("--install Ubuntu-24.04 --name Quorrin --location '" + (dir.path() / "disk").string() +
                  "' --web-download --no-launch"),
              0);
    if (wsl("-d Quorrin -u root -e useradd -m " + std::string(kUser)) != 0)
      GTEST_SKIP() << "the distribution's root cannot add its user here";
    ASSERT_EQ(wsl("--manage Quorrin --set-default-user " + std::string(kUser)), 0);
    transport::host_wsl_forget_all();
    // The distribution's home as it names it, and as the app reaches it.
    auto home = transport::this_pc_distro_home();
    ASSERT_TRUE(home) << home.error();
    ASSERT_EQ(home->home, "/home/" + std::string(kUser));
    ASSERT_EQ(home->home_for_app, distro / "home" / kUser);
    clone_commands_install(d);
  }
  void TearDown() override {
    (void)wsl("--terminate Quorrin");
    ::unsetenv("QUORRIN_TEST_WSL_HOMES_INSIDE");
    ::unsetenv("QUORRIN_WSL_STANDIN_ROOT");
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    if (old_path) ::setenv("PATH", old_path->c_str(), 1);
  }

  // A path of the app's folder there, as the document names it and as it
  // lies in the distribution's folder.
  static stdfs::path named(const std::string& rel) { return stdfs::path("/home/" + std::string(kUser) + "/.quorrin") / rel; }
  stdfs::path opened(const std::string& rel) const { return distro / "home" / kUser / ".quorrin" / rel; }
  void file(const std::string& rel, const std::string& text = "work\n") const {
    stdfs::create_directories(opened(rel).parent_path());
    std::ofstream(opened(rel)) << text;
  }
  bool there(const std::string& rel) const { return stdfs::exists(stdfs::symlink_status(opened(rel))); }

  // The document: projects with agents whose clones are in the distribution.
  void document(const std::vector<std::pair<std::string, std::vector<std::string>>>& projects, int64_t created = 1) {
    vz::Vuvudazid doc;
    for (const auto& [pid, agents] : projects) {
      vz::Project p;
      p.id = pid;
      p.name = pid;
      p.path = dir.path() / ("project-" + pid);
      stdfs::create_directories(p.path);
      for (const auto& a : agents) {
        vz::Agent ag;
        ag.id = a.substr(a.find('/') + 1);
        ag.kind = vz::HarnessKind::claude;
        ag.created_at = created;
        ag.clone_path = named("clones/" + a);
        p.agents.push_back(ag);
      }
      doc.projects.push_back(p);
    }
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc = doc;
  }

  std::pair<bool, std::string> call(std::string_view cmd, bj::object args) {
    auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|" + std::string(cmd);
    inv.args = std::move(args);
    inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke(std::string(cmd), inv));
    if (!*answer) return {false, "no answer"};
    return {(*answer)->ok, (*answer)->body};
  }
};

// An agent's removal takes its clone, and, when the agent came from a
// project that is gone (a merge), that project's folders there too.
TEST_F(DistroPaths, AnAgentsRemovalTakesItsCloneAndItsFirstProjectsFolders) {
  document({{"p2", {"p1/a1", "p2/a2"}}});
  file("clones/p1/a1/src/main.c");
  file("clones/p1/.spare/x");
  file("base/p1/README");
  file("clones/p2/a2/keep");
  RemovalSnapshot s;
  s.project_id = "p2";
  s.agent_id = "a1";
  s.project_folder = dir.path() / "project-p2";
  s.clone_folder = named("clones/p1/a1");
  s.in_distro = true;
  test_support::LogCapture logs;
  app_removal_host(st)->teardown_agent(s, nullptr);
  std::string said;
  for (const auto& l : logs.lines()) said += l + "\n";
  EXPECT_FALSE(there("clones/p1/a1")) << said;
  EXPECT_FALSE(there("clones/p1")) << said;
  EXPECT_FALSE(there("base/p1")) << said;
  EXPECT_TRUE(there("clones/p2/a2/keep"));
}

// Idle clones lose their build caches, found where the app opens them.
TEST_F(DistroPaths, EvictionEmptiesAnIdleClonesCaches) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() + 400000;
  document({{"p2", {"p2/e1"}}}, now - 300000);
  file("clones/p2/e1/target/debug/out.bin", std::string(4096, 'o'));
  file("clones/p2/e1/src/main.rs");
  GcEvictTimings t;
  t.clock = [now] { return now; };
  gc_evict_run(st, t);
  EXPECT_FALSE(there("clones/p2/e1/target"));
  EXPECT_TRUE(there("clones/p2/e1/src/main.rs"));
}

// The start-up sweep lists what no agent owns there, by the names the
// document uses, and deletes a half-built folder; orphan removal then
// takes what the page picks from that list.
TEST_F(DistroPaths, TheSweepListsOrphansByTheirNamesAndOrphanRemovalTakesThem) {
  document({{"p2", {"p2/a1"}}});
  file("clones/p2/a1/src/main.c");
  file("clones/p2/lost/notes");
  file("clones/p2/a9.quorrin-warming/half");
  auto plan = gc_sweep_plan(st);
  ASSERT_TRUE(plan);
  auto orphans = clone_gc_sweep_task(st, *plan, false);
  EXPECT_EQ(orphans, std::vector<stdfs::path>{named("clones/p2/lost")});
  EXPECT_FALSE(there("clones/p2/a9.quorrin-warming"));
  EXPECT_TRUE(there("clones/p2/a1/src/main.c"));
  ASSERT_TRUE(there("clones/p2/lost/notes"));

  auto r = call("orphan_clone_remove", {{"path", named("clones/p2/lost").string()}});
  EXPECT_TRUE(r.first) << r.second;
  EXPECT_FALSE(there("clones/p2/lost"));
  EXPECT_TRUE(there("clones/p2/a1/src/main.c"));
  EXPECT_TRUE(st.get<LifecycleState>().orphan_clones.lock()->empty());
}

// Where this PC's agents live is asked of WSL once: the history's, the
// harness home's and the clone trees' reads of it run no wsl.exe again,
// with a distribution and without one, until the distribution is made or
// a removal passes the gate; then it is asked once more.
TEST(ThisPcDistroKept, OneLookServesEveryReadUntilTheDistributionChanges) {
  test_support::TempDir dir{"qr-dkept"};
  const stdfs::path runs = dir.path() / "runs.txt";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(QUORRIN_STANDINS_DIR) + ":" + old_path).c_str(), 1);
  ::setenv("QUORRIN_WSL_STANDIN_ROOT", (dir.path() / "wsl").c_str(), 1);
  ::setenv("QUORRIN_TEST_WSL_RUNS", runs.c_str(), 1);
  auto asked = [&] {
    std::map<std::string, int> n;
    std::ifstream in(runs);
    for (std::string line; std::getline(in, line);)
      ++n[line.starts_with("-d ") ? "run" : line];
    stdfs::remove(runs);
    return n;
  };
  using Asked = std::map<std::string, int>;
  // No distribution: the clone trees and the harness home ask nothing more
  // (nothing kept of the distributions of the tests before this one).
  stdfs::create_directories(dir.path() / "wsl");
  transport::host_wsl_forget_all();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(clone::clone_distro_clones_tree());
    EXPECT_EQ(transport::this_pc_distro_state(), "missing");
  }
  EXPECT_EQ(asked(), (Asked{{"--status", 1}, {"-l -q", 1}}));
  // Made (as the creation drops what was kept): asked once more, its home
  // read once.
  stdfs::create_directories(dir.path() / "wsl/Quorrin/home/quorrin");
  transport::host_wsl_forget_all();
  for (int i = 0; i < 5; ++i) {
    auto home = transport::this_pc_distro_home();
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(clone::clone_distro_clones_tree(), home->clones());
  }
  EXPECT_EQ(asked(), (Asked{{"--status", 1}, {"-l -q", 1}, {"run", 1}}));
  // A removal passing the gate: WSL is asked again; the home stays known.
  {
    keeper::RemovalGate gate;
    keeper::RemovalCount removing(gate);
  }
  EXPECT_EQ(transport::this_pc_distro_state(), "ready");
  EXPECT_TRUE(transport::this_pc_distro_home());
  EXPECT_EQ(asked(), (Asked{{"--status", 1}, {"-l -q", 1}}));
  ::unsetenv("QUORRIN_TEST_WSL_RUNS");
  ::unsetenv("QUORRIN_WSL_STANDIN_ROOT");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace quorrin::agents
