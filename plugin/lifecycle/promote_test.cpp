// Promoting files from a real git clone into a project folder: the line
// ending rule, chunked reads, and the writes an attacker's links or a folder
// swapped mid-walk try to send outside the project.
#include "plugin/clone/promote.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;

// Written in binary mode so that "\n" and "\r\n" reach the disk as given; the line ending tests
// depend on the exact bytes.
void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string got(const stdfs::path& p) { return fs::read_file(p).value_or("<none>"); }
// The name and address given with -c let a commit work on a machine without a git identity. A
// failed assertion returns from this helper only, so the calling test runs on after it.
void git(const stdfs::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Sets up three sibling folders: the clone to read from, the project to write to, and `outside`,
// which has to stay untouched when links point at it.
struct Promote : ::testing::Test {
  test_support::TempDir dir{"promote"};
  stdfs::path project = dir.path() / "project";
  stdfs::path clone = dir.path() / "clone";
  stdfs::path outside = dir.path() / "outside";
  std::vector<std::vector<std::string>> asked;  // what each chunk read asked for
  // Wraps the real reader and notes each request, so a test can see how paths were grouped and
  // which were never asked for.
  PromoteReader recording = [this](const stdfs::path& c, const std::vector<std::string>& rels) {
    asked.push_back(rels);
    return this_pc_promote_read(c, rels);
  };
  void SetUp() override {
    stdfs::create_directories(project);
    stdfs::create_directories(outside);
    stdfs::create_directories(clone);
    git(clone, "init -q");
    // Git stores the bytes as they were put, whatever the machine's own setting is. Otherwise the
    // index might hold other line endings than the test means it to.
    git(clone, "config core.autocrlf false");
  }
  // The hook is set through a free function and would outlast the fixture it refers to, running in
  // the next test with dangling references.
  void TearDown() override { promote_walk_hook_set(nullptr); }
  std::vector<PromoteEntry> run(const std::vector<std::string>& rels) {
    return this_pc_promote(project, clone, rels, recording);
  }
};

TEST_F(Promote, LineEndingsFollowTheProjectsCopyOnlyForFilesGitHoldsWithLF) {
  put(clone / "win.txt", "a\nb\n");
  put(clone / "fresh.txt", "a\nb\n");
  put(clone / "mixed.txt", "a\r\nb\n");
  put(clone / "unix.txt", "a\nb\n");
  git(clone, "add -A");
  git(clone, "commit -qm one");
  // Written after the commit, so it is missing from git's index. That is its one difference from
  // win.txt, which has the same text and a CRLF copy in the project.
  put(clone / "untracked.txt", "a\nb\n");
  put(project / "win.txt", "old\r\n");
  put(project / "mixed.txt", "old\r\n");
  put(project / "unix.txt", "old\n");
  put(project / "untracked.txt", "old\r\n");
  auto entries = run({"win.txt", "fresh.txt", "mixed.txt", "unix.txt", "untracked.txt"});
  auto report = promote_report_build(entries);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.promoted.size(), 5u);
  // All conditions for a conversion are met here: the clone's text and git's copy have LF alone,
  // and the project's present file uses CRLF. Each other file misses one of them.
  EXPECT_EQ(got(project / "win.txt"), "a\r\nb\r\n");
  EXPECT_EQ(got(project / "fresh.txt"), "a\nb\n") << "no project copy: unchanged";
  EXPECT_EQ(got(project / "mixed.txt"), "a\r\nb\n") << "bytes with a CR are written as they are";
  EXPECT_EQ(got(project / "unix.txt"), "a\nb\n");
  EXPECT_EQ(got(project / "untracked.txt"), "a\nb\n") << "not in git's index: unchanged";
  // The write goes through a temporary beside the destination, named after it, and none may be
  // left behind.
  EXPECT_FALSE(stdfs::exists(project / ".win.txt.qr-promote"));
}

TEST_F(Promote, SeventyFilesAreReadInChunksOf32AndAFailedChunkPathByPath) {
  std::vector<std::string> rels;
  for (int i = 0; i < 70; ++i) {
    // The remainder spreads the files over three folders, and the blank in the folder names checks
    // that a path with one survives the read.
    rels.push_back("deep/dir " + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
    put(clone / rels.back(), "file " + std::to_string(i));
  }
  auto entries = run(rels);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].size(), 32u);
  EXPECT_EQ(asked[1].size(), 32u);
  // 70 paths make 32 + 32 + 6.
  EXPECT_EQ(asked[2].size(), 6u);
  EXPECT_TRUE(promote_report_build(entries).complete);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(got(project / rels[static_cast<size_t>(i)]), "file " + std::to_string(i));

  // A reader that fails whole chunks: each path is read alone, once; one
  // that fails alone too is a transfer failure.
  asked.clear();
  PromoteReader flaky = [&](const stdfs::path& c, const std::vector<std::string>& r)
      -> std::expected<std::vector<PromoteRead>, std::string> {
    asked.push_back(r);
    // The first request names both files and fails, then a.txt is read alone and succeeds, and
    // b.txt fails alone as well. That makes three requests; a second try of b.txt would make four.
    if (r.size() > 1 || r[0] == "b.txt") return std::unexpected(std::string("chunk failed"));
    return this_pc_promote_read(c, r);
  };
  put(clone / "a.txt", "A");
  put(clone / "b.txt", "B");
  auto again = promote_report_build(this_pc_promote(project, clone, {"a.txt", "b.txt"}, flaky));
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(again.promoted, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(again.failed.size(), 1u);
  EXPECT_EQ(again.failed[0].reason, "transferFailed");
  // A failed path appears in the list and again as the key of its reason, while the promoted a.txt
  // is not mentioned.
  EXPECT_EQ(promotion_incomplete_text(again), R"(promotionIncomplete:{"failed":["b.txt"],"reasons":{"b.txt":"transferFailed"}})");
}

TEST_F(Promote, UnsafePathsAreRefusedFirstAndNeverRead) {
  put(clone / "ok.txt", "ok");
  // Covers paths that climb or are absolute, a drive letter, empty and "." parts, parts ending in
  // a dot or blank, Windows device names in any case and with an extension, line breaks,
  // backslashes, and the .git folder in any case. They are refused on each platform the test runs
  // on.
  const std::vector<std::string> bad{"../x",     "/abs",       "C:/x",      "a//b",     "a/./b",   "dir./f",
                                     "f ",       "CON",        "com1.txt",  "sub/Lpt9", "aux.c",   "a\nb",
                                     "a\rb",     ".git/config", "s/.GIT/x", "",         "a\\..\\b", "x/.."};
  std::vector<std::string> rels = bad;
  // The good path goes in fourth but comes out last, because refused paths are reported first. An
  // entry's index is therefore not the index of its path in the request, and callers have to match
  // by `rel`.
  rels.insert(rels.begin() + 3, "ok.txt");
  auto entries = run(rels);
  ASSERT_EQ(entries.size(), rels.size());
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(entries[i].rel, bad[i]);
    EXPECT_EQ(entries[i].reason, PromoteReason::UnsafeRelpath) << bad[i];
  }
  EXPECT_TRUE(entries.back().promoted);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::vector<std::string>{"ok.txt"});
  // An empty request gives an empty result.
  EXPECT_TRUE(this_pc_promote(project, clone, {}, recording).empty());
}

// A link in the clone is treated like a file that is missing there. Promoted then means that
// nothing was left undone, not that something was written.
TEST_F(Promote, LinksInTheCloneAreNotFollowedOutOfIt) {
  put(outside / "secret", "secret");
  stdfs::create_symlink(outside / "secret", clone / "lnk.txt");
  stdfs::create_symlink(outside, clone / "lnkdir");
  auto entries = run({"lnk.txt", "lnkdir/secret", "gone.txt"});
  // Missing in the clone: counted as promoted, nothing written.
  for (const auto& e : entries) EXPECT_TRUE(e.promoted) << e.rel;
  EXPECT_FALSE(stdfs::exists(project / "lnk.txt"));
  EXPECT_FALSE(stdfs::exists(project / "lnkdir"));
  EXPECT_FALSE(stdfs::exists(project / "gone.txt"));
}

TEST_F(Promote, PlantedLinksAndFoldersInTheProjectKeepTheWriteInside) {
  for (auto rel : {"out/f.txt", "d.txt", "isdir", "t.txt", "sub/w.txt"}) put(clone / rel, "new");
  stdfs::create_symlink(outside, project / "out");                    // a folder on the way
  stdfs::create_symlink(outside / "victim", project / "d.txt");       // the destination
  stdfs::create_directories(project / "isdir");                       // a folder at the destination
  stdfs::create_symlink(outside / "victim2", project / ".t.txt.qr-promote");  // the temporary's name
  // sub/w.txt is left out on purpose, as it is needed for the swap below.
  auto entries = run({"out/f.txt", "d.txt", "isdir", "t.txt"});
  ASSERT_EQ(entries.size(), 4u);
  // A link on the way or at the destination is an escape, and a folder at the destination is an
  // I/O error. A link under the temporary's name is no failure: it is cleared away and the file is
  // still written.
  EXPECT_EQ(entries[0].reason, PromoteReason::SymlinkEscape);
  EXPECT_EQ(entries[1].reason, PromoteReason::SymlinkEscape);
  EXPECT_EQ(entries[2].reason, PromoteReason::IoError);
  EXPECT_TRUE(entries[3].promoted);
  EXPECT_EQ(got(project / "t.txt"), "new");
  // Looks at the link itself. Plain exists() would follow it to the missing victim2 and answer
  // false even if the link were still there.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(project / ".t.txt.qr-promote")));
  EXPECT_TRUE(stdfs::is_empty(outside)) << "a write left the project";

  // The folder on the way is swapped for a link right after the walk
  // opened it: the write stays in the folder the walk holds.
  stdfs::create_directories(project / "sub");
  // The hook is called with the name of a path part once the walk has opened it. The folder has to
  // exist beforehand, so that there is a real one to move aside.
  promote_walk_hook_set([&](std::string_view part) {
    if (part != "sub") return;
    stdfs::rename(project / "sub", project / "sub.old");
    stdfs::create_symlink(outside, project / "sub");
  });
  auto swapped = run({"sub/w.txt"});
  EXPECT_TRUE(swapped[0].promoted);
  // The open folder keeps its identity through the rename, so the file lands in what is now called
  // sub.old and not behind the new link.
  EXPECT_EQ(got(project / "sub.old" / "w.txt"), "new");
  EXPECT_TRUE(stdfs::is_empty(outside)) << "a write left the project";
}

TEST_F(Promote, AnExistingFileKeepsItsModeAndNewFoldersAreMade) {
  put(clone / "run.sh", "#!/bin/sh\n");
  put(project / "run.sh", "old");
  ::chmod((project / "run.sh").c_str(), 0750);
  put(clone / "a/b/c.txt", "c");
  EXPECT_TRUE(promote_report_build(run({"run.sh", "a/b/c.txt"})).complete);
  struct stat st{};
  ASSERT_EQ(::stat((project / "run.sh").c_str(), &st), 0);
  // The mask leaves out the file type bits. 0750 is not what a newly made file would normally get,
  // so it must come from the file that was replaced.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(got(project / "a/b/c.txt"), "c");
}

}  // namespace
}  // namespace quorrin::clone
