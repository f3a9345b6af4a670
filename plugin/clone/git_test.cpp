#include "plugin/clone/git.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/testing/temp_dir.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;

// A folder holds a repository when its ".git" exists, links followed.
TEST(CloneHasGit, AFolderFileOrLinkCountsADanglingLinkDoesNot) {
  test_support::TempDir dir{"quorrin-has-git"};
  struct Case {
    const char* name;
    void (*make)(const stdfs::path& folder, const stdfs::path& elsewhere);
    bool want;
  } cases[] = {
      {"no .git", [](const stdfs::path&, const stdfs::path&) {}, false},
      {".git folder", [](const stdfs::path& f, const stdfs::path&) { stdfs::create_directory(f / ".git"); }, true},
      {".git file (a worktree's gitdir line)",
       [](const stdfs::path& f, const stdfs::path&) {
         std::FILE* out = std::fopen((f / ".git").c_str(), "w");
         std::fputs("gitdir: /elsewhere/.git/worktrees/x\n", out);
         std::fclose(out);
       },
       true},
      {".git link to a repository elsewhere",
       [](const stdfs::path& f, const stdfs::path& e) {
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
  auto untracked = git_ls_files_set(repo, {"ls-files", "--others", "--exclude-standard", "-z"});
  ASSERT_TRUE(untracked.has_value());
  EXPECT_EQ(*untracked, (std::set<std::string>{".gitignore", "a file.txt", "b.txt", "line\nend", "sub/\"q\""}));
  auto tracked = git_ls_files_set(repo, {"ls-files", "-z"});
  ASSERT_TRUE(tracked.has_value());
  EXPECT_TRUE(tracked->empty());
  EXPECT_EQ(git_ls_files_set(dir.path() / "missing", {"ls-files", "-z"}), std::nullopt);
}

}  // namespace
}  // namespace quorrin::clone
