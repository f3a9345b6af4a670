/*
 * Exercises the clone helpers against real repositories and folders made in temporary directories,
 * and the pure comparing and filtering functions against small tables. The tests share no folders,
 * so none needs another to have run first. Most build a repository with clone_git_ok and then put
 * the question under test to it. The folder test changes HOME for the whole process and puts the
 * old value back at its end.
 */
#include "plugin/clone/git.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/testing/temp_dir.h"
#include "plugin/clone/create.h"
#include "plugin/clone/relpaths.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;

// A folder holds a repository when its ".git" exists, links followed.
TEST(CloneHasGit, AFolderFileOrLinkCountsADanglingLinkDoesNot) {
  test_support::TempDir dir{"quorrin-has-git"};
  // make gets the folder to be asked about and a second one outside it for link targets, so a case
  // can point .git at something that exists or at nothing.
  struct Case {
    const char* name;
    void (*make)(const stdfs::path& folder, const stdfs::path& elsewhere);
    bool want;
  } cases[] = {
      {"no .git", [](const stdfs::path&, const stdfs::path&) {}, false},
      {".git folder", [](const stdfs::path& f, const stdfs::path&) { stdfs::create_directory(f / ".git"); }, true},
      {".git file (a worktree's gitdir line)",
       [](const stdfs::path& f, const stdfs::path&) {
         // The gitdir line names a place that does not exist, and the answer is still yes: the
         // presence of .git decides, not what it leads to.
         std::FILE* out = std::fopen((f / ".git").c_str(), "w");
         std::fputs("gitdir: /elsewhere/.git/worktrees/x\n", out);
         std::fclose(out);
       },
       true},
      {".git link to a repository elsewhere",
       [](const stdfs::path& f, const stdfs::path& e) {
         // An empty folder is enough as the link's target, since nothing in it is looked at.
         stdfs::create_directories(e / "repo.git");
         stdfs::create_directory_symlink(e / "repo.git", f / ".git");
       },
       true},
      {"dangling .git link",
       [](const stdfs::path& f, const stdfs::path& e) { stdfs::create_directory_symlink(e / "gone", f / ".git"); },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto folder = dir.path() / ("f" + std::to_string(n));
    // The number goes up only after both names are built, so each case gets a matching pair: f0
    // with e0, then f1 with e1.
    auto elsewhere = dir.path() / ("e" + std::to_string(n++));
    stdfs::create_directories(folder);
    stdfs::create_directories(elsewhere);
    c.make(folder, elsewhere);
    EXPECT_EQ(clone_has_git(folder), c.want) << c.name;
  }
  EXPECT_FALSE(clone_has_git(dir.path() / "missing")) << "a folder that does not exist";
}

// Both absent or byte-equal is Same; otherwise the present URLs travel along.
TEST(CloneOriginPair, ComparesTwoOptionalUrls) {
  using K = OriginPair::Kind;
  using O = std::optional<std::string>;
  // a and b are the URLs expected in the answer, empty where none travels along. The table fixes a
  // byte comparison: a trailing slash or one capital letter makes two URLs Different, and Same
  // carries no URL even when both were present and equal.
  struct Case {
    O first, second;
    K kind;
    std::string a, b;
  } cases[] = {
      {std::nullopt, std::nullopt, K::Same, "", ""},
      {"git@h:x.git", "git@h:x.git", K::Same, "", ""},
      {"git@h:x.git", std::nullopt, K::OnlyFirst, "git@h:x.git", ""},
      {std::nullopt, "https://h/x", K::OnlySecond, "", "https://h/x"},
      {"https://h/x", "https://h/x/", K::Different, "https://h/x", "https://h/x/"},
      {"https://h/X", "https://h/x", K::Different, "https://h/X", "https://h/x"},
  };
  for (const auto& c : cases) {
    auto got = origin_pair_compare(c.first, c.second);
    EXPECT_EQ(got.kind, c.kind) << c.first.value_or("-") << " / " << c.second.value_or("-");
    EXPECT_EQ(got.first, c.a);
    EXPECT_EQ(got.second, c.b);
  }
}

// The NUL listing becomes a sorted set, names with spaces, line ends and
// quotes whole; git failing (no repository) gives nothing.
TEST(CloneGitLsFilesSet, SplitsNulListingsAndFailsOutsideARepository) {
  test_support::TempDir dir{"quorrin-ls-set"};
  const auto repo = dir.path() / "r";
  stdfs::create_directories(repo / "sub");
  ASSERT_TRUE(clone_git_ok(repo, {"init", "-q"}));
  // Without -z, git would quote and escape the names with a line feed or quotes, and splitting at
  // line ends would break them. The .log name is there to be left out by the ignore rule written
  // below.
  for (const char* name : {"b.txt", "a file.txt", "line\nend", "sub/\"q\"", "ignored.log"}) {
    std::FILE* out = std::fopen((repo / name).c_str(), "w");
    ASSERT_NE(out, nullptr) << name;
    std::fclose(out);
  }
  {
    std::FILE* out = std::fopen((repo / ".gitignore").c_str(), "w");
    std::fputs("*.log\n", out);
    std::fclose(out);
  }
  // --others lists what is not in the index and --exclude-standard applies .gitignore, so
  // ignored.log drops out while .gitignore, itself untracked, stays in.
  auto untracked = git_ls_files_set(repo, {"ls-files", "--others", "--exclude-standard", "-z"});
  ASSERT_TRUE(untracked.has_value());
  EXPECT_EQ(*untracked, (std::set<std::string>{".gitignore", "a file.txt", "b.txt", "line\nend", "sub/\"q\""}));
  auto tracked = git_ls_files_set(repo, {"ls-files", "-z"});
  ASSERT_TRUE(tracked.has_value());
  // Nothing was added to the index, so git succeeds with no output. That must be an empty set,
  // distinct from the nullopt of a failed run below.
  EXPECT_TRUE(tracked->empty());
  EXPECT_EQ(git_ls_files_set(dir.path() / "missing", {"ls-files", "-z"}), std::nullopt);
}

// The ancestry test of the close assessment: true only when git ran and
// said yes; a commit that is not there is a no, not an error.
TEST(CloneGitOk4, AncestryOfTwoCommits) {
  test_support::TempDir dir{"quorrin-ok4"};
  const auto repo = dir.path() / "r";
  stdfs::create_directories(repo);
  ASSERT_TRUE(clone_git_ok(repo, {"init", "-q"}));
  // The identity is passed with -c, so the commits work on a machine where Git has none set;
  // --allow-empty spares the test any files.
  auto commit = [&](const char* msg) {
    return clone_git_ok(repo, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", msg});
  };
  ASSERT_TRUE(commit("a"));
  // HEAD is read between the two commits, which makes a the parent of b.
  auto a = clone_git_run(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(commit("b"));
  auto b = clone_git_run(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(clone_git_ok4(repo, {"merge-base", "--is-ancestor", *a, *b}));
  // Git exits with 1 for "not an ancestor" and with another code for a commit it can't find; both
  // must come out as false.
  EXPECT_FALSE(clone_git_ok4(repo, {"merge-base", "--is-ancestor", *b, *a}));
  EXPECT_FALSE(clone_git_ok4(repo, {"merge-base", "--is-ancestor", *a, "0123456789abcdef0123456789abcdef01234567"}));
  EXPECT_FALSE(clone_git_ok4(dir.path() / "missing", {"merge-base", "--is-ancestor", *a, *b}));
}

// A clone's configuration is its agent's: an fsmonitor hook set there never
// runs when the app asks the clone a question.
TEST(CloneGitRun, AClonesFsmonitorHookIsNotRun) {
  test_support::TempDir dir{"quorrin-git-hook"};
  const auto repo = dir.path() / "r";
  stdfs::create_directories(repo);
  ASSERT_TRUE(clone_git_ok(repo, {"init", "-q"}));
  // Both lie outside the repository, so they don't show up in its status. The hook's one effect is
  // to create the canary file.
  const auto hook = dir.path() / "hook.sh", canary = dir.path() / "ran";
  { std::ofstream(hook) << "#!/bin/sh\ntouch '" << canary.string() << "'\n"; }
  // The hook has to be executable, or Git could not start it and the missing canary would prove
  // nothing.
  stdfs::permissions(hook, stdfs::perms::owner_all);
  ASSERT_TRUE(clone_git_ok(repo, {"config", "core.fsmonitor", hook.string()}));
  { std::ofstream(repo / "f.txt") << "f"; }
  ASSERT_TRUE(clone_git_ok(repo, {"add", "f.txt"}));
  EXPECT_TRUE(clone_git_stdout(repo, {"status", "--porcelain"}));
  // Covers the add as well as the status, as both ran after the hook was set. It must come before
  // the plain git call below, which creates the canary.
  EXPECT_FALSE(stdfs::exists(canary)) << "the clone's hook ran";
  // The same question without the guard runs it (the hook is real).
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' status --porcelain >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(stdfs::exists(canary));
}

// A question's answer is read whole, however long: a blob past 64 MiB
// comes back entire, not as a failure.
TEST(CloneGitStdout, AnAnswerPast64MiBIsReadWhole) {
  test_support::TempDir dir{"quorrin-git-big"};
  const auto repo = dir.path() / "r";
  stdfs::create_directories(repo);
  ASSERT_TRUE(clone_git_ok(repo, {"init", "-q"}));
  // 67,108,864 + 4,096 = 67,112,960 bytes, just over the 64 MiB mark.
  const uintmax_t size = (64u << 20) + 4096;
  { std::ofstream(repo / "big", std::ios::binary) << ""; }
  // Growing the empty file fills it with zero bytes, without the test holding the content in
  // memory.
  stdfs::resize_file(repo / "big", size);
  // -w stores the blob in the object database and prints its hash, so cat-file can read it back
  // without a commit.
  auto sha = clone_git_run(repo, {"hash-object", "-w", "big"});
  ASSERT_TRUE(sha);
  auto blob = clone_git_stdout(repo, {"cat-file", "blob", *sha});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), size);
}

// The folders of a project's clones hang off HOME, and nothing is made on
// disk by asking for them.
TEST(CloneFolders, SpareFolderBesideTheAgentsClonesAndHomeRequired) {
  test_support::TempDir home{"quorrin-home"};
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv gave; after that, old only tells
  // whether HOME was set.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto agent = clone_dir_for_agent("Web", "7f", "Fix login", "a1");
  auto spare = clone_project_dir("Web", "7f");
  ASSERT_TRUE(agent && spare);
  EXPECT_EQ(agent->parent_path(), spare->parent_path());
  EXPECT_EQ(agent->filename(), "fix-login-a1");
  EXPECT_EQ(spare->filename(), ".spare-7f");
  EXPECT_EQ(spare->parent_path().filename(), "web-7f");
  EXPECT_EQ(spare->parent_path().parent_path().filename(), "projects");
  EXPECT_FALSE(stdfs::exists(spare->parent_path()));
  // An id with path steps in it is refused, not joined into a path.
  EXPECT_FALSE(clone_project_dir("Web", "../x").has_value());
  ::unsetenv("HOME");
  auto none = clone_project_dir("Web", "7f");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "HOME environment variable is not set");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(CloneListings, BuildOutputNamesAndJunkFreeKeys) {
  const auto& names = build_output_names();
  // The set drops duplicates, so this fails when a name is listed twice as well as when the count
  // changes.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 23u);
  for (auto n : names) EXPECT_TRUE(build_output_name(n)) << n;
  EXPECT_FALSE(build_output_name("Build")) << "compared case-sensitively";
  EXPECT_FALSE(build_output_name("outs"));

  // Junk is recognised by the last part of the path at any depth. The Desktop.ini entry with a
  // closing slash is kept, and the mapped numbers play no part.
  std::map<std::string, int> listing{{".DS_Store", 1}, {"a/Thumbs.db", 2}, {"src/main.c", 3}, {"README", 4},
                                     {"x/Desktop.ini/", 5}};
  EXPECT_EQ(junk_free_keys(listing), (std::set<std::string>{"README", "src/main.c", "x/Desktop.ini/"}));
  EXPECT_TRUE(junk_free_keys(std::map<std::string, int>{}).empty());
  // A listing of paths alone, as git gives it.
  EXPECT_EQ(junk_free_keys(std::set<std::string>{"Desktop.ini", "b/.DS_Store", "b/c"}), (std::set<std::string>{"b/c"}));
}

}  // namespace
}  // namespace quorrin::clone
