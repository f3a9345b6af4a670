#include "plugin/clone/git.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace quorrin::clone
