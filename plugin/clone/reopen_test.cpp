/*
 * Tests the branch name rule, the reopening of a clone, the spare folder path and the project
 * identity probe. The git tests build real repositories in temporary folders through the shell,
 * call the code, then ask git itself for the resulting state. Captured log lines show which way a
 * call ended, and an empty log shows that it was refused before the fetch.
 */
#include "plugin/clone/reopen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/log_capture.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/git_config.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;

// Paths go into shell command lines, so each is quoted.
std::string rq(const stdfs::path& p) { return transport::transport_shell_quote(p.string()); }
constexpr auto rsh = test_support::shell_quiet;
constexpr auto rout = test_support::shell_output;
// Commits need an author; passing one here keeps the tests independent of the git configuration of
// the machine.
constexpr const char* kWho = "-c user.email=t@t -c user.name=t";

TEST(RefName, TheAppsRuleForBranchNames) {
  // The longest name allowed; the table ends with one of 256 bytes, which is refused. "HEADS"
  // shows that only the exact word "HEAD" is barred, and the name with bytes above 127 that
  // letters outside ASCII are refused.
  const std::string letters255(255, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"feature/x-1", true}, {"release_2.0", true}, {"HEADS", true},   {letters255, true},
      {"", false},           {"HEAD", false},       {".hidden", false}, {"-x", false},
      {"/x", false},         {"x/", false},         {"x.", false},      {"x.lock", false},
      {"a..b", false},       {"a//b", false},       {"a/.b", false},    {"a b", false},
      {"a~1", false},        {"caf\xc3\xa9", false}, {"a^b", false},    {"a:b", false},
      {"a?b", false},        {"a*b", false},        {"a[b", false},     {"a\\b", false},
      {"a\tb", false},       {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(git_ref_name_is_valid(c.name), c.ok) << c.name;
}

// An origin with "main" and a branch "topic"; the clone a copy of it.
struct Repo {
  // Must stay the first member: the paths below are initialised from it, in order of declaration.
  test_support::TempDir dir{"quorrin-reopen"};
  stdfs::path bare = dir.path() / "origin.git", seed = dir.path() / "seed", clone = dir.path() / "clone";
  Repo() {
    EXPECT_EQ(rsh("git init -q --bare -b main " + rq(bare) + " && git clone -q " + rq(bare) + " " + rq(seed)), 0);
    // The push names "main" explicitly, so it works whatever the seed's own first branch is
    // called.
    EXPECT_EQ(rsh("cd " + rq(seed) + " && echo base > a.txt && git add -A && git " + kWho +
                  " commit -q -m one && git push -q origin HEAD:main && git checkout -q -b topic && echo topic > t.txt && "
                  "git add -A && git " + kWho + " commit -q -m t && git push -q origin topic"),
              0);
    // Cloned after both pushes and put on "main", so reopening "topic" is a real change of branch.
    EXPECT_EQ(rsh("git clone -q -b main " + rq(bare) + " " + rq(clone)), 0);
  }
};

TEST(BranchReopen, NamedBranchTakenFromOriginWithItsMarker) {
  test_support::LogCapture logs;
  Repo r;
  EXPECT_FALSE(clone_reopened_branch_check(r.clone));
  // Local edits and an untracked file go: the clone is origin's branch.
  std::ofstream(r.clone / "a.txt") << "edited";
  // The edit above touches a tracked file and is undone by the forced checkout; this file is
  // untracked and goes only with the clearing step. The empty status below needs both.
  std::ofstream(r.clone / "junk.txt") << "junk";
  EXPECT_TRUE(clone_reopen_branch(r.clone, std::string("  topic\n"), "ag1"));
  EXPECT_EQ(rout("git -C " + rq(r.clone) + " symbolic-ref --short HEAD"), "topic");
  EXPECT_EQ(rout("git -C " + rq(r.clone) + " rev-parse HEAD"), rout("git -C " + rq(r.bare) + " rev-parse topic"));
  EXPECT_EQ(rout("git -C " + rq(r.clone) + " status --porcelain"), "");
  EXPECT_TRUE(clone_reopened_branch_check(r.clone));
  EXPECT_TRUE(logs.has("clone_reopen_branch agent=ag1 outcome=named"));

  // The base branch itself (trimmed): nothing fetched, nothing checked out.
  logs.clear();
  // The clone stands on "topic" by now, so "main" is refused as origin's default branch and not as
  // the branch checked out.
  EXPECT_FALSE(clone_reopen_branch(r.clone, std::string(" main "), "ag1"));
  EXPECT_EQ(rout("git -C " + rq(r.clone) + " symbolic-ref --short HEAD"), "topic");
  EXPECT_TRUE(logs.lines().empty());

  // Refused before git: none, blank, an unsafe name, a folder without git.
  for (auto b : {std::optional<std::string>(), std::optional<std::string>("  "), std::optional<std::string>("a..b"),
                 std::optional<std::string>("--upload-pack=x")})
    EXPECT_FALSE(clone_reopen_branch(r.clone, b, "ag1"));
  // The name is valid here, so it is the folder without git that causes the refusal.
  EXPECT_FALSE(clone_reopen_branch(r.dir.path() / "nowhere", std::string("topic"), "ag1"));
  EXPECT_TRUE(logs.lines().empty());

  // A branch origin does not have.
  EXPECT_FALSE(clone_reopen_branch(r.clone, std::string("never-pushed"), "ag2"));
  EXPECT_EQ(logs.matching("clone_reopen_branch agent=ag2 outcome=default reason=not-on-origin").size(), 1u);
  // The failed fetch comes before the checkout, so the clone keeps the branch it had.
  EXPECT_EQ(rout("git -C " + rq(r.clone) + " symbolic-ref --short HEAD"), "topic");

  // The marker as a folder does not count; as a planted link it is never
  // written through.
  Repo other;
  // Made by hand with no reopening, so the check alone is tested: the path exists, but it is a
  // folder.
  stdfs::create_directory(other.clone / ".git" / "vuvudazid-reopened-branch");
  EXPECT_FALSE(clone_reopened_branch_check(other.clone));
  Repo linked;
  const auto victim = linked.dir.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  stdfs::create_symlink(victim, linked.clone / ".git" / "vuvudazid-reopened-branch");
  // True although the marker cannot be written: the open refuses the link, which costs a warning
  // and not the result. Had the link been followed, O_TRUNC would have emptied the victim file.
  EXPECT_TRUE(clone_reopen_branch(linked.clone, std::string("topic"), "ag3"));
  EXPECT_EQ(rout("cat " + rq(victim)), "keep me");
  EXPECT_TRUE(logs.has("clone_reopen_branch agent=ag3 marker_write_failed kind="));
}

// A clone whose .git is a gitdir: file is put on the branch, but gets no
// marker.
TEST(BranchReopen, GitdirFileGetsNoMarker) {
  test_support::LogCapture logs;
  Repo r;
  // Its git dir inside the clone, so git stays contained.
  const auto wt = r.dir.path() / "sep";
  // With a separate git dir, git leaves a small file at ".git" that points to ".g", which is the
  // case where no marker can be placed.
  ASSERT_EQ(rsh("git clone -q -b main --separate-git-dir " + rq(wt / ".g") + " " + rq(r.bare) + " " + rq(wt)), 0);
  ASSERT_TRUE(stdfs::is_regular_file(wt / ".git"));
  // The git dir lies inside the work tree, so it is excluded to keep git from taking it for
  // untracked content.
  std::ofstream(wt / ".g" / "info" / "exclude", std::ios::app) << "/.g/\n";
  EXPECT_TRUE(clone_reopen_branch(wt, std::string("topic"), "ag4"));
  EXPECT_EQ(rout("git -C " + rq(wt) + " symbolic-ref --short HEAD"), "topic");
  EXPECT_FALSE(clone_reopened_branch_check(wt));
  EXPECT_TRUE(logs.has("clone_reopen_branch agent=ag4 outcome=named"));
}

TEST(BranchReopen, TheSparesFolderOfAProject) {
  EXPECT_EQ(spare_dir_path("/base", "My App", "p1"), stdfs::path("/base/my-app-p1/.spare-p1"));
  // A name with nothing usable for a folder falls back to "proj", and the id still keeps the
  // folder apart from others.
  EXPECT_EQ(spare_dir_path("/base", "!!!", "p2"), stdfs::path("/base/proj-p2/.spare-p2"));
}

TEST(IdentityProbe, RootCommitsSortedJoinedAndFoldersWithoutThemSkipped) {
  test_support::TempDir dir{"quorrin-identity-probe"};
  const auto one = dir.path() / "one", two = dir.path() / "two", empty = dir.path() / "empty",
             plain = dir.path() / "plain";
  // An empty commit is enough, as only the root commit's id matters here.
  ASSERT_EQ(rsh("git init -q " + rq(one) + " && git -C " + rq(one) + " " + kWho + " commit -q --allow-empty -m r1"), 0);
  // Two unrelated histories merged.
  ASSERT_EQ(rsh("git init -q -b main " + rq(two) + " && cd " + rq(two) + " && git " + kWho +
                " commit -q --allow-empty -m a && git checkout -q --orphan other && git " + kWho +
                " commit -q --allow-empty -m b && git checkout -q main && git " + kWho +
                " merge -q --allow-unrelated-histories -m m other"),
            0);
  // Initialised but without a commit, so there is no root to find.
  ASSERT_EQ(rsh("git init -q " + rq(empty)), 0);
  stdfs::create_directories(plain);
  const std::string r1 = rout("git -C " + rq(one) + " rev-list --max-parents=0 HEAD");
  // Sorted by byte value under LC_ALL=C and joined with commas, the form the probe's answer is
  // compared with.
  const std::string both = rout("git -C " + rq(two) + " rev-list --max-parents=0 HEAD | LC_ALL=C sort | paste -sd, -");
  // One comma means two ids, so this confirms that the merge really left two roots before the
  // probe is tested against them.
  ASSERT_EQ(std::ranges::count(both, ','), 1) << both;
  // Folders with no root commit stand before, between and after the two good ones, so each call to
  // next has to pass over them: the first gives "p1", the second "p2".
  ProjectIdentityProbe probe({{"p-empty", empty}, {"p1", one}, {"p-plain", plain}, {"p2", two}, {"p-gone", dir.path() / "x"}});
  auto a = probe.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::pair<std::string, std::string>{"p1", r1}));
  auto b = probe.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, "p2");
  EXPECT_EQ(b->second, both);
  EXPECT_FALSE(probe.next());
  // Asked again after the end, the probe still gives nothing.
  EXPECT_FALSE(probe.next());
}

}  // namespace
}  // namespace quorrin::clone
