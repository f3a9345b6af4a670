// The start-up clone sweep on real folders: how a name is read (with the
// builder's pid tested here, and the answer of a build that cannot test
// it), what is deleted, kept, pruned or listed as an orphan, and the small
// folder-name helpers it rests on.
#include "plugin/lifecycle/clone_gc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "plugin/clone/background.h"
#include "plugin/clone/remove.h"
#include "plugin/clone/staging_maker.h"
#include "engine/fleet/procstat.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/lifecycle/lifecycle_state.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;
using test_support::TempDir;
using vz::testing::any_line;

void gct_write(const stdfs::path& p, const std::string& text = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A pid that was a process of ours and has ended (reaped).
pid_t gct_dead_pid() {
  pid_t c = ::fork();
  if (c == 0) ::_exit(0);
  int status = 0;
  ::waitpid(c, &status, 0);
  return c;
}

TEST(GcNames, TheBuildersPidDecidesHereAndAWindowsBuildKeepsEveryStagingName) {
  // A live builder: a child of ours, waiting.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string live = std::to_string(child), dead = std::to_string(gct_dead_pid());
  struct Case {
    std::string name;
    GcClass here, windows;
  } cases[] = {
      {"agent-1", GcClass::plain, GcClass::plain},
      {".spare-p1", GcClass::plain, GcClass::plain},
      {"node_modules.quorrin-warming", GcClass::discard, GcClass::discard},
      {".building-agent-1-" + live + "-0", GcClass::in_use, GcClass::in_use},
      {".building-agent-1-" + dead + "-0", GcClass::gone, GcClass::in_use},
      {".trash-agent-1-" + dead + "-12", GcClass::gone, GcClass::in_use},
      {".trash-agent-1-" + live + "-12", GcClass::in_use, GcClass::in_use},
      {"x.quorrin-warming-" + dead + "-7", GcClass::gone, GcClass::in_use},
      {"x.quorrin-warming-" + live + "-7", GcClass::in_use, GcClass::in_use},
      // No pid to test: in use, whatever follows the prefix.
      {".building-spare-b", GcClass::in_use, GcClass::in_use},
      {".trash-", GcClass::in_use, GcClass::in_use},
      {".building-x-0-0", GcClass::in_use, GcClass::in_use},
      {".building-app-512", GcClass::in_use, GcClass::in_use},
      {".trash-app-12a-3", GcClass::in_use, GcClass::in_use},
      {".trash-app-+" + dead + "-3", GcClass::gone, GcClass::in_use},
      {".building-app-99999999999-0", GcClass::in_use, GcClass::in_use},
      // The counter must be a number too: pid 512 is never asked about.
      {".building-app-512-x", GcClass::in_use, GcClass::in_use},
      {".building-app-" + dead + "-", GcClass::in_use, GcClass::in_use},
      {".trash-app-" + dead + "-4294967296", GcClass::in_use, GcClass::in_use},
      {".trash-app-" + dead + "-+4294967295", GcClass::gone, GcClass::in_use},
      // The staging prefix is read before any warming marker.
      {".building-x.quorrin-warming", GcClass::in_use, GcClass::in_use},
      {".trash-app.quorrin-warming", GcClass::in_use, GcClass::in_use},
      {".building-app-" + dead + "-0.quorrin-warming", GcClass::in_use, GcClass::in_use},
      {".building-app.quorrin-warming-" + dead + "-7", GcClass::gone, GcClass::in_use},
      // The first marker decides: another one after it is no bare marker.
      {"a.quorrin-warming.quorrin-warming", GcClass::plain, GcClass::plain},
      // Not a warming name: plain.
      {"x.quorrin-warming-12", GcClass::plain, GcClass::plain},
      {"x.quorrin-warming-" + dead + "-7x", GcClass::plain, GcClass::plain},
  };
  vz::testing::LogCapture logs;
  for (const auto& c : cases) {
    EXPECT_EQ(gc_pid_alive(c.name), c.here) << c.name;
    EXPECT_EQ(gc_pid_alive(c.name, false), c.windows) << c.name;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto lines = logs.take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("platform.unsupported op=gc.pid_alive") != std::string::npos; }),
            1);
}

TEST(GcNames, SpareNamesAndEmptiedGroupFolders) {
  EXPECT_EQ(clone::spare_dir_name_parse(".spare-abc12"), "abc12");
  for (const char* n : {".spare-", ".spare-a_b", ".spare-a-b", ".Spare-abc", "spare-abc", ".spare"})
    EXPECT_FALSE(clone::spare_dir_name_parse(n)) << n;

  TempDir dir{"gc-parent"};
  auto junk_only = dir.path() / "a", junk_dir = dir.path() / "b", other = dir.path() / "c";
  gct_write(junk_only / ".DS_Store");
  stdfs::create_directories(junk_dir / ".DS_Store");
  gct_write(other / "keep");
  EXPECT_TRUE(clone::clone_remove_within({dir.path()}, junk_only, clone::RemoveMode::if_empty));
  EXPECT_FALSE(stdfs::exists(junk_only));
  for (const auto& d : {junk_dir, other}) {
    auto r = clone::clone_remove_within({dir.path()}, d, clone::RemoveMode::if_empty);
    ASSERT_FALSE(r) << d;
    EXPECT_TRUE(r.error().starts_with("remove clone parent dir " + d.string() + ": ")) << r.error();
    EXPECT_TRUE(stdfs::exists(d));
  }
  EXPECT_TRUE(clone::clone_remove_within({dir.path()}, dir.path() / "never", clone::RemoveMode::if_empty));
}

struct GcSweep : ::testing::Test {
  TempDir root{"gc-sweep"};
  stdfs::path home = root.path() / "home";
  stdfs::path projects = home / ".quorrin/projects";
  stdfs::path project = root.path() / "proj";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  vz::testing::TestApp app;
  AppState st;
  void SetUp() override {
    stdfs::create_directories(projects);
    stdfs::create_directories(project);
    ::setenv("HOME", home.c_str(), 1);
    st.vuvudazid = app.state;
    st.events = app.events;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data", home);
  }
  void TearDown() override { ::setenv("HOME", old_home.c_str(), 1); }
  void projects_are(std::vector<std::string> ids, std::vector<vz::Agent> agents) {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with(ids.front());
    d.projects[0].path = project;
    d.projects[0].agents = std::move(agents);
    for (size_t i = 1; i < ids.size(); ++i) {
      auto p = d.projects[0];
      p.id = ids[i];
      p.agents.clear();
      d.projects.push_back(p);
    }
  }
};

TEST_F(GcSweep, LeftoversGoOrphansAreListedAndASparesStaleCachesArePruned) {
  const std::string live = std::to_string(::getpid()), dead = std::to_string(gct_dead_pid());
  auto group = projects / "proj-p1";
  auto clone = group / "agent-a1";
  vz::Agent a1;
  a1.id = "a1";
  a1.clone_path = clone;
  projects_are({"p1"}, {a1});
  // Inside the agent's clone: a dead builder's staging goes, a live one's
  // stays, a warming folder goes; dependencies are not entered.
  gct_write(clone / ("src/.building-n-" + dead + "-0/f"));
  gct_write(clone / ("src/.building-n-" + live + "-0/f"));
  gct_write(clone / "src/deep/w.quorrin-warming/f");
  gct_write(clone / "node_modules/x.quorrin-warming/f");
  // Beside the clones.
  auto dead_stage = group / (".building-agent-b-" + dead + "-0"), live_stage = group / (".building-agent-c-" + live + "-0");
  gct_write(dead_stage / "a.txt");
  gct_write(live_stage / "a.txt");
  gct_write(live_stage / ("inner/.trash-q-" + dead + "-1/f"));
  gct_write(group / ".spare-zz99/a.txt");
  gct_write(group / ".spare-a-b/a.txt");
  gct_write(group / ".spare/a.txt");
  gct_write(group / "notes.txt");
  gct_write(group / "file.quorrin-warming");
  gct_write(group / "lost/a.txt");
  // The project's spare: a target its project lacks goes, one it has stays,
  // node_modules is never looked into.
  auto spare = group / ".spare-p1";
  gct_write(spare / "target/debug/big");
  gct_write(spare / "web/.next/cache");
  gct_write(spare / "node_modules/dep/target/t");
  gct_write(project / "web/.next/keep");
  // A group emptied of all but desktop junk goes.
  gct_write(projects / "old-p7/.DS_Store");
  gct_write(projects / "stray.txt");
  stdfs::create_directory_symlink(root.path(), projects / "linked-p8");

  auto plan = gc_sweep_plan(st);
  ASSERT_TRUE(plan);
  plan->distro_root = root.path() / "no-distro";
  // A project added after the plan was taken keeps its spare.
  gct_write(group / ".spare-late1/a.txt");
  {
    std::lock_guard lk(app.state->document.mutex);
    auto p = app.state->document.doc.projects[0];
    p.id = "late1";
    p.agents.clear();
    app.state->document.doc.projects.push_back(p);
  }
  vz::testing::LogCapture logs;
  (void)app.events->take();
  auto orphans = clone_gc_sweep_task(st, *plan, false);
  auto lines = logs.take();

  std::sort(orphans.begin(), orphans.end());
  std::vector<stdfs::path> want{group / ".spare", group / ".spare-a-b", dead_stage, group / "lost"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(orphans, want);
  auto stored = *st.get<LifecycleState>().orphan_clones.lock();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, want);
  for (const auto& o : want) EXPECT_TRUE(stdfs::exists(o)) << o;

  EXPECT_FALSE(stdfs::exists(clone / ("src/.building-n-" + dead + "-0")));
  EXPECT_TRUE(stdfs::exists(clone / ("src/.building-n-" + live + "-0/f")));
  EXPECT_FALSE(stdfs::exists(clone / "src/deep/w.quorrin-warming"));
  EXPECT_TRUE(stdfs::exists(clone / "node_modules/x.quorrin-warming/f"));
  EXPECT_TRUE(stdfs::exists(live_stage / "a.txt"));
  EXPECT_FALSE(stdfs::exists(live_stage / ("inner/.trash-q-" + dead + "-1")));
  EXPECT_FALSE(stdfs::exists(group / ".spare-zz99"));
  EXPECT_TRUE(stdfs::exists(group / ".spare-late1/a.txt"));
  EXPECT_TRUE(any_line(lines, "spare_suppressed_live path=" + (group / ".spare-late1").string()));
  EXPECT_TRUE(stdfs::exists(group / "notes.txt"));
  EXPECT_FALSE(stdfs::exists(group / "file.quorrin-warming"));
  EXPECT_FALSE(stdfs::exists(spare / "target"));
  EXPECT_TRUE(any_line(lines, "gc_spare_prune dst=" + (spare / "target").string() + " rel=target reason=source-gone"));
  EXPECT_TRUE(stdfs::exists(spare / "web/.next/cache"));
  EXPECT_TRUE(stdfs::exists(spare / "node_modules/dep/target/t"));
  EXPECT_FALSE(stdfs::exists(projects / "old-p7"));
  EXPECT_TRUE(stdfs::exists(projects / "stray.txt"));
  EXPECT_TRUE(stdfs::exists(root.path() / "proj"));
  // Deleted: two stagings and a warming folder in the clone and the live
  // staging, the unknown spare, the warming file, the pruned target.
  EXPECT_TRUE(any_line(lines, "gc_sweep root=" + projects.string() + " deleted=6 orphans=4 dur_ms="));
  for (const auto& o : want) EXPECT_TRUE(any_line(lines, "orphan_clone path=" + o.string())) << o;
  auto events = app.events->take();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e == "gc:sweep-complete null"; }), 1);
}

// A process id is handed out again: a live number alone does not keep a
// dead builder's staging folder from being listed.
// A staging folder's maker is the process its record beside it names (its
// pid, start tick and boot): a number another process took since and
// another boot's maker are gone, and so is a zombie; a live maker's folder
// stays whatever its time reads against the maker's start (as when the
// clock steps forward during a build), and so does a folder without a
// record whose number lives. A record whose folder went goes too.
TEST_F(GcSweep, AStagingFoldersMakerIsTheProcessItsRecordNames) {
  projects_are({"p1"}, {});
  auto group = projects / "proj-p1";
  // Made before the process that builds in it started.
  gct_write(group / "made-early/a.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  pid_t later = ::fork();
  if (later == 0) {
    ::pause();
    ::_exit(0);
  }
  // Ended and not reaped yet.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 500; ++i) {
    auto z = fleet::procstat_read(static_cast<uint32_t>(zombie));
    if (z && z->state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto started = fleet::procstat_read(static_cast<uint32_t>(later));
  const auto boot = fleet::procstat_boot_id();
  ASSERT_TRUE(started && boot);
  auto record = [&](const stdfs::path& folder, uint64_t ticks, std::string b) {
    gct_write(clone::staging_maker_path(folder),
              clone::staging_maker_text({static_cast<uint32_t>(later), ticks, std::move(b)}));
  };
  const std::string n = std::to_string(later);
  const auto building = group / (".building-agent-k0-" + n + "-0");
  stdfs::rename(group / "made-early", building);
  record(building, started->start_ticks, *boot);
  const auto taken = group / (".building-agent-t-" + n + "-0");
  gct_write(taken / "a.txt");
  record(taken, started->start_ticks + 1, *boot);
  const auto rebooted = group / (".building-agent-r-" + n + "-0");
  gct_write(rebooted / "a.txt");
  record(rebooted, started->start_ticks, "another-boot");
  const auto zombie_stage = group / (".building-agent-z-" + std::to_string(zombie) + "-0");
  gct_write(zombie_stage / "a.txt");
  const auto unnamed = group / (".building-agent-n-" + n + "-0");
  gct_write(unnamed / "a.txt");
  const auto stale = clone::staging_maker_path(group / ".building-agent-g-1-0");
  gct_write(stale, "1 2 b\n");
  auto plan = gc_sweep_plan(st);
  ASSERT_TRUE(plan);
  plan->distro_root = root.path() / "no-distro";
  auto orphans = clone_gc_sweep_task(st, *plan, false);
  ::kill(later, SIGKILL);
  ::waitpid(later, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
  std::sort(orphans.begin(), orphans.end());
  std::vector<stdfs::path> want{taken, rebooted, zombie_stage};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(orphans, want);
  EXPECT_TRUE(stdfs::exists(building / "a.txt"));
  EXPECT_TRUE(stdfs::exists(unnamed / "a.txt"));
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(stdfs::exists(clone::staging_maker_path(building)));
  // An orphan removed by the page takes its record with it.
  EXPECT_TRUE(clone::clone_remove_within({projects}, taken));
  EXPECT_FALSE(stdfs::exists(clone::staging_maker_path(taken)));
}

// The distribution's clones folder, where this PC's agents work: its own
// scope, its own names ("<project>/<agent>", ".spare", the scripts'
// ".building-<name>-b<pid>"), and a clone owned only by its whole path.
TEST_F(GcSweep, TheDistributionsClonesAreSweptInTheirOwnScope) {
  const auto distro = root.path() / "distro/home/u/.quorrin/clones";
  const std::string live = std::to_string(::getpid()), dead = std::to_string(gct_dead_pid());
  vz::Agent a1;
  a1.id = "a1";
  a1.clone_path = distro / "p1/a1";
  projects_are({"p1"}, {a1});
  gct_write(distro / "p1/a1/src/x");
  gct_write(distro / ("p1/a1/src/.building-n-" + dead + "-0/f"));
  gct_write(distro / "p1/.spare/a.txt");
  gct_write(distro / "p1/lost/a.txt");
  gct_write(distro / ("p1/.building-a2-b" + dead + "/a.txt"));
  gct_write(distro / ("p1/.building-a3-b" + live + "/a.txt"));
  gct_write(distro / "p1/a4.building/a.txt");
  // Named like a1, in a folder no agent's clone is in.
  gct_write(distro / "p9/a1/a.txt");
  gct_write(distro / "gone/.spare/a.txt");
  stdfs::create_directories(root.path() / "outside/victim");
  stdfs::create_directory_symlink(root.path() / "outside", distro / "evil");
  stdfs::create_directory_symlink(root.path() / "outside/victim", distro / "p1/lnk");
  auto plan = gc_sweep_plan(st);
  ASSERT_TRUE(plan);
  plan->distro_root = distro;
  vz::testing::LogCapture logs;
  auto orphans = clone_gc_sweep_task(st, *plan, false);
  auto lines = logs.take();
  std::sort(orphans.begin(), orphans.end());
  std::vector<stdfs::path> want{distro / "p1/lost", distro / ("p1/.building-a2-b" + dead), distro / "p9/a1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(orphans, want);
  for (const auto& o : want) EXPECT_TRUE(stdfs::exists(o)) << o;
  EXPECT_TRUE(stdfs::exists(distro / "p1/a1/src/x"));
  EXPECT_FALSE(stdfs::exists(distro / ("p1/a1/src/.building-n-" + dead + "-0")));
  EXPECT_TRUE(stdfs::exists(distro / "p1/.spare/a.txt"));
  EXPECT_TRUE(stdfs::exists(distro / ("p1/.building-a3-b" + live + "/a.txt")));
  EXPECT_TRUE(stdfs::exists(distro / "p1/a4.building/a.txt"));
  EXPECT_FALSE(stdfs::exists(distro / "gone"));
  EXPECT_TRUE(stdfs::exists(root.path() / "outside/victim"));
  EXPECT_TRUE(any_line(lines, "gc_sweep root=" + distro.string() + " deleted=2 orphans=3 dur_ms="));
}

TEST_F(GcSweep, OrphanCandidatesLoseOnlyWhatALocalAgentOwnsInAnySpelling) {
  const std::string owned = (projects / "proj-p1/agent-a").string();
  const std::string hosted = (projects / "proj-p1/agent-h").string();
  const std::string lost = (projects / "proj-p1/agent-lost").string();
  std::string backslashed = owned;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const std::vector<stdfs::path> candidates{
      lost, owned, owned + "/", backslashed, backslashed + "\\", projects.string() + "//proj-p1/./agent-a",
      owned + "2", hosted, lost};
  struct Case {
    const char* what;
    bool agents;
    std::vector<stdfs::path> want;
    size_t warnings;
  } cases[] = {
      // A host's agent at the same path owns nothing here; repeats stay.
      {"no local agent", false, candidates, 0},
      {"a local agent", true, {lost, owned + "2", hosted, lost}, 5},
  };
  for (const auto& c : cases) {
    vz::Agent local, remote;
    local.id = "a1";
    local.clone_path = owned;
    remote.id = "r1";
    remote.clone_path = hosted;
    remote.host_id = "h1";
    std::vector<vz::Agent> agents{remote};
    if (c.agents) agents.push_back(local);
    projects_are({"p1"}, agents);
    vz::testing::LogCapture logs;
    EXPECT_EQ(orphan_clones_scan(st, candidates), c.want) << c.what;
    auto lines = logs.take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("orphan_suppressed_live path=") != std::string::npos; }),
              static_cast<long>(c.warnings))
        << c.what;
    EXPECT_EQ(orphan_owned_by_agent(st, backslashed + "\\"), c.agents) << c.what;
    EXPECT_FALSE(orphan_owned_by_agent(st, hosted)) << c.what;
  }
}

TEST_F(GcSweep, AMissingRootStillReplacesTheListAndTellsThePage) {
  projects_are({"p1"}, {});
  stdfs::remove_all(projects);
  *st.get<LifecycleState>().orphan_clones.lock() = {"/old/one"};
  auto plan = gc_sweep_plan(st);
  ASSERT_TRUE(plan);
  plan->distro_root = root.path() / "no-distro";
  vz::testing::LogCapture logs;
  (void)app.events->take();
  EXPECT_TRUE(clone_gc_sweep_task(st, *plan, false).empty());
  EXPECT_FALSE(any_line(logs.take(), "gc_sweep root="));
  EXPECT_TRUE(st.get<LifecycleState>().orphan_clones.lock()->empty());
  auto events = app.events->take();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e == "gc:sweep-complete null"; }), 1);
}

// A host's spares are refreshed once per run; one not provisioned yet says
// so at every attach and stays unclaimed for the attach after its set-up.
TEST_F(GcSweep, AHostsSpareRefreshIsClaimedOnceAndOnlyWhenItHasSomethingToDo) {
  projects_are({"p1"}, {});
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    vz::Host bare, empty;
    bare.id = "h1";
    empty.id = "h2";
    empty.remote_base_root = "/srv/q";
    d.hosts = {bare, empty};
  }
  vz::testing::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    remote_spare_refresh_start(st, "h1");
    remote_spare_refresh_start(st, "h2");
    remote_spare_refresh_start(st, "h9");
  }
  auto lines = logs.take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("remote_spare.refresh host_id=h1 project=- outcome=skipped reason=unprovisioned dur_ms=0") !=
                                   std::string::npos;
                          }),
            2);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(st.get<CloneState>().spare_refresh_hosts.lock()->empty());
}

}  // namespace
}  // namespace quorrin::agents
