// Agent creation's background work on real repositories: the spare claim
// (and a crowd racing for one spare), the eager clone thread, the check of
// a claimed spare, the base fetch and what a launch persists.
#include "plugin/agent_place/agent_background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/background.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/clone_state.h"

namespace quorrin::agents {
namespace {

namespace vz = vuvudazid;
namespace stdfs = std::filesystem;
using vz::testing::any_line;
using test_support::TempDir;

int bg_sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string bg_q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string bg_git(const stdfs::path& repo, const std::string& args) {
  std::string cmd = "git -C " + bg_q(repo) + " " + args + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
bool test_support_wait_bg(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
const char* kGitId = " -c user.email=t@t -c user.name=t ";

// A project with a commit, pushed to a bare origin.
struct BgRepos : ::testing::Test {
  TempDir root{"agent-bg"};
  stdfs::path home = root.path() / "home";
  stdfs::path origin = root.path() / "origin.git";
  stdfs::path project = root.path() / "proj";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  void SetUp() override {
    stdfs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(bg_sh("git init -q --bare -b main " + bg_q(origin) + " && git init -q -b main " + bg_q(project) +
                    " && echo one > " + bg_q(project / "a.txt") + " && git -C " + bg_q(project) + " add -A && git -C " +
                    bg_q(project) + kGitId + "commit -q -m one && git -C " + bg_q(project) + " remote add origin " +
                    bg_q(origin) + " && git -C " + bg_q(project) + " push -q origin main 2>/dev/null"),
              0);
  }
  void TearDown() override { ::setenv("HOME", old_home.c_str(), 1); }
  stdfs::path projects_dir() { return home / ".quorrin" / "projects" / ("proj-p1"); }
  stdfs::path spare() { return *clone::clone_project_dir("Proj", "p1"); }
  // Commits in origin through a second clone of it.
  void origin_commit(const std::string& branch, const std::string& file) {
    auto w = root.path() / ("w-" + file);
    ASSERT_EQ(bg_sh("git clone -q " + bg_q(origin) + " " + bg_q(w) + " 2>/dev/null && git -C " + bg_q(w) +
                    " checkout -q -B " + branch + " && echo x > " + bg_q(w / file) + " && git -C " + bg_q(w) +
                    " add -A && git -C " + bg_q(w) + kGitId + "commit -q -m " + file + " && git -C " + bg_q(w) +
                    " push -q origin " + branch + " 2>/dev/null"),
              0);
  }
  void origin_commit_to(const stdfs::path& bare, const std::string& file) {
    auto w = root.path() / ("w2-" + file);
    ASSERT_EQ(bg_sh("git clone -q " + bg_q(bare) + " " + bg_q(w) + " 2>/dev/null; cd " + bg_q(w) +
                    " && git checkout -q -B main && echo x > " + bg_q(w / file) + " && git add -A && git" + kGitId +
                    "commit -q -m " + file + " && git push -q origin main 2>/dev/null"),
              0);
  }
  EagerProvisionJob job(AppState& st, const std::string& agent, bool claimed) {
    EagerProvisionJob j;
    j.agent_id = agent;
    j.project_id = "p1";
    j.project_folder = project;
    j.clone_folder = projects_dir() / ("agent-" + agent);
    j.spare = spare();
    j.claimed = claimed;
    j.clone_lock = st.get<CloneState>().clone_locks.get(agent);
    j.base_lock = project_base_lock_for(st, "p1");
    j.project_lock = clone_project_lock(st, "p1");
    j.eager_pending = st.get<CloneState>().eager_clone_pending;
    j.spare_config_pending = st.get<CloneState>().spare_refresh_pending;
    j.restore_inflight = st.get<CloneState>().restore_inflight;
    j.clone_pending = st.get<CloneState>().clone_pending;
    return j;
  }
};

TEST(InFlight, AMarkIsTakenExactlyOnceHoweverManyRace) {
  InFlightSet s;
  EXPECT_TRUE(locked_set_insert(s, "a"));
  EXPECT_FALSE(locked_set_insert(s, "a"));
  EXPECT_TRUE(locked_set_remove(s, "a"));
  EXPECT_FALSE(locked_set_remove(s, "a"));
  ASSERT_TRUE(locked_set_insert(s, "b"));
  std::atomic<int> took{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) ts.emplace_back([&] { took += locked_set_remove(s, "b") ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(took.load(), 1);
  // Locks of one new id asked for at once are one lock.
  AppState st;
  std::shared_ptr<std::shared_mutex> l1, l2;
  std::thread t1([&] { l1 = chat::agent_lifecycle_lock_for(st, "new"); });
  std::thread t2([&] { l2 = chat::agent_lifecycle_lock_for(st, "new"); });
  t1.join();
  t2.join();
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(project_base_lock_for(st, "p"), project_base_lock_for(st, "p"));
  EXPECT_NE(project_base_lock_for(st, "p"), clone_project_lock(st, "p"));
}

TEST_F(BgRepos, OnlyOneOfManyClaimsGetsTheSpareAndNoFolderIsLost) {
  AppState st;
  // No spare: nothing happens.
  EXPECT_FALSE(agent_claim_spare_clone(st, "Proj", "p1", projects_dir() / "agent-0"));
  ASSERT_TRUE(clone::clone_create(project, spare(), clone::CloneResetMode::NoFetch));
  std::ofstream(spare() / "marker.txt") << "spare";
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      if (agent_claim_spare_clone(st, "Proj", "p1", projects_dir() / ("agent-" + std::to_string(i)))) ++wins;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_FALSE(stdfs::exists(spare()));
  int with_marker = 0, folders = 0;
  for (auto& e : stdfs::directory_iterator(projects_dir())) {
    ++folders;
    if (stdfs::exists(e.path() / "marker.txt")) ++with_marker;
  }
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(with_marker, 1);

  // A target that is there already is never replaced: the spare stays.
  vz::testing::LogCapture logs;
  ASSERT_TRUE(clone::clone_create(project, spare(), clone::CloneResetMode::NoFetch));
  stdfs::create_directories(projects_dir() / "taken" / "work");
  EXPECT_FALSE(agent_claim_spare_clone(st, "Proj", "p1", projects_dir() / "taken"));
  EXPECT_TRUE(stdfs::is_directory(spare() / ".git"));
  EXPECT_TRUE(stdfs::is_directory(projects_dir() / "taken" / "work"));
  EXPECT_TRUE(any_line(logs.take(), "spare claim rename failed: "));
}

TEST_F(BgRepos, TheEagerCloneIsMadeUnlessATeardownTookItsMarkAndTheSpareEitherWay) {
  AppState st;
  vz::testing::LogCapture logs;
  // Cancelled before it ran: no clone is made, and the project's spare is
  // still restocked.
  clone_eager_provision_task(job(st, "gone", false));
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "eager_clone_aborted agent=gone reason=removed-before-publish"));
  EXPECT_FALSE(any_line(lines, "eager_clone_provisioned"));
  EXPECT_FALSE(stdfs::exists(projects_dir() / "agent-gone"));
  EXPECT_TRUE(stdfs::is_directory(spare() / ".git"));
  EXPECT_TRUE(any_line(lines, "spare_built dst="));

  // Marked: the clone is made on the project's base, origin lined up, and
  // the project's spare restocked.
  stdfs::remove_all(spare());
  ASSERT_TRUE(locked_set_insert(*st.get<CloneState>().eager_clone_pending, "a0"));
  clone_eager_provision_task(job(st, "a0", false));
  EXPECT_TRUE(stdfs::is_directory(spare() / ".git"));
  EXPECT_TRUE(any_line(logs.take(), "spare_built dst="));
  ASSERT_TRUE(locked_set_insert(*st.get<CloneState>().eager_clone_pending, "a1"));
  clone_eager_provision_task(job(st, "a1", false));
  auto clone = projects_dir() / "agent-a1";
  EXPECT_EQ(fs::read_file(clone / "a.txt").value_or(""), "one\n");
  EXPECT_EQ(bg_git(clone, "remote get-url origin"), origin.string());
  lines = logs.take();
  EXPECT_TRUE(any_line(lines, "eager_clone_provisioned agent=a1 claimed=false dur_ms="));
  // The spare there is not rebuilt: its base is brought up to the project's.
  EXPECT_FALSE(any_line(lines, "spare_built"));
  EXPECT_TRUE(any_line(lines, "clone_ref_synced clone=" + spare().string() + " branch=main"));

  // A cold build of the project in flight: the spare work stands back.
  stdfs::remove_all(spare());
  auto guard = remote_seed::clone_pending_insert(st.get<CloneState>().clone_pending, "p1");
  auto guard2 = remote_seed::clone_pending_insert(st.get<CloneState>().clone_pending, "p1");
  guard2.reset();
  EXPECT_EQ(remote_seed::clone_pending_count(*st.get<CloneState>().clone_pending, "p1"), 1u);
  ASSERT_TRUE(locked_set_insert(*st.get<CloneState>().eager_clone_pending, "a2"));
  clone_eager_provision_task(job(st, "a2", false));
  EXPECT_TRUE(any_line(logs.take(), "spare_build_deferred project=p1 reason=cold-build-in-flight"));
  EXPECT_FALSE(stdfs::exists(spare()));
  guard.reset();
  EXPECT_EQ(remote_seed::clone_pending_count(*st.get<CloneState>().clone_pending, "p1"), 0u);
}

TEST_F(BgRepos, AClaimedSpareIsCheckedOnceAndDiscardedWhenItCannotServe) {
  AppState st;
  vz::testing::LogCapture logs;
  // The project's configuration, ignored by git.
  std::ofstream(project / ".gitignore") << "*.env\ncfg/\n";
  ASSERT_EQ(bg_sh("git -C " + bg_q(project) + " add .gitignore && git -C " + bg_q(project) + kGitId +
                  "commit -q -m ignore && git -C " + bg_q(project) + " push -q origin main 2>/dev/null"),
            0);
  std::ofstream(project / "app.env") << "NEW=1";
  std::ofstream(project / "link.env") << "project's";
  std::ofstream(root.path() / "outside.txt") << "outside";
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& spare)> spoil;
    const char* reason;  // none: the spare serves
  } cases[] = {
      {"another origin", [&](const stdfs::path& s) { bg_git(s, "remote set-url origin /elsewhere.git"); }, "origin_conflict"},
      {"built before the first commit",
       [&](const stdfs::path& s) {
         stdfs::remove_all(s);
         ASSERT_EQ(bg_sh("git init -q " + bg_q(s)), 0);
       },
       "unborn_spare"},
      {"no origin of its own, stale configuration",
       [&](const stdfs::path& s) {
         bg_git(s, "remote remove origin");
         std::ofstream(s / "app.env") << "OLD=1";
         stdfs::create_directories(s / "cfg/deep");
         std::ofstream(s / "cfg/deep/dropped.env") << "gone from the project";
         stdfs::remove(s / "link.env");
         stdfs::create_symlink(root.path() / "outside.txt", s / "link.env");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    auto clone = projects_dir() / "claimed";
    stdfs::remove_all(clone);
    ASSERT_TRUE(clone::clone_create(project, clone, clone::CloneResetMode::NoFetch)) << c.name;
    clone::clone_origin_sync(project, clone);
    c.spoil(clone);
    ASSERT_TRUE(locked_set_insert(*st.get<CloneState>().eager_clone_pending, "c1"));
    ASSERT_TRUE(locked_set_insert(*st.get<CloneState>().spare_refresh_pending, "c1"));
    auto j = job(st, "c1", true);
    j.clone_folder = clone;
    j.spare = std::nullopt;
    clone_eager_provision_task(j);
    auto lines = logs.take();
    if (c.reason) {
      EXPECT_TRUE(any_line(lines, "spare_discarded dst=" + clone.string() + " reason=" + c.reason)) << c.name;
    } else {
      EXPECT_FALSE(any_line(lines, "spare_discarded")) << c.name;
      EXPECT_TRUE(any_line(lines, "spare_config_refreshed clone=" + clone.string() + " removed=1")) << c.name;
      // Seeded again from the project; what it dropped is gone, with the
      // folders it leaves empty; a planted link is refused, never followed.
      EXPECT_EQ(fs::read_file(clone / "app.env").value_or(""), "NEW=1");
      EXPECT_FALSE(stdfs::exists(clone / "cfg"));
      EXPECT_TRUE(stdfs::exists(clone));
      EXPECT_EQ(fs::read_file(root.path() / "outside.txt").value_or(""), "outside");
      EXPECT_TRUE(any_line(lines, "seed_apply: copy link.env failed: symlinkEscape"));
      EXPECT_TRUE(any_line(lines, "seeded=1 skipped=0 failed=1 names=[app.env]"));
    }
    // A discarded spare is made afresh in its place.
    EXPECT_EQ(fs::read_file(clone / "a.txt").value_or(""), "one\n") << c.name;
    EXPECT_EQ(bg_git(clone, "remote get-url origin"), origin.string()) << c.name;
    EXPECT_TRUE(any_line(lines, "eager_clone_provisioned agent=c1 claimed=true")) << c.name;
    // The check is owed once per claim.
    EXPECT_FALSE(locked_set_remove(*st.get<CloneState>().spare_refresh_pending, "c1"));
  }
}

TEST_F(BgRepos, BaseFetchBringsOnlyOriginsDefaultBranchIntoTheProject) {
  vz::testing::LogCapture logs;
  const std::string head_before = bg_git(project, "rev-parse HEAD");
  // origin's recorded HEAD names the branch.
  origin_commit("develop", "dev.txt");
  origin_commit("other", "other.txt");
  ASSERT_EQ(bg_sh("git -C " + bg_q(project) + " symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/develop"), 0);
  // What the user's own fetch left for their merge (a `git pull` merges
  // FETCH_HEAD) is not replaced behind their back.
  const std::string users_fetch = bg_git(origin, "rev-parse other") + "\t\tbranch 'other' of " + origin.string() + "\n";
  ASSERT_TRUE(fs::atomic_write(project / ".git/FETCH_HEAD", users_fetch));
  clone::base_fetch(project);
  EXPECT_TRUE(any_line(logs.take(), "base_fetch project=" + project.string() + " branch=develop dur_ms="));
  EXPECT_EQ(fs::read_file(project / ".git/FETCH_HEAD").value_or(""), users_fetch);
  EXPECT_EQ(bg_git(project, "rev-parse origin/develop"), bg_git(origin, "rev-parse develop"));
  EXPECT_EQ(bg_git(project, "rev-parse --verify -q refs/remotes/origin/other"), "");
  EXPECT_EQ(bg_git(project, "rev-parse HEAD"), head_before);

  // No origin: git refuses, the line says so.
  ASSERT_EQ(bg_sh("git -C " + bg_q(project) + " remote remove origin"), 0);
  clone::base_fetch(project);
  EXPECT_TRUE(any_line(logs.take(), "fetch skipped for " + project.string() +
                                        ": `git fetch origin main` exited non-zero (no remote, unknown branch, or offline)"));
  // A detached HEAD without an origin branch names no branch: no fetch.
  ASSERT_EQ(bg_sh("git -C " + bg_q(project) + " checkout -q --detach"), 0);
  clone::base_fetch(project);
  EXPECT_TRUE(any_line(logs.take(), "fetch skipped for " + project.string() + ": no default branch resolved"));
  // Not a repository: silence.
  clone::base_fetch(root.path());
  EXPECT_TRUE(logs.take().empty());
}

TEST_F(BgRepos, AManagedBaseWithoutACommitGetsOriginsBranchBeforeTheFirstClone) {
  vz::testing::LogCapture logs;
  auto base = root.path() / "base";
  ASSERT_EQ(bg_sh("git init -q -b main " + bg_q(base) + " && git -C " + bg_q(base) + " remote add origin " + bg_q(origin)), 0);
  std::mutex lock;
  // Not managed, or the clone exists: nothing is done.
  remote_seed::base_materialize(lock, false, true, base);
  remote_seed::base_materialize(lock, true, false, base);
  EXPECT_EQ(bg_git(base, "rev-parse --verify -q HEAD"), "");
  remote_seed::base_materialize(lock, true, true, base);
  EXPECT_EQ(bg_git(base, "rev-parse HEAD"), bg_git(origin, "rev-parse main"));
  EXPECT_EQ(fs::read_file(base / "a.txt").value_or(""), "one\n");
  EXPECT_TRUE(any_line(logs.take(), "base_materialize project=" + base.string() + " branch=main"));
  // A base without an origin takes its sibling clone's first.
  auto bare = root.path() / "bare", sibling = root.path() / "sibling";
  ASSERT_EQ(bg_sh("git init -q -b main " + bg_q(bare) + " && git clone -q " + bg_q(origin) + " " + bg_q(sibling)), 0);
  remote_seed::base_materialize(lock, true, true, bare, {root.path() / "nothing-here", sibling});
  EXPECT_EQ(bg_git(bare, "remote get-url origin"), bg_git(sibling, "remote get-url origin"));
  EXPECT_EQ(bg_git(bare, "rev-parse HEAD"), bg_git(origin, "rev-parse main"));
  EXPECT_TRUE(any_line(logs.take(), "base_materialize project=" + bare.string() + " branch=main"));
  // A managed base still without a commit builds no spare and fetches nothing.
  auto empty = root.path() / "empty";
  ASSERT_EQ(bg_sh("git init -q " + bg_q(empty)), 0);
  remote_seed::ClonePendingMap none;
  remote_seed::spare_build_local(lock, true, "p9", empty, none, root.path() / ".spare-p9");
  EXPECT_FALSE(stdfs::exists(root.path() / ".spare-p9"));
  EXPECT_TRUE(logs.take().empty());
}

TEST_F(BgRepos, DependenciesStayOutOfTheCopyAndAreRestoredFromTheProjectOrASibling) {
  AppState st;
  vz::testing::LogCapture logs;
  // The project's dependencies at two depths, one under build output, and a
  // branch whose name makes a folder "target" among the git refs.
  for (const char* d : {"node_modules/left-pad", "packages/web/node_modules/react", "target/x/node_modules/deep"})
    stdfs::create_directories(project / d);
  std::ofstream(project / "node_modules/left-pad/index.js") << "pad";
  std::ofstream(project / "packages/web/node_modules/react/index.js") << "react";
  std::ofstream(project / ".gitignore") << "node_modules/\ntarget/\n";
  ASSERT_EQ(bg_sh("git -C " + bg_q(project) + " add .gitignore && git -C " + bg_q(project) + kGitId +
                  "commit -q -m ignore && git -C " + bg_q(project) + " branch target/x && git -C " + bg_q(project) +
                  " push -q origin main 2>/dev/null"),
            0);
  auto list = clone::seed_ignored_list(project, {});
  std::vector<std::string> rels;
  for (const auto& d : list) rels.push_back(d.relpath);
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{"node_modules", "packages/web/node_modules"}));

  auto clone = projects_dir() / "agent-d1";
  ASSERT_TRUE(clone::clone_create(project, clone, clone::CloneResetMode::NoFetch));
  EXPECT_TRUE(any_line(logs.take(), "method=cp-selective cow=copy dur_ms="));
  EXPECT_FALSE(stdfs::exists(clone / "node_modules"));
  EXPECT_FALSE(stdfs::exists(clone / "target"));
  EXPECT_EQ(bg_git(clone, "rev-parse --verify -q target/x"), bg_git(project, "rev-parse target/x"));

  // Two restores of one clone at once: one runs, the other gives way.
  auto hold_release = std::make_shared<std::atomic<bool>>(true);
  clone::RestoreOutcome first{}, second{};
  std::thread t([&] { first = clone::clone_deferred_restore(clone, list, nullptr, [&] { return hold_release->load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  second = clone::clone_deferred_restore(clone, list, nullptr, [] { return false; });
  hold_release->store(false);
  t.join();
  EXPECT_EQ(second, clone::RestoreOutcome::Incomplete);
  EXPECT_EQ(first, clone::RestoreOutcome::Complete);
  EXPECT_EQ(fs::read_file(clone / "node_modules/left-pad/index.js").value_or(""), "pad");
  EXPECT_EQ(fs::read_file(clone / "packages/web/node_modules/react/index.js").value_or(""), "react");
  EXPECT_TRUE(any_line(logs.take(), "deferred_restore dst=" + clone.string() + " dirs=[node_modules,node_modules]"));
  EXPECT_FALSE(stdfs::exists(clone / ".git" / "quorrin-restore"));

  // A sibling clone's dependencies the project lacks; an unsafe relpath
  // and a missing source.
  auto sibling = projects_dir() / "agent-s1";
  ASSERT_TRUE(clone::clone_create(project, sibling, clone::CloneResetMode::NoFetch));
  stdfs::create_directories(sibling / "tools/node_modules/eslint");
  std::ofstream(sibling / "tools/node_modules/eslint/x") << "lint";
  // (git names an untracked folder by the folder alone: tools is tracked.)
  std::ofstream(sibling / "tools/readme.txt") << "tools";
  ASSERT_EQ(bg_sh("git -C " + bg_q(sibling) + " add tools/readme.txt && git -C " + bg_q(sibling) + kGitId +
                  "commit -q -m tools"),
            0);
  stdfs::create_directories(sibling / "dist");
  auto from_both = clone::seed_ignored_list(project, {sibling, root.path() / "not-a-repo"});
  ASSERT_EQ(from_both.size(), 3u);
  EXPECT_EQ(from_both.back().relpath, "tools/node_modules");
  EXPECT_EQ(from_both.back().source, sibling);
  // A staging folder a crashed restore left is cleared by the next one. Its
  // maker's pid is past the kernel's pid_max, so no process can hold it.
  stdfs::create_directories(clone / ".git/quorrin-restore/node_modules-4194305-7");
  stdfs::create_directories(clone / ".git/quorrin-restore/pkg-4194305-7");
  auto with_bad = from_both;
  with_bad.push_back({"../escape", project});
  with_bad.push_back({"gone/node_modules", project});
  EXPECT_EQ(clone::clone_deferred_restore(clone, with_bad, nullptr, {}), clone::RestoreOutcome::Failed);
  EXPECT_EQ(fs::read_file(clone / "tools/node_modules/eslint/x").value_or(""), "lint");
  EXPECT_FALSE(stdfs::exists(clone / ".git/quorrin-restore/node_modules-4194305-7"));
  EXPECT_TRUE(stdfs::exists(clone / ".git/quorrin-restore/pkg-4194305-7"));
  EXPECT_FALSE(stdfs::exists(projects_dir() / "escape"));
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "deferred_restore: refusing unsafe relpath"));
  EXPECT_TRUE(any_line(lines, "dirs=[node_modules]"));
  // No clone: nothing is made. A folder without its git folder (a clone
  // half deleted) gets none either, nor anything restored.
  EXPECT_EQ(clone::clone_deferred_restore(root.path() / "none", list, nullptr, {}), clone::RestoreOutcome::Incomplete);
  EXPECT_FALSE(stdfs::exists(root.path() / "none"));
  auto husk = projects_dir() / "agent-h1";
  stdfs::create_directories(husk);
  EXPECT_EQ(clone::clone_deferred_restore(husk, list, nullptr, {}), clone::RestoreOutcome::Incomplete);
  EXPECT_TRUE(stdfs::is_empty(husk));

  // The launch's refresh: a thread only when something is missing.
  auto fresh = projects_dir() / "agent-f1";
  ASSERT_TRUE(clone::clone_create(project, fresh, clone::CloneResetMode::NoFetch));
  clone_seed_refresh_spawn(st, "f1", project, fresh, {}, std::nullopt);
  std::vector<std::string> seen;
  EXPECT_TRUE(test_support_wait_bg([&] {
    for (auto& l : logs.take()) seen.push_back(l);
    return any_line(seen, "deferred_restore dst=" + fresh.string());
  }));
  EXPECT_TRUE(stdfs::exists(fresh / "packages/web/node_modules/react/index.js"));
  clone_seed_refresh_spawn(st, "f1", project, fresh, {}, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(any_line(logs.take(), "deferred_restore"));
}

TEST_F(BgRepos, NestedRepositoriesAreFastForwardedOnlyWhereTheyMayBe) {
  vz::testing::LogCapture logs;
  // Two nested repositories cloned from one origin: one in reach, one four
  // folders down.
  auto dep = root.path() / "dep.git";
  ASSERT_EQ(bg_sh("git init -q --bare -b main " + bg_q(dep)), 0);
  origin_commit_to(dep, "first.txt");
  for (const char* at : {"libs/dep", "a/b/c/deep"})
    ASSERT_EQ(bg_sh("git clone -q " + bg_q(dep) + " " + bg_q(project / at) + " 2>/dev/null"), 0);
  origin_commit_to(dep, "second.txt");
  const std::string tip = bg_git(dep, "rev-parse main");

  auto plain = projects_dir() / "no-nested";
  ASSERT_TRUE(clone::clone_create(project, plain, clone::CloneResetMode::NoFetchNoNested));
  EXPECT_NE(bg_git(plain / "libs/dep", "rev-parse HEAD"), tip);

  auto clone = projects_dir() / "nested";
  ASSERT_TRUE(clone::clone_create(project, clone, clone::CloneResetMode::NoFetch));
  EXPECT_EQ(bg_git(clone / "libs/dep", "rev-parse HEAD"), tip);
  EXPECT_NE(bg_git(clone / "a/b/c/deep", "rev-parse HEAD"), tip);
  // The project's own copies are never touched.
  EXPECT_NE(bg_git(project / "libs/dep", "rev-parse HEAD"), tip);
  // (Pulled while the clone was still being built beside its place.)
  EXPECT_TRUE(any_line(logs.take(), "/libs/dep dur_ms="));

  // A nested repository whose git dir points outside the clone is refused.
  stdfs::remove_all(clone / "libs/dep/.git");
  std::ofstream(clone / "libs/dep/.git") << "gitdir: " << (project / "libs/dep/.git").string() << "\n";
  clone::clone_nested_refresh(clone);
  EXPECT_TRUE(any_line(logs.take(), "clone.git_containment_refused agent=nested which=gitdir repo=libs/dep"));
  EXPECT_NE(bg_git(project / "libs/dep", "rev-parse HEAD"), tip);
}

TEST(TrashSweep, HalfBuiltWarmingFoldersGoAndNothingElseIsTouched) {
  using clone::WarmingMarker;
  struct {
    const char* name;
    WarmingMarker want;
  } names[] = {
      {"node_modules.quorrin-warming", WarmingMarker::bare},  {"x.quorrin-warming-123-7", WarmingMarker::numbered},
      {".quorrin-warming", WarmingMarker::bare},              {"x.quorrin-warming-+1-+2", WarmingMarker::numbered},
      {"x.quorrin-warming-123", WarmingMarker::none},         {"x.quorrin-warming-abc-1", WarmingMarker::none},
      {"x.quorrin-warming-1-2-3", WarmingMarker::none},       {"x.quorrin-warming.bak", WarmingMarker::none},
      {"x.quorrin-warming-4294967296-1", WarmingMarker::none}, {"plain", WarmingMarker::none},
  };
  for (const auto& n : names) EXPECT_EQ(clone::clone_warming_marker(n.name), n.want) << n.name;

  TempDir dir{"trash-sweep"};
  auto root = dir.path() / "agent-3";
  for (const char* d : {"src/a/b/x.quorrin-warming-1-2/f", "node_modules/y.quorrin-warming/f", ".git/z.quorrin-warming/f",
                        "kept/inner"})
    stdfs::create_directories(root / d);
  stdfs::create_directory_symlink(root / "kept", root / "link.quorrin-warming");
  ASSERT_TRUE(clone::clone_trash_sweep(root));
  EXPECT_FALSE(stdfs::exists(root / "src/a/b/x.quorrin-warming-1-2"));
  EXPECT_TRUE(stdfs::exists(root / "src/a/b"));
  EXPECT_TRUE(stdfs::exists(root / "node_modules/y.quorrin-warming/f"));
  EXPECT_TRUE(stdfs::exists(root / ".git/z.quorrin-warming/f"));
  EXPECT_TRUE(stdfs::is_symlink(root / "link.quorrin-warming"));
  EXPECT_TRUE(stdfs::exists(root / "kept/inner"));
  // Moved aside next to the root, then deleted by its own thread (whose
  // guarded remove moves it aside once more under a name of its own).
  for (int i = 0; i < 500; ++i) {
    bool trash_left = false;
    for (auto& e : stdfs::directory_iterator(dir.path()))
      if (e.path().filename() != "agent-3") trash_left = true;
    if (!trash_left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& e : stdfs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "agent-3");
  EXPECT_FALSE(clone::clone_trash_sweep(dir.path() / "missing"));
}

struct BgPersist : ::testing::Test {
  vz::testing::TestApp app;
  AppState st;
  void SetUp() override {
    st.vuvudazid = app.state;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                      app.dir.path() / "home");
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    vz::Agent a;
    a.id = "a1";
    a.preparation = "pending";
    d.projects[0].agents = {a};
  }
  vz::Agent agent() {
    std::lock_guard lk(app.state->document.mutex);
    return app.state->document.doc.projects[0].agents[0];
  }
};

TEST_F(BgPersist, TheFirstSlotStaysAndTheCloneOrInPlaceStateIsWritten) {
  vz::testing::LogCapture logs;
  LaunchRecord r;
  r.agent_id = "a1";
  r.project_id = "p1";
  r.port_slot = 3;
  r.clone_path = "/clones/a1";
  r.baseline = vz::BaselineFingerprint{};
  (*r.baseline)[".env"] = 7;
  r.project_flags = std::pair{true, true};
  ASSERT_TRUE(launch_slot_persist(st, r));
  auto a = agent();
  EXPECT_EQ(a.port_slot, 3u);
  EXPECT_EQ(a.clone_path, stdfs::path("/clones/a1"));
  EXPECT_EQ(a.baseline_fingerprint.at(".env"), 7u);
  // Kept unless the record asks for it to go.
  EXPECT_EQ(a.preparation, "pending");
  {
    std::lock_guard lk(app.state->document.mutex);
    EXPECT_TRUE(app.state->document.doc.projects[0].base_behind_origin);
    EXPECT_TRUE(app.state->document.doc.projects[0].seed_no_local_source);
  }
  // A later launch on another slot: the stored one wins, with a warning;
  // in place drops the clone path.
  r.port_slot = 5;
  r.in_place = true;
  r.clear_pending_preparation = true;
  r.project_flags.reset();
  ASSERT_TRUE(launch_slot_persist(st, r));
  a = agent();
  EXPECT_EQ(a.port_slot, 3u);
  EXPECT_TRUE(a.in_place);
  EXPECT_FALSE(a.clone_path);
  EXPECT_FALSE(a.preparation);
  EXPECT_TRUE(any_line(logs.take(), "launch.slot_kept agent=a1 kept=3 launched=5"));
  // Saved, not only in memory.
  EXPECT_NE(fs::read_file(app.document()).value_or("").find("\"portSlot\": 3"), std::string::npos)
      << fs::read_file(app.document()).value_or("");
  // An unknown agent changes nothing and is no error.
  r.agent_id = "zz";
  EXPECT_TRUE(launch_slot_persist(st, r));
}

// The moved-aside folder goes whole, read-only parts too, and a link in it
// is removed without touching what it leads to.
TEST(TrashSweep, TheDiscardRemovesAMovedFolderWholeAndNeverFollowsALinkOut) {
  TempDir dir{"partial-discard"};
  auto moved = dir.path() / ".trash-agent-3-1-0";
  auto outside = dir.path() / "outside";
  stdfs::create_directories(moved / "a/b/c");
  stdfs::create_directories(outside);
  std::ofstream(outside / "keep") << "k";
  std::ofstream(moved / "a/b/c/ro") << "r";
  stdfs::permissions(moved / "a/b/c/ro", stdfs::perms::owner_read);
  stdfs::permissions(moved / "a/b/c", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  stdfs::permissions(moved / "a/b", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  stdfs::create_directory_symlink(outside, moved / "a/out");
  stdfs::permissions(outside, stdfs::perms::owner_read | stdfs::perms::owner_exec);

  vz::testing::LogCapture logs;
  clone::warming_partial_discard(moved);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(moved)));
  EXPECT_TRUE(stdfs::exists(outside / "keep"));
  EXPECT_EQ(stdfs::status(outside).permissions() & stdfs::perms::owner_write, stdfs::perms::none);
  clone::warming_partial_discard(moved);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "INFO warming_partial_discarded ok=true dur_ms="));
  EXPECT_TRUE(any_line(lines, "INFO warming_partial_discarded ok=false dur_ms="));
  stdfs::permissions(outside, stdfs::perms::owner_all);
}

}  // namespace
}  // namespace quorrin::agents

namespace quorrin::agents {
namespace {

// Which projects a spare refresh re-plans, and the plan it leaves in the
// cache (a stale one dropped first).
TEST_F(BgPersist, TheSpareRefreshPlansOnlyProjectsWithHostClones) {
  test_support::TempDir repo{"spare-refresh"};
  ASSERT_EQ(bg_sh("git init -q " + bg_q(repo.path()) + " && printf '.env\\n' > " + bg_q(repo.path() / ".gitignore") +
                  " && echo E=1 > " + bg_q(repo.path() / ".env")),
            0);
  vz::Vuvudazid d = vz::testing::doc_with("p1");
  d.projects[0].path = repo.path();
  vz::Agent on_host;
  on_host.id = "a1";
  on_host.host_id = "h1";
  d.projects[0].agents = {on_host};
  for (const char* id : {"p2", "p3", "p4"}) {
    vz::Project p = d.projects[0];
    p.id = id;
    p.agents.clear();
    d.projects.push_back(p);
  }
  d.projects[3].agents = {on_host};
  d.projects[3].available = false;
  vz::Host h;
  h.id = "h1";
  h.seeded_projects = {"p3"};
  d.hosts.push_back(h);
  std::vector<std::string> ids;
  for (const auto& it : spare_refresh_items(d, std::nullopt)) ids.push_back(it.project_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p3"}));
  EXPECT_TRUE(spare_refresh_items(d, "p2").empty());
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = d;
  }
  remote_seed::seed_plan_cache_store(*st.get<CloneState>().seed_plans, "p2", repo.path(), {}, clone::SeedPlan{});
  spare_refresh_spawn(st, "p2");
  EXPECT_FALSE(remote_seed::seed_plan_cache_get(*st.get<CloneState>().seed_plans, "p2")) << "its stale plan is dropped, none is made";
  spare_refresh_spawn(st, "p1");
  ASSERT_TRUE(test_support_wait_bg([&] { return remote_seed::seed_plan_cache_get(*st.get<CloneState>().seed_plans, "p1").has_value(); }));
  auto e = remote_seed::seed_plan_cache_get(*st.get<CloneState>().seed_plans, "p1");
  ASSERT_EQ(e->plan.entries.size(), 1u);
  EXPECT_EQ(e->plan.entries[0].relpath, ".env");
}

}  // namespace
}  // namespace quorrin::agents

namespace quorrin::agents {
namespace {

// A clone made ahead of its agent's first launch (a bare agent's eager
// clone) gets the seed plan at that launch: a sibling's ignored file the
// project lacks, and in the background the plan's dependency folders, a
// sibling's the project lacks among them; a launched agent's clone is not
// seeded again.
TEST_F(BgPersist, AnEagerCloneIsSeededAtItsFirstLaunchOnly) {
  test_support::TempDir root{"eager-seed"};
  const auto home = root.path() / "home";
  stdfs::create_directories(home);
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  const auto project = root.path() / "proj";
  // (git names an untracked folder by the folder alone: tools is tracked.)
  ASSERT_EQ(bg_sh("git init -q " + bg_q(project) + " && printf '.env*\\nnode_modules/\\n' > " + bg_q(project / ".gitignore") +
                  " && mkdir " + bg_q(project / "tools") + " && echo r > " + bg_q(project / "tools/readme.txt") +
                  " && git -C " + bg_q(project) + " add -A && git -C " + bg_q(project) + kGitId + "commit -q -m one"),
            0);
  const auto sib = home / ".quorrin/projects/p/sib", mine = home / ".quorrin/projects/p/mine";
  ASSERT_EQ(bg_sh("mkdir -p " + bg_q(sib.parent_path()) + " && cp -a " + bg_q(project) + " " + bg_q(sib) + " && cp -a " +
                  bg_q(project) + " " + bg_q(mine) + " && echo S=1 > " + bg_q(sib / ".env.sib") + " && mkdir -p " +
                  bg_q(sib / "node_modules/dep") + " && echo d > " + bg_q(sib / "node_modules/dep/index.js") +
                  " && mkdir -p " + bg_q(project / "node_modules/own") + " && echo o > " +
                  bg_q(project / "node_modules/own/index.js") + " && mkdir -p " + bg_q(sib / "tools/node_modules/t") +
                  " && echo t > " + bg_q(sib / "tools/node_modules/t/index.js")),
            0);
  vz::testing::LogCapture logs;
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d.projects[0].path = project;
    vz::Agent s;
    s.id = "s1";
    s.clone_path = sib;
    vz::Agent b;
    b.id = "b1";
    b.bare = true;
    b.clone_path = mine;
    d.projects[0].agents = {b, s};
  }
  auto made = chat::this_pc_clone_ensure(st, "b1");
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(fs::read_file(mine / ".env.sib").value_or(""), "S=1\n");
  // The plan names the project's dependency folder and the one only the
  // sibling holds; the restore that follows brings both.
  std::vector<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!any_line(seen, "deferred_restore dst=" + mine.string()) && std::chrono::steady_clock::now() < until) {
    for (auto& l : logs.take()) seen.push_back(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(any_line(seen, "seed_plan project=" + project.string() + " origin=no files=1 from_siblings=1 deferred=2 "
                             "deferred_from_siblings=1 "))
      << testing::PrintToString(seen);
  EXPECT_EQ(fs::read_file(mine / "node_modules/own/index.js").value_or(""), "o\n");
  EXPECT_EQ(fs::read_file(mine / "tools/node_modules/t/index.js").value_or(""), "t\n");
  // Its baseline is what the clone holds once seeded.
  {
    std::lock_guard lk(app.state->document.mutex);
    const auto& base = app.state->document.doc.projects[0].agents[0].baseline_fingerprint;
    EXPECT_EQ(base, (vz::BaselineFingerprint{{{".env.sib", vz::vuvudazid_fingerprint("S=1\n").hash}}}));
  }
  // Launched since: a file the sibling gains later is not seeded again.
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc.projects[0].agents[0].port_slot = 0;
  }
  bg_sh("echo T=1 > " + bg_q(sib / ".env.late"));
  ASSERT_TRUE(chat::this_pc_clone_ensure(st, "b1"));
  EXPECT_FALSE(stdfs::exists(mine / ".env.late"));
  ::setenv("HOME", old_home.c_str(), 1);
}

// A clone the file system refuses to make fails with that error behind it,
// which the reopen names by its kind; the text stays the step's own.
TEST_F(BgPersist, ACloneTheFileSystemRefusesCarriesItsError) {
  test_support::TempDir root{"clone-refused"};
  const auto project = root.path() / "proj";
  ASSERT_EQ(bg_sh("git init -q " + bg_q(project) + " && touch " + bg_q(project / "f") + " && git -C " + bg_q(project) +
                  " add -A && git -C " + bg_q(project) + kGitId + "commit -q -m one && touch " + bg_q(root.path() / "file")),
            0);
  const auto parent = root.path() / "file" / "under";
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d.projects[0].path = project;
    d.projects[0].agents[0].clone_path = parent / "clone";
  }
  auto made = chat::this_pc_clone_ensure(st, "a1");
  ASSERT_FALSE(made);
  EXPECT_EQ(vz::io_kind_name(made.error().code), "NotADirectory");
  EXPECT_EQ(made.error().chain(), "create clone parent dir " + parent.string() + ": Not a directory");
}

}  // namespace
}  // namespace quorrin::agents
