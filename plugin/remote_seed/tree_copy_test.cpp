// The record stream and the tree copy into the wsl.exe stand-in's
// distribution with real git, perl and bash: what lands, what is refused
// (a link in the destination above all), what a second copy sends, and
// that a file far larger than a piece goes through without the app
// holding it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/transport/transport.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/tree_files.h"

namespace quorrin::remote_seed {
namespace {

namespace fs = std::filesystem;

constexpr auto write = test_support::tree_write;
constexpr auto read = test_support::tree_read;
constexpr auto git = test_support::tree_git;
constexpr auto git_out = test_support::tree_git_out;
constexpr auto mode_of = test_support::tree_mode;

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-tree-copy"};
  ThisPcRunner runner{transport::transport_this_pc_wsl()};
  fs::path win() const { return dir.path() / "win"; }
  // A folder in the distribution, as its programs name it.
  std::string dest(std::string_view name) const { return (wsl.home() / ".quorrin" / "base" / name).string(); }
};

TEST(TreeCopyStream, RecordHeaders) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {stream_file_header(0, 0100644, "empty"), std::string("F 0 644 empty\0", 14)},
      {stream_file_header(12, 0600, "docs/my notes.txt"), std::string("F 12 600 docs/my notes.txt\0", 27)},
      {stream_folder_header(040700, "keys"), std::string("M 0 700 keys\0", 13)},
      {stream_delete_header("a/b"), std::string("D 0 0 a/b\0", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(local_path_join_relpath("/w", "docs/guide/intro.txt"), fs::path("/w/docs/guide/intro.txt"));
}

TEST(TreeCopyStream, RelativeNameJoinTable) {
  struct Case {
    std::string name;
    std::optional<std::string> joined;
  } cases[] = {
      {"id_ed25519.pub", "/s/id_ed25519.pub"}, {"keys/old/id_rsa", "/s/keys/old/id_rsa"},
      {"", "/s"},                               {"/", "/s"},
      {"a//b", "/s/a/b"},                       {"a..b", "/s/a..b"},
      {".ssh", "/s/.ssh"},                      {"a/../b", std::nullopt},
      {"./a", std::nullopt},                    {"..", std::nullopt},
      {"C:/x", std::nullopt},                   {"a:b", std::nullopt},
      {"a\\b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = relative_name_join("/s", c.name);
    if (!c.joined) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "bad path");
      EXPECT_EQ(r.error(), std::errc::invalid_argument);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->lexically_normal(), std::filesystem::path(*c.joined)) << c.name;
    }
  }
}

TEST(TreeCopyStream, CopyUpWritesListedFilesAndSkipsTheRest) {
  World w;
  write(w.win() / "docs" / "my notes.txt", "notes\n");
  write(w.win() / "zero", "");
  write(w.win() / ".env", "A=1\n");
  fs::create_directories(w.win() / "adir");
  const auto dest = w.dest("p");
  // Nothing listed: nothing runs, not even the destination's mkdir.
  ASSERT_TRUE(this_pc_copy_up(w.runner, w.win(), {}, dest));
  EXPECT_FALSE(fs::exists(dest));
  auto r = this_pc_copy_up(w.runner, w.win(), {"docs/my notes.txt", "zero", ".env", "missing", "adir", "../x", "a\nb"},
                           dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(read(fs::path(dest) / "docs" / "my notes.txt"), "notes\n");
  EXPECT_TRUE(fs::is_regular_file(fs::path(dest) / "zero"));
  EXPECT_EQ(fs::file_size(fs::path(dest) / "zero"), 0u);
  EXPECT_EQ(read(fs::path(dest) / ".env"), "A=1\n");
  EXPECT_FALSE(fs::exists(fs::path(dest) / "adir"));
}

TEST(TreeCopyStream, UnpackerRefusesEscapesAndLinksInTheDestination) {
  World w;
  const auto dest = w.dest("p");
  const fs::path outside = w.dir.path() / "outside";
  fs::create_directories(outside);
  write(outside / "keep", "mine\n");
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, fs::path(dest) / "a");
  write(w.win() / "a" / "keep", "planted\n");
  write(w.win() / "a" / "sub" / "new", "planted\n");

  // Through the copy: a file below the link, and one in a folder below it.
  for (std::string rel : {"a/keep", "a/sub/new"}) {
    auto r = this_pc_copy_up(w.runner, w.win(), {rel}, dest);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), "stream into the distro failed (code Some(2))");
  }
  EXPECT_EQ(read(outside / "keep"), "mine\n");
  EXPECT_FALSE(fs::exists(outside / "sub"));

  // Raw headers: escapes, a deletion through the link, a bad kind, a cut
  // stream.
  struct Case {
    std::string stream, err;
  } cases[] = {
      {std::string("F 1 644 ../x\0x", 14), "qr-unpack: bad record"},
      {std::string("F 1 644 /etc/x\0x", 16), "qr-unpack: bad record"},
      {std::string("F 1 644 b/../../x\0x", 19), "qr-unpack: bad record"},
      {std::string("D 0 0 a/keep\0", 13), "qr-unpack: bad record"},
      {std::string("M 0 700 a/sub\0", 14), "qr-unpack: bad record"},
      {std::string("X 1 644 y\0x", 11), "qr-unpack: bad kind"},
      {std::string("F 1 9 y\0x", 9), "qr-unpack: bad kind"},
      {std::string("F 10 644 cut\0abc", 16), "qr-unpack: short read"},
  };
  for (const auto& c : cases) {
    auto run = w.runner.run_with_input(stream_unpack_script(dest) + " 2>&1", c.stream);
    ASSERT_TRUE(run) << run.error();
    EXPECT_NE(run->code, std::optional<int32_t>(0)) << c.err;
    EXPECT_NE(run->out.find(c.err), std::string::npos) << run->out;
  }
  EXPECT_EQ(read(outside / "keep"), "mine\n");
  EXPECT_FALSE(fs::exists(w.dir.path() / "x"));
  // The cut file never took the target's name.
  EXPECT_FALSE(fs::exists(fs::path(dest) / "cut"));
  // A link at the record's own place is replaced, not written through.
  fs::create_symlink(outside / "keep", fs::path(dest) / "own");
  write(w.win() / "own", "new\n");
  ASSERT_TRUE(this_pc_copy_up(w.runner, w.win(), {"own"}, dest));
  EXPECT_FALSE(fs::is_symlink(fs::path(dest) / "own"));
  EXPECT_EQ(read(fs::path(dest) / "own"), "new\n");
  EXPECT_EQ(read(outside / "keep"), "mine\n");
}

TEST(TreeCopyStream, FileOverFolderAndDeleteOfFolder) {
  World w;
  const auto dest = w.dest("p");
  write(fs::path(dest) / "d" / "inner", "x");
  write(fs::path(dest) / "keepdir" / "inner", "x");
  std::string s = stream_file_header(2, 0644, "d") + "hi" + stream_delete_header("keepdir");
  auto run = w.runner.run_with_input(stream_unpack_script(dest), s);
  ASSERT_TRUE(run && run->code == std::optional<int32_t>(0));
  EXPECT_EQ(read(fs::path(dest) / "d"), "hi");
  EXPECT_TRUE(fs::is_regular_file(fs::path(dest) / "keepdir" / "inner"));
}

TEST(TreeCopyStream, BatchesSplitAtTheLimitAndLargeFilesStream) {
  World w;
  write(w.win() / "small", std::string(1 << 20, 's'));
  {
    std::ofstream(w.win() / "big", std::ios::binary);
    fs::resize_file(w.win() / "big", 256ull << 20);  // a sparse 256 MiB file
  }
  test_support::LogCapture logs;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = this_pc_copy_up(w.runner, w.win(), {"small", "big"}, w.dest("p"));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(fs::path(w.dest("p")) / "big"), 256ull << 20);
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, 64l << 20);
}

// A project folder as a user leaves it: a feature branch, staged and
// unstaged edits, untracked and ignored files, a CRLF working copy of a
// file git stores with LF, build output and desktop junk.
void user_project(const fs::path& p) {
  fs::create_directories(p);
  git(p, {"init", "-q", "-b", "main"});
  write(p / "README", "one\ntwo\n");
  write(p / "src" / "a.txt", "a\n");
  write(p / ".gitignore", ".env\n");
  git(p, {"add", "."});
  git(p, {"commit", "-q", "-m", "first"});
  git(p, {"checkout", "-q", "-b", "feature"});
  write(p / "README", "one\r\ntwo\r\n");
  write(p / "src" / "a.txt", "a edited\n");
  write(p / ".env", "SECRET=1\n");
  write(p / "notes.md", "untracked\n");
  write(p / "node_modules" / "x" / "i.js", "x");
  write(p / "Thumbs.db", "junk");
  write(p / ".gradle", "a file, not a folder");
}

TEST(TreeCopy, FirstCopySecondCopyAndChanges) {
  World w;
  user_project(w.win());
  const auto dest = w.dest("p");
  test_support::LogCapture logs;
  auto first = this_pc_clone_copy(w.runner, w.win(), dest);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->deleted, 0u);
  const fs::path d(dest);
  EXPECT_TRUE(fs::exists(d / ".gradle"));
  EXPECT_FALSE(fs::exists(d / "node_modules"));
  EXPECT_FALSE(fs::exists(d / "Thumbs.db"));
  EXPECT_EQ(read(d / "README"), "one\ntwo\n");
  EXPECT_EQ(read(d / ".env"), "SECRET=1\n");
  // git there sees the CRLF file as unchanged, the real edit as one.
  EXPECT_EQ(git_out(d, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
  const auto status = git_out(d, {"status", "--porcelain"});
  EXPECT_EQ(status.find("README"), std::string::npos) << status;
  EXPECT_NE(status.find("src/a.txt"), std::string::npos) << status;
  EXPECT_EQ(read(d / ".git" / "quorrin-eol-normalized"), std::string("README\0", 7));
  EXPECT_TRUE(fs::exists(d / ".git" / "quorrin-tree-manifest"));

  // Unchanged: one script, nothing sent.
  logs.clear();
  auto second = this_pc_clone_copy(w.runner, w.win(), dest);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->unchanged);
  EXPECT_EQ(second->files, 0u);

  // A removed file is deleted there; a touched one sent again.
  fs::remove(w.win() / "notes.md");
  fs::last_write_time(w.win() / "src" / "a.txt", fs::last_write_time(w.win() / "src" / "a.txt") + std::chrono::seconds(5));
  auto third = this_pc_clone_copy(w.runner, w.win(), dest);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->deleted, 1u);
  EXPECT_EQ(third->files, 1u);
  EXPECT_FALSE(fs::exists(d / "notes.md"));
  EXPECT_EQ(read(d / ".git" / "quorrin-tree-manifest").find("notes.md"), std::string::npos);
  // Each copy leaves the digest of the walk it stored; the folder walked
  // again gives the same one until a file changes.
  const auto walked = tree_copy_walk_digest(w.win(), dest);
  ASSERT_TRUE(walked);
  EXPECT_EQ(*walked, tree_manifest_digest(*tree_manifest_local(w.win())));
  write(w.win() / "src" / "a.txt", "changed once more\n");
  EXPECT_NE(*walked, tree_manifest_digest(*tree_manifest_local(w.win())));
  EXPECT_FALSE(tree_copy_walk_digest(w.win(), dest + "-other"));
}

// The copy keeps each file's and folder's permission bits whatever the
// umask: an owner-only secret stays owner-only, an executable executable;
// a change of mode alone is sent again, and a manifest of the older form
// (no modes) sends everything once.
TEST(TreeCopy, PermissionBitsOfFilesAndFoldersArrive) {
  World w;
  const fs::path src = w.win();
  fs::create_directories(src);
  git(src, {"init", "-q"});
  write(src / ".env", "SECRET=1\n");
  write(src / "run.sh", "#!/bin/sh\n");
  write(src / "keys" / "id", "key\n");
  write(src / "open" / "readme", "r\n");
  fs::permissions(src / ".env", fs::perms(0600));
  fs::permissions(src / "run.sh", fs::perms(0755));
  fs::permissions(src / "keys" / "id", fs::perms(0600));
  fs::permissions(src / "keys", fs::perms(0700));
  fs::permissions(src / "open" / "readme", fs::perms(0644));
  fs::permissions(src / "open", fs::perms(0755));
  const auto dest = w.dest("p");
  const fs::path d(dest);
  const mode_t old_umask = ::umask(0);  // the distribution's commands inherit it
  auto first = this_pc_clone_copy(w.runner, src, dest);
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error();
  struct Want {
    std::string rel;
    mode_t mode;
  } wants[] = {{".env", 0600}, {"run.sh", 0755}, {"keys", 0700}, {"keys/id", 0600}, {"open", 0755}, {"open/readme", 0644}};
  for (const auto& x : wants) EXPECT_EQ(mode_of(d / x.rel), x.mode) << x.rel;

  // Only the mode changed: that file goes again, nothing else.
  fs::permissions(src / "run.sh", fs::perms(0700));
  fs::permissions(src / "keys", fs::perms(0750));
  auto second = this_pc_clone_copy(w.runner, src, dest);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->unchanged);
  EXPECT_EQ(second->files, 1u);
  EXPECT_EQ(mode_of(d / "run.sh"), 0700u);
  EXPECT_EQ(mode_of(d / "keys"), 0750u);

  // A base copied before modes were kept: everything is sent once.
  write(d / ".git" / "quorrin-tree-manifest", "9\t1\t.env\n");
  fs::permissions(d / ".env", fs::perms(0644));
  auto third = this_pc_clone_copy(w.runner, src, dest);
  ASSERT_TRUE(third) << third.error();
  EXPECT_GT(third->files, 4u) << "the git folder's files too";
  EXPECT_EQ(mode_of(d / ".env"), 0600u);
  EXPECT_EQ(read(d / ".git" / "quorrin-tree-manifest").rfind("#tree 2\n", 0), 0u);
}

TEST(TreeCopy, LinkPlantedInTheBaseGetsNothingWritten) {
  World w;
  user_project(w.win());
  const auto dest = w.dest("p");
  ASSERT_TRUE(this_pc_clone_copy(w.runner, w.win(), dest));
  const fs::path outside = w.dir.path() / "outside";
  fs::create_directories(outside);
  fs::remove_all(fs::path(dest) / "src");
  fs::create_directory_symlink(outside, fs::path(dest) / "src");
  write(w.win() / "src" / "a.txt", "changed again\n");
  write(w.win() / "src" / "b.txt", "new\n");
  auto r = this_pc_clone_copy(w.runner, w.win(), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream into the distro failed (code Some(2))");
  EXPECT_TRUE(fs::is_empty(outside));
  // A failed copy leaves no walk to compare with.
  EXPECT_FALSE(tree_copy_walk_digest(w.win(), dest));
}

TEST(TreeCopy, UnreadableManifestSendsAllAndRepairsTheGitFolder) {
  World w;
  write(w.win() / "f", "1");
  const fs::path d(w.dest("p"));
  // A copied .git without git's empty folders, and a manifest that
  // cannot be read.
  write(d / ".git" / "HEAD", "ref: refs/heads/main\n");
  write(d / ".git" / "quorrin-tree-manifest", "garbage line\n");
  write(d / "stale", "old");
  test_support::LogCapture logs;
  auto r = this_pc_clone_copy(w.runner, w.win(), d.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_TRUE(fs::exists(d / "stale"));
  EXPECT_EQ(logs.matching("this_pc.seed_repaired_git where=base dirs=objects,refs").size(), 1u);
  EXPECT_TRUE(fs::is_directory(d / ".git" / "refs" / "heads"));
}

}  // namespace
}  // namespace quorrin::remote_seed
