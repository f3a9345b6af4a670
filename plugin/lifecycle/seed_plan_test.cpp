// The seed plan of a new clone and its cache, on real repositories: which
// ignored files are planned and from where, the scratch and unsafe paths
// left out, the budget, the project flags; the copy into a clone through the
// contained write; the bootstrap fetch; one computation for concurrent
// callers of the cache.
#include "plugin/clone/seed_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/remote_seed/seed_cache.h"
#include "plugin/remote_seed/script.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;

int sp_sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string sp_q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
void sp_write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
const char* kId = " -c user.email=t@t -c user.name=t ";

// A repository with one commit and a .gitignore.
void sp_repo(const stdfs::path& dir, const std::string& ignore) {
  stdfs::create_directories(dir);
  sp_write(dir / ".gitignore", ignore);
  sp_write(dir / "src.txt", "tracked\n");
  ASSERT_EQ(sp_sh("git init -q -b main " + sp_q(dir) + " && git -C " + sp_q(dir) + " add -A && git -C " + sp_q(dir) +
                  kId + "commit -q -m one"),
            0);
}

struct SeedRepos : ::testing::Test {
  TempDir root{"seed-plan"};
  stdfs::path home = root.path() / "home";
  stdfs::path project = root.path() / "proj";
  stdfs::path sib1 = root.path() / "sib1";
  stdfs::path sib2 = root.path() / "sib2";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  void SetUp() override {
    stdfs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home.c_str(), 1); }
};

TEST(SeedPlanRules, GlobsAndScratchPaths) {
  struct Case {
    const char* path;
    std::vector<std::string> globs;
    bool match;
  } cases[] = {
      {"a/.env.local", {".env*"}, true},
      {"a/.env.local", {".env"}, false},
      {"a/.env.local", {"b/.env.local"}, true},
      {"other/.env.local", {"config/.env*"}, true},
      {".env", {}, false},
      {"x/settings.json", {"settings.json"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(baseline_glob_match(c.path, c.globs), c.match) << c.path;
  uint64_t dropped = 0;
  auto kept = drop_volatile_paths({"debug.log", "a/tmp/x", "tmp", "logs/b", ".claude/worktrees/w/f", ".claude/worktrees",
                                  ".env", "a/b.log.txt", "x/log"},
                                 dropped);
  EXPECT_EQ(kept, (std::vector<std::string>{"tmp", ".claude/worktrees", ".env", "a/b.log.txt", "x/log"}));
  EXPECT_EQ(dropped, 4u);
}

// The first source keeps a path; logs, build output and a nested repository
// never reach the plan; siblings beyond six are read for their origin only;
// a project without origin is given the sibling's.
TEST_F(SeedRepos, SourcesScratchUnsafeAndTheOriginAdopted) {
  sp_repo(project, ".env\n*.log\nsecrets/\ntools/\ndist/\n");
  sp_write(project / ".env", "P=1\n");
  sp_write(project / "debug.log", "x");
  sp_write(project / "secrets/key.txt", "k");
  sp_write(project / "dist/bundle.js", "b");
  // An ignored folder holding a repository of its own: "tools/sub/".
  sp_repo(project / "tools/sub", "");
  sp_repo(sib1, ".env\n.env.local\n");
  sp_write(sib1 / ".env", "S=1\n");
  sp_write(sib1 / ".env.local", "L=1\n");
  sp_repo(sib2, ".env.local\n.only2\n");
  sp_write(sib2 / ".env.local", "L=2\n");
  sp_write(sib2 / ".only2", "2");
  ASSERT_EQ(sp_sh("git -C " + sp_q(sib2) + " remote add origin https://example.invalid/r.git"), 0);

  LogCapture logs;
  auto plan = seed_plan(project, {sib1, root.path() / "gone", sib2}, {".env*"}, true);
  std::vector<std::tuple<std::string, stdfs::path, bool>> got;
  for (const auto& e : plan.entries) got.emplace_back(e.relpath, e.source, e.from_sibling);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, stdfs::path, bool>>{
                     {".env", project, false},
                     {"secrets/key.txt", project, false},
                     {".env.local", sib1, true},
                     {".only2", sib2, true},
                 }));
  EXPECT_EQ(plan.scratch_dropped, 1u);
  EXPECT_EQ(plan.siblings_local, 2u);
  EXPECT_EQ(plan.origin, "https://example.invalid/r.git");
  EXPECT_TRUE(logs.has("WARN seed_plan: dropped 1 unsafe relpath(s) (path-traversal guard)"));
  EXPECT_TRUE(logs.has("INFO seed_plan project=" + project.string() + " origin=yes files=4 from_siblings=2"));
  // The project folder had no origin: it now has the sibling's.
  EXPECT_EQ(clone_git_run(project, {"remote", "get-url", "origin"}), "https://example.invalid/r.git");
  EXPECT_FALSE(plan.no_local_source);

  // Nothing at all: an empty plan and only the summary line.
  logs.clear();
  auto none = seed_plan(root.path() / "plain", {}, {}, true);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.top, "-");
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_EQ(logs.lines().size(), 1u);
}

// 150 files in a and 100 in b: the count rules and a goes; a file kept by
// a baseline glob survives its folder being dropped.
TEST_F(SeedRepos, TheBudgetDropsWholeFoldersAndKeepsBaselineFiles) {
  sp_repo(project, "a/\nb/\n");
  for (int i = 0; i < 150; ++i) sp_write(project / "a" / ("f" + std::to_string(i)), std::string(100, 'x'));
  for (int i = 0; i < 100; ++i) sp_write(project / "b" / ("f" + std::to_string(i)), "y");
  sp_write(project / "a/.env", "keep");
  LogCapture logs;
  auto plan = seed_plan(project, {}, {".env"}, true);
  EXPECT_EQ(plan.entries.size(), 101u);
  EXPECT_TRUE(std::any_of(plan.entries.begin(), plan.entries.end(), [](const SeedEntry& e) { return e.relpath == "a/.env"; }));
  EXPECT_TRUE(logs.has("WARN seed_budget_enforced project=" + project.string() +
                       " dropped_dirs=a files_before=251 files_after=101"))
      << logs.matching("seed_budget").size();
  EXPECT_EQ(plan.top, "b");
  EXPECT_FALSE(logs.has("WARN seed_budget project="));
}

TEST_F(SeedRepos, EditorStateAloneWithEverySiblingElsewhereIsNoLocalSource) {
  sp_repo(project, ".vscode/\n.idea/\n.env\n");
  sp_write(project / ".vscode/settings.json", "{}");
  sp_write(project / ".idea/workspace.xml", "<x/>");
  LogCapture logs;
  const stdfs::path remote_sibling = "/srv/host/clones/p/a";
  EXPECT_TRUE(seed_plan(project, {remote_sibling}, {}, true).no_local_source);
  EXPECT_TRUE(logs.has("WARN seed_plan: no local source for gitignored config (siblings=1, all remote)"));
  EXPECT_FALSE(seed_plan(project, {remote_sibling}, {"settings.json"}, true).no_local_source);
  // A sibling under the local projects folder is not elsewhere.
  EXPECT_FALSE(seed_plan(project, {home / ".quorrin/projects/p/a"}, {}, true).no_local_source);
  sp_write(project / ".env", "E=1");
  EXPECT_FALSE(seed_plan(project, {remote_sibling}, {}, true).no_local_source);
}

// The copy into a clone: tracked project files skipped, a sibling's file
// taken, a link to a file copied as the file, a folder or a missing source
// skipped, an unsafe path refused, and a link planted in the clone never
// written through.
TEST_F(SeedRepos, ApplyCopiesThroughTheContainedWrite) {
  sp_repo(project, ".env\n");
  const auto clone = root.path() / "clone";
  sp_repo(clone, ".env\n");
  const auto outside = root.path() / "outside";
  stdfs::create_directories(outside);
  sp_write(sib1 / "conf/local.json", "sib");
  sp_write(project / ".env", "P=1\n");
  stdfs::create_symlink(project / ".env", project / "env-link");
  stdfs::create_directories(project / "adir");
  // The clone's "planted" is a link out of it.
  stdfs::create_symlink(outside, clone / "planted");
  sp_write(project / "planted/x", "evil");
  std::vector<SeedEntry> entries{{".env", project, false},        {"src.txt", project, false},
                                 {"conf/local.json", sib1, true}, {"env-link", project, false},
                                 {"adir", project, false},        {"missing", project, false},
                                 {"../x", project, false},        {"planted/x", project, false}};
  auto out = seed_apply(clone, entries);
  using O = RelpathOutcome;
  EXPECT_EQ(out, (std::vector<O>{O{".env", {}, false}, O{"src.txt", {}, true}, O{"conf/local.json", {}, false},
                                 O{"env-link", {}, false}, O{"adir", {}, true}, O{"missing", {}, true},
                                 O{"../x", "unsafeRelpath", false}, O{"planted/x", "symlinkEscape", false}}));
  EXPECT_EQ(fs::read_file(clone / ".env").value_or(""), "P=1\n");
  EXPECT_EQ(fs::read_file(clone / "conf/local.json").value_or(""), "sib");
  EXPECT_FALSE(stdfs::is_symlink(clone / "env-link"));
  EXPECT_EQ(fs::read_file(clone / "src.txt").value_or(""), "tracked\n");
  EXPECT_FALSE(stdfs::exists(outside / "x")) << "written through a link out of the clone";
  EXPECT_TRUE(seed_apply(clone, {}).empty());
}

// A clone that never fetched origin's branches gets them and is put onto
// the base; one that has them, or has no origin, is left alone.
TEST_F(SeedRepos, BootstrapFetchesOnlyAMissingBase) {
  const auto origin = root.path() / "origin.git";
  sp_repo(project, "");
  ASSERT_EQ(sp_sh("git init -q --bare -b main " + sp_q(origin) + " && git -C " + sp_q(project) + " remote add origin " +
                  sp_q(origin) + " && git -C " + sp_q(project) + " push -q origin main 2>/dev/null"),
            0);
  const auto clone = root.path() / "c";
  ASSERT_EQ(sp_sh("git init -q -b main " + sp_q(clone) + " && git -C " + sp_q(clone) + " remote add origin " + sp_q(origin)), 0);
  LogCapture logs;
  clone_bootstrap(clone);
  EXPECT_TRUE(clone_git_run(clone, {"rev-parse", "--verify", "origin/main"}));
  EXPECT_TRUE(stdfs::exists(clone / "src.txt")) << "put onto origin's branch";
  EXPECT_TRUE(logs.has("INFO clone_bootstrap clone=" + clone.string() + " born=yes"));
  logs.clear();
  clone_bootstrap(clone);
  EXPECT_FALSE(logs.has("clone_bootstrap")) << "its base is there: nothing to do";
  const auto lone = root.path() / "lone";
  ASSERT_EQ(sp_sh("git init -q -b main " + sp_q(lone)), 0);
  clone_bootstrap(lone);
  EXPECT_FALSE(logs.has("clone_bootstrap"));
  // An origin that cannot be reached: warned, left as it is.
  ASSERT_EQ(sp_sh("git -C " + sp_q(lone) + " remote add origin " + sp_q(root.path() / "nowhere.git")), 0);
  clone_bootstrap(lone);
  EXPECT_TRUE(logs.has("WARN clone_bootstrap " + lone.string() + ": fetch exited non-zero (no remote or offline)"));
}

TEST_F(SeedRepos, TheCacheComputesOnceForConcurrentCallersAndJudgesFreshness) {
  sp_repo(project, ".env\n");
  sp_write(project / ".env", "E");
  remote_seed::SeedPlanCache cache;
  LogCapture logs;
  std::vector<std::thread> ts;
  std::atomic<int> got{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { got += remote_seed::spare_seed_plan(cache, {"p1", project, {}, {}}) ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.load(), 4);
  EXPECT_EQ(logs.matching("INFO seed_plan project=").size(), 1u) << "one computation, the others waited for it";
  // A call after the plan was stored computes anew.
  (void)remote_seed::spare_seed_plan(cache, {"p1", project, {}, {}});
  EXPECT_EQ(logs.matching("INFO seed_plan project=").size(), 2u);
  EXPECT_FALSE(remote_seed::spare_seed_plan(cache, {"p2", root.path() / "plain", {}, {}}));

  auto e = remote_seed::seed_plan_cache_get(cache, "p1");
  ASSERT_TRUE(e);
  const auto now = e->stamp;
  const stdfs::path local = home / ".quorrin/projects/p/a", local2 = home / ".quorrin/projects/p/b";
  e->siblings = {local, "/elsewhere/x"};
  EXPECT_TRUE(remote_seed::seed_plan_cache_valid(&*e, project, {local}, now));
  EXPECT_TRUE(remote_seed::seed_plan_cache_valid(&*e, project, {"/other/y", local}, now + std::chrono::seconds(599)));
  EXPECT_FALSE(remote_seed::seed_plan_cache_valid(&*e, project, {local}, now + std::chrono::seconds(600)));
  EXPECT_FALSE(remote_seed::seed_plan_cache_valid(&*e, root.path() / "other", {local}, now));
  e->siblings = {local, local2};
  EXPECT_FALSE(remote_seed::seed_plan_cache_valid(&*e, project, {local2, local}, now)) << "order counts";
  EXPECT_FALSE(remote_seed::seed_plan_cache_valid(nullptr, project, {}, now));
  remote_seed::seed_plan_cache_evict(cache, "p1");
  EXPECT_FALSE(remote_seed::seed_plan_cache_get(cache, "p1"));
}

TEST(SeedScripts, StepsClaimsAndCodesAreRead) {
  auto steps = remote_seed::remote_seed_step_parse(
      "noise\n##QUORRIN step=gc rc=0\nQUORRIN_CLAIM=spare\n##QUORRIN step=clone rc=0\nx\n##QUORRIN step=bad rc=zz\n"
      "##QUORRIN step=install rc=-3\n##QUORRIN step=clone rc=5");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps["gc"].output, "noise\n");
  EXPECT_EQ(steps["install"].rc, -3);
  EXPECT_EQ(steps["install"].output, "x\n##QUORRIN step=bad rc=zz\n") << "a malformed progress line is output";
  EXPECT_EQ(steps["clone"].rc, 5) << "a later step of the same name wins";
  struct {
    const char* text;
    remote_seed::SeedClaim claim;
  } claims[] = {{"QUORRIN_CLAIM=spare\n", remote_seed::SeedClaim::Spare},
                {"  QUORRIN_CLAIM=none \nQUORRIN_CLAIM=spare", remote_seed::SeedClaim::None},
                {"QUORRIN_CLAIM=reused", remote_seed::SeedClaim::Reused},
                {"QUORRIN_CLAIM=other", remote_seed::SeedClaim::Unknown},
                {"", remote_seed::SeedClaim::Unknown}};
  for (const auto& c : claims) EXPECT_EQ(remote_seed::seed_claim_parse(c.text), c.claim) << c.text;
  EXPECT_EQ(remote_seed::script_rc_parse("a\nQUORRIN_RC=128\n"), 128);
  EXPECT_FALSE(remote_seed::script_rc_parse("QUORRIN_RC=x"));
  EXPECT_EQ(remote_seed::freshen_outcome_parse("QUORRIN_FRESHEN=timeout\nQUORRIN_FRESHEN=fetched"),
            remote_seed::FreshenOutcome::timeout);
  auto l = remote_seed::host_layout("/r/", "p1", "a1");
  EXPECT_EQ(l.base, "/r/base/p1");
  EXPECT_EQ(l.clone, "/r/clones/p1/a1");
  EXPECT_EQ(l.spare, "/r/clones/p1/.spare");
}

}  // namespace
}  // namespace quorrin::clone
