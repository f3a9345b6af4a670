// Build-cache eviction on real folders: which folders count as caches, the
// scope and open-file checks before anything is deleted, and the run over
// the document (three idle days, the clone lock only tried, the page told).
#include "plugin/lifecycle/clone_gc_evict.h"
#include "plugin/lifecycle/clone_gc.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;
using test_support::LogCapture;
using test_support::TempDir;

void ge_write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct GcHome : ::testing::Test {
  TempDir root{"gc-evict"};
  stdfs::path home = root.path() / "home";
  stdfs::path projects = home / ".quorrin/projects";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  void SetUp() override {
    stdfs::create_directories(projects);
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home.c_str(), 1); }
  // A clone with caches at several depths, and folders that never count.
  stdfs::path clone_with_caches(const std::string& name) {
    auto c = projects / "proj-p1" / name;
    ge_write(c / "target/debug/big.bin", std::string(5000, 'x'));
    ge_write(c / "web/.next/cache/a", "aa");
    ge_write(c / "web/.next/target/inner", "not listed twice");
    ge_write(c / "py/pkg/__pycache__/m.pyc", "c");
    ge_write(c / "node_modules/dep/target/t", "dependency");
    ge_write(c / ".git/target/ref", "git");
    ge_write(c / "src/main.rs", "fn main() {}");
    ge_write(root.path() / "elsewhere/target/keep", "outside");
    stdfs::create_directory_symlink(root.path() / "elsewhere", c / "linked");
    return c;
  }
};

TEST_F(GcHome, OnlyCachesInsideTheScopeAndNotOpenAreEvicted) {
  auto c = clone_with_caches("a-a1");
  auto dirs = clone_build_cache_dirs(c);
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<stdfs::path>{c / "py/pkg/__pycache__", c / "target", c / "web/.next"}));

  // A process working in the clone may be building: nothing goes.
  platform::Command cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  cmd.cwd = c / "src";
  auto child = platform::Child::spawn(cmd, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_TRUE(child);
  EXPECT_EQ(folder_open_by_process(c), true);
  LogCapture logs;
  auto busy = gc_evict(c);
  EXPECT_TRUE(busy.dirs.empty());
  EXPECT_TRUE(stdfs::exists(c / "target/debug/big.bin"));
  EXPECT_TRUE(logs.has("WARN gc_evict skipped dst=" + c.string() + " reason=inUse"));
  EXPECT_FALSE(logs.has("INFO gc_evict dst="));  // the skip says it all
  child->terminate();
  (void)child->wait_for(std::chrono::seconds(5));
  EXPECT_EQ(folder_open_by_process(c), false);
  // A program built into a cache and run from elsewhere counts too.
  stdfs::copy_file("/bin/sleep", c / "target/debug/server");
  platform::Command server;
  server.program = c / "target/debug/server";
  server.args = {"30"};
  auto running = platform::Child::spawn(server, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_TRUE(running);
  EXPECT_EQ(folder_open_by_process(c), true);
  running->terminate();
  (void)running->wait_for(std::chrono::seconds(5));

  // This app's own look into the clone (its disk-usage walk holds each
  // folder open as it reads it) is no build.
  const int walking = ::open((c / "target/debug").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(walking, 0);
  EXPECT_EQ(folder_open_by_process(c), false);
  auto scan = open_path_scan(root.path());
  ASSERT_TRUE(scan);
  EXPECT_EQ(open_path_scan_holds(*scan, c), false);

  const uint64_t server_bytes = stdfs::file_size(c / "target/debug/server");
  auto res = gc_evict(c, &*scan);
  ::close(walking);
  EXPECT_EQ(res.dirs.size(), 3u);
  EXPECT_EQ(res.est_bytes, 5019u + server_bytes) << "the bytes of the files that went, each once";
  EXPECT_FALSE(stdfs::exists(c / "target"));
  EXPECT_FALSE(stdfs::exists(c / "web/.next"));
  EXPECT_FALSE(stdfs::exists(c / "py/pkg/__pycache__"));
  for (const char* kept : {"src/main.rs", "node_modules/dep/target/t", ".git/target/ref", "py/pkg", "web"})
    EXPECT_TRUE(stdfs::exists(c / kept)) << kept;
  EXPECT_EQ(fs::read_file(root.path() / "elsewhere/target/keep").value_or(""), "outside") << "a link is never followed";

  // A clone outside the app's projects folder, and no HOME at all.
  ge_write(root.path() / "stray/target/x", "x");
  EXPECT_TRUE(gc_evict(root.path() / "stray").dirs.empty());
  EXPECT_TRUE(stdfs::exists(root.path() / "stray/target/x"));
  EXPECT_TRUE(logs.has("WARN gc_evict refused out-of-scope clone=" + (root.path() / "stray").string()));
  // A clone path naming the projects folder or a group folder would reach
  // other clones: refused whole.
  auto sibling = clone_with_caches("a-a3");
  for (const auto& wide : {projects, projects / "proj-p1", home / ".quorrin"}) {
    EXPECT_TRUE(gc_evict(wide).dirs.empty()) << wide;
    EXPECT_TRUE(logs.has("WARN gc_evict refused out-of-scope clone=" + wide.string()));
  }
  EXPECT_TRUE(stdfs::exists(sibling / "target/debug/big.bin"));
  ::unsetenv("HOME");
  auto again = clone_with_caches("a-a2");
  EXPECT_TRUE(gc_evict(again).dirs.empty());
  EXPECT_TRUE(logs.has("reason=no-scope-root"));
  EXPECT_TRUE(stdfs::exists(again / "target"));
}

struct GcRun : GcHome {
  vz::testing::TestApp app;
  AppState st;
  void SetUp() override {
    GcHome::SetUp();
    st.vuvudazid = app.state;
    st.events = app.events;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data", home);
  }
  void agents(const std::vector<vz::Agent>& list) {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    d.projects[0].agents = list;
  }
  vz::Agent agent(const std::string& id, int64_t idle_secs) {
    vz::Agent a;
    a.id = id;
    a.created_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - idle_secs;
    a.clone_path = clone_with_caches("a-" + id);
    return a;
  }
};

TEST_F(GcRun, ClonesIdlePastThreeDaysAreEvictedUnlessTheirLockIsHeldAndThePageIsTold) {
  auto idle = agent("idle", 259300);
  auto young = agent("young", 259100);
  auto active = agent("active", 900000);
  active.last_active_at = active.created_at + 900000 - 60;
  auto remote = agent("remote", 900000);
  remote.host_id = "h1";
  auto in_place = agent("inplace", 900000);
  in_place.in_place = true;
  auto held = agent("held", 900000);
  agents({idle, young, active, remote, in_place, held});
  auto lock = chat::agent_clone_lock_for(st, "held");
  std::unique_lock hold(*lock);
  LogCapture logs;
  (void)app.events->take();
  gc_evict_run(st);
  EXPECT_FALSE(stdfs::exists(*idle.clone_path / "target"));
  for (const auto* a : {&young, &active, &remote, &in_place, &held})
    EXPECT_TRUE(stdfs::exists(*a->clone_path / "target")) << a->id;
  EXPECT_TRUE(logs.has("INFO gc_evict skipped agent=held reason=guard-contended"));
  auto events = app.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"(gc:evict-complete {"evicted":[{"agentId":"idle","dirs":[)")) << events[0];
  // Nothing evicted: no event.
  hold.unlock();
  agents({young});
  gc_evict_run(st);
  EXPECT_TRUE(app.events->take().empty());
}

}  // namespace
}  // namespace quorrin::agents

namespace quorrin::agents {
namespace {

// The run on a fixed clock: the three-day line to the second, a file held
// open inside a cache, and paths that would leave the scope.
TEST_F(GcRun, TheIdleLineToTheSecondAndAFileHeldOpenInTarget) {
  const int64_t now = 2'000'000'000;
  GcEvictTimings t;
  t.clock = [now] { return now; };
  auto at_line = agent("line", 0);
  at_line.created_at = now - 259200;
  auto past = agent("past", 0);
  past.created_at = now - 259201;
  agents({at_line, past});
  // Another process holds a file open in past's target/, working elsewhere.
  const auto held_file = *past.clone_path / "target/debug/big.bin";
  platform::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec /bin/sleep 30 3<\"$0\"", held_file.string()};
  cmd.cwd = root.path();
  auto holder = platform::Child::spawn(cmd, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_TRUE(holder);
  for (int i = 0; i < 200 && folder_open_by_process(*past.clone_path) != true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  LogCapture logs;
  (void)app.events->take();
  gc_evict_run(st, t);
  EXPECT_TRUE(logs.has("WARN gc_evict skipped dst=" + past.clone_path->string() + " reason=inUse"));
  EXPECT_TRUE(stdfs::exists(held_file));
  EXPECT_TRUE(stdfs::exists(*at_line.clone_path / "target"));
  EXPECT_TRUE(app.events->take().empty());

  holder->terminate();
  (void)holder->wait_for(std::chrono::seconds(5));
  gc_evict_run(st, t);
  EXPECT_FALSE(stdfs::exists(*past.clone_path / "target"));
  EXPECT_TRUE(stdfs::exists(*at_line.clone_path / "target")) << "259200 s idle is no candidate";
  auto events = app.events->take();
  ASSERT_EQ(events.size(), 1u);
  auto payload = boost::json::parse(events[0].substr(events[0].find(' ') + 1));
  const auto& evicted = payload.at("evicted").as_array();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].at("agentId"), "past");
  EXPECT_EQ(evicted[0].at("dirs").as_array().size(), 3u);
  EXPECT_EQ(evicted[0].at("estBytes").to_number<uint64_t>(), 5019u);
  // The skipped run said only that it skipped; the second says what went.
  EXPECT_EQ(logs.matching("INFO gc_evict dst=" + past.clone_path->string() + " dirs=[").size(), 1u);
}

// One look at the process table serves a whole sweep: what it saw, and a
// process started after it (a build begun meanwhile), both hold a clone.
TEST_F(GcHome, OneScanServesEveryCloneAndSeesProcessesStartedAfterIt) {
  auto held = clone_with_caches("a-held");
  auto later = clone_with_caches("a-later");
  auto free = clone_with_caches("a-free");
  auto spawn_in = [&](const stdfs::path& cwd) {
    platform::Command cmd;
    cmd.program = "/bin/sleep";
    cmd.args = {"30"};
    cmd.cwd = cwd;
    auto c = platform::Child::spawn(cmd, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
    EXPECT_TRUE(c);
    return c;
  };
  auto first = spawn_in(held / "src");
  auto scan = open_path_scan(projects);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->unknown);
  auto second = spawn_in(later / "src");
  EXPECT_EQ(open_path_scan_holds(*scan, held), true);
  EXPECT_EQ(open_path_scan_holds(*scan, later), true) << "started after the scan";
  EXPECT_EQ(open_path_scan_holds(*scan, free), false);
  EXPECT_EQ(open_path_scan_holds(*scan, held.string() + "x"), false) << "a sibling whose name starts the same";
  // Outside the scan's scope the process table is read afresh.
  auto outside = spawn_in(root.path());
  EXPECT_EQ(open_path_scan_holds(*scan, root.path()), true);
  LogCapture logs;
  EXPECT_TRUE(gc_evict(later, &*scan).dirs.empty());
  EXPECT_TRUE(logs.has("WARN gc_evict skipped dst=" + later.string() + " reason=inUse"));
  EXPECT_EQ(gc_evict(free, &*scan).dirs.size(), 3u);
  for (auto* c : {&first, &second, &outside}) {
    (*c)->terminate();
    (void)(*c)->wait_for(std::chrono::seconds(5));
  }
}

TEST_F(GcHome, DotDotAndALinkedTargetAreRefused) {
  ge_write(root.path() / "outside/target/keep", "keep");
  ge_write(home / ".ssh/target/id", "secret");
  LogCapture logs;
  // Lexically below the projects folder, really outside it.
  for (const auto& sneaky : {projects / "proj-p1/a-x/../../../../outside", projects / "proj-p1/../../.ssh"}) {
    EXPECT_TRUE(gc_evict(sneaky).dirs.empty()) << sneaky;
    EXPECT_TRUE(logs.has("WARN gc_evict refused out-of-scope clone=" + sneaky.string())) << sneaky;
  }
  EXPECT_TRUE(stdfs::exists(root.path() / "outside/target/keep"));
  EXPECT_TRUE(stdfs::exists(home / ".ssh/target/id"));
  // A target that is a link to a folder elsewhere is neither listed nor deleted.
  auto c = projects / "proj-p1/a-linked";
  ge_write(c / "src/x", "x");
  stdfs::create_directory_symlink(root.path() / "outside/target", c / "target");
  EXPECT_TRUE(clone_build_cache_dirs(c).empty());
  EXPECT_TRUE(gc_evict(c).dirs.empty());
  EXPECT_TRUE(stdfs::is_symlink(c / "target"));
  EXPECT_TRUE(stdfs::exists(root.path() / "outside/target/keep"));
  // The sweep's deletes refuse the same ways.
  EXPECT_FALSE(gc_delete_path(projects, projects / "proj-p1/../../.ssh"));
  EXPECT_TRUE(stdfs::exists(home / ".ssh/target/id"));
  uint64_t deleted = 0;
  stdfs::create_directory_symlink(root.path() / "outside", c / "src/.building-app-999999999-0");
  ge_write(root.path() / "outside/x.quorrin-warming/f", "f");
  gc_delete_tree(c, projects, deleted);
  EXPECT_EQ(deleted, 0u);
  EXPECT_TRUE(stdfs::exists(root.path() / "outside/x.quorrin-warming/f"));
}

}  // namespace
}  // namespace quorrin::agents
