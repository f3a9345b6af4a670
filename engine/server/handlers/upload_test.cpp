/*
 * Runs the upload functions against real files in temporary folders. The cases cover which
 * announced names are accepted, how a taken name is numbered, where the git folder is found, and
 * that links and unwritable folders lead to a refusal or another name instead of a write in the
 * wrong place. Most cases build a clone by hand, call upload_write_file and then check both its
 * result and what is on disk.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "engine/server/handlers/upload.h"

namespace quorrin::server {
namespace {

TEST(Upload, FileNames) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"shots/screen 1.png", "screen 1.png"}, {"../x.png", "x.png"}, {".env", std::nullopt},
      {"..", std::nullopt}, {"a\\b.png", std::nullopt}, {std::string(129, 'a'), std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')}, {"a\x01.png", std::nullopt}, {"a\xc2\x85.png", std::nullopt},
      {"", std::nullopt}, {"/", std::nullopt}, {"dir/", "dir"},
  };
  // The input is printed on a mismatch, since the loop's line number alone does not tell which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(upload_file_name(c.in), c.want) << c.in;
}

TEST(Upload, NamesNeverOverwrite) {
  test_support::TempDir t;
  std::filesystem::create_directories(t / "clone" / ".git");
  // Folds a result to its file name, or to "error", so that each expectation below is one
  // comparison. The calls share one folder, and their order decides the numbers.
  auto name = [&](std::string_view n) {
    auto r = upload_write_file(t / "clone", n, "data");
    return r ? r->filename().string() : "error";
  };
  EXPECT_EQ(name("image.png"), "image.png");
  EXPECT_EQ(name("image.png"), "image-1.png");
  EXPECT_EQ(name("image.png"), "image-2.png");
  EXPECT_EQ(name("archive.tar.gz"), "archive.tar.gz");
  // Only the part after the last dot counts as the extension, so the number lands between "tar"
  // and "gz".
  EXPECT_EQ(name("archive.tar.gz"), "archive.tar-1.gz");
  EXPECT_EQ(name("README"), "README");
  EXPECT_EQ(name("README"), "README-1");
  std::ifstream in(t / "clone" / ".git" / "quorrin-pasted-images" / "image-1.png");
  std::string body;
  in >> body;
  // The renamed file must hold the bytes as well; a correct name alone would not show that the
  // write reached it.
  EXPECT_EQ(body, "data");
}

// A working folder that is no clone yet: the folder is made, parents and all.
TEST(Upload, AFolderWithoutGitGetsTheUploadFolderMade) {
  test_support::TempDir t;
  std::filesystem::create_directories(t / "work");
  auto r = upload_write_file(t / "work", "shot.png", "data");
  ASSERT_TRUE(r) << r.error().code.message() << " " << r.error().message;
  // The fixture made only "work", so both .git and the upload folder come from the call itself.
  EXPECT_EQ(*r, t / "work" / ".git" / "quorrin-pasted-images" / "shot.png");
  EXPECT_TRUE(std::filesystem::is_regular_file(*r));
}

TEST(Upload, AllNamesTaken) {
  test_support::TempDir t;
  auto folder = t / "clone" / ".git" / "quorrin-pasted-images";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "image.png");
  // Together with image.png this fills all 10000 names the writer tries, so the search runs to its
  // end instead of stopping at a free number.
  for (int n = 1; n <= 9999; ++n) std::ofstream(folder / ("image-" + std::to_string(n) + ".png"));
  auto r = upload_write_file(t / "clone", "image.png", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no free upload name");
  EXPECT_EQ(r.error().code, std::errc::file_exists);
}

// Worktrees and --separate-git-dir clones have a .git file naming the real
// git folder; uploads go there.
TEST(Upload, FollowsAGitFile) {
  test_support::TempDir t;
  std::filesystem::create_directories(t / "real-git" / "worktrees" / "w1");
  std::filesystem::create_directories(t / "clone");
  // The path is relative to the clone and ends in a newline, so this also covers the trimming and
  // the joining with the clone's path.
  std::ofstream(t / "clone" / ".git") << "gitdir: ../real-git/worktrees/w1\n";
  auto r = upload_write_file(t / "clone", "shot.png", "png");
  ASSERT_TRUE(r) << r.error().code.message();
  EXPECT_EQ(*r, (t / "real-git" / "worktrees" / "w1" / "quorrin-pasted-images" / "shot.png").lexically_normal());
  EXPECT_TRUE(std::filesystem::is_regular_file(*r));
  // The same file is rewritten without the "gitdir:" prefix, and the upload must fail rather than
  // fall back to some other folder.
  std::ofstream(t / "clone" / ".git", std::ios::trunc) << "not a pointer\n";
  EXPECT_FALSE(upload_write_file(t / "clone", "shot.png", "png"));
}

TEST(Upload, NeverWritesThroughALink) {
  test_support::TempDir t;
  std::filesystem::create_directories(t / "outside");
  std::filesystem::create_directories(t / "clone" / ".git");
  // The upload folder is a link out of the clone.
  std::filesystem::create_directory_symlink(t / "outside", t / "clone" / ".git" / "quorrin-pasted-images");
  auto r = upload_write_file(t / "clone", "x.png", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upload folder is a symbolic link");
  // The refusal must come before any file is created on the far side of the link.
  EXPECT_TRUE(std::filesystem::is_empty(t / "outside"));
  // The file name is a link to a file outside: taken, the next name is used.
  std::filesystem::remove(t / "clone" / ".git" / "quorrin-pasted-images");
  std::filesystem::create_directories(t / "clone" / ".git" / "quorrin-pasted-images");
  // The content differs from the uploaded "data", so a write through the link would show in the
  // comparison below.
  std::ofstream(t / "outside" / "victim") << "keep";
  std::filesystem::create_symlink(t / "outside" / "victim", t / "clone" / ".git" / "quorrin-pasted-images" / "y.png");
  auto y = upload_write_file(t / "clone", "y.png", "data");
  ASSERT_TRUE(y);
  // The link occupies "y.png", so O_EXCL reports it as taken and the upload moves to the next
  // number.
  EXPECT_EQ(y->filename(), "y-1.png");
  std::ifstream in(t / "outside" / "victim");
  std::string body;
  in >> body;
  EXPECT_EQ(body, "keep");
  // .git itself a link: refused.
  test_support::TempDir u;
  std::filesystem::create_directories(u / "clone");
  // A second temporary folder gives a clone whose .git is the link, apart from the real .git used
  // above.
  std::filesystem::create_directory_symlink(t / "outside", u / "clone" / ".git");
  auto g = upload_write_file(u / "clone", "x.png", "data");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "upload folder is a symbolic link");
}

// The write runs in a child that holds no capability to pass over a
// folder's mode, so the road is the same as root (as CI runs) or not.
TEST(Upload, UnwritableFolderFails) {
  test_support::TempDir t;
  std::filesystem::create_directories(t / "clone" / ".git");
  ::chmod((t / "clone" / ".git").c_str(), 0500);
  // The mode 0500 leaves .git readable and searchable but not writable, so creating the upload
  // folder inside it is what must fail.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call takes two data blocks; both are zeroed, which clears the effective,
    // permitted and inheritable sets. Without this, root would pass over the mode and the write
    // would succeed.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capset, &head, data) != 0) ::_exit(3);
    // The child reports through its exit code, because a gtest failure recorded there would not
    // reach the parent. _exit also skips destructors and exit handlers, so the child does not
    // delete the parent's temporary folder.
    auto r = upload_write_file(t / "clone", "a.png", "x");
    ::_exit(r ? 1 : r.error().code == std::errc::permission_denied ? 0 : 2);
  }
  int status = 0;
  // The child must be done before the mode is restored below, or it could find the folder
  // writable.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((t / "clone" / ".git").c_str(), 0700);
  // The exit code has a meaning only when the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  // 1: written; 2: another error; 3: the capabilities stayed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(t / "clone" / ".git" / "quorrin-pasted-images" / "a.png"));
}

}  // namespace
}  // namespace quorrin::server
