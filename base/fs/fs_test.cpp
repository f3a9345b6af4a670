/*
 * Exercises the file helpers against a real file system, with a fresh folder under /tmp for each
 * test that touches files. The write tests look at content, mode, leftover files and the reported
 * step after both successes and forced failures. The lock tests cover two handles in one process
 * and several forked processes, and the last test checks the errno mapping without any files.
 */
#include "base/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quorrin::fs {
namespace {

// Owns a test's folder and deletes it with everything inside when the test ends, also when an
// ASSERT returns early.
struct TempDir {
  stdfs::path path;
  TempDir() {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorrin-fs-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { stdfs::remove_all(path); }
};

TEST(Fs, AtomicWriteReplacesAndKeepsMode) {
  TempDir d;
  auto f = d.path / "doc.json";
  ASSERT_TRUE(atomic_write(f, "one"));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(f.c_str(), 0640);
  // The requested 0600 must lose against the 0640 that the existing file has by now.
  ASSERT_TRUE(atomic_write(f, "two", {.mode = 0600}));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*read_file(f), "two");
  int entries = 0;
  for (auto& e : stdfs::directory_iterator(d.path)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

// A folder without write permission stops the temporary from being created, so the target is never
// reached. The permission is restored before the checks, which also lets the folder be cleaned up.
TEST(Fs, AtomicWriteFailureLeavesOldContent) {
  TempDir d;
  auto f = d.path / "doc.json";
  ASSERT_TRUE(atomic_write(f, "old"));
  ::chmod(d.path.c_str(), 0500);
  // Root ignores permission bits, so the write may succeed there; failure is demanded only of
  // other users.
  bool root = ::geteuid() == 0;
  auto r = atomic_write(f, "new");
  ::chmod(d.path.c_str(), 0700);
  if (!root) {
    EXPECT_FALSE(r);
  }
  if (!r) {
    EXPECT_EQ(*read_file(f), "old");
  }
  EXPECT_EQ(temp_prefix(f).rfind(".doc.json.tmp-", 0), 0u);
}

// The options the owners of special files need: a temporary name that must
// be new, a mode forced on an existing file, a last check that keeps the
// target as it was, content in parts, and files that must not exist yet.
TEST(Fs, AtomicWriteOptionsForFilesWithRulesOfTheirOwn) {
  TempDir d;
  auto f = d.path / "conf";
  ASSERT_TRUE(atomic_write(f, "old"));
  ::chmod(f.c_str(), 0644);

  AtomicWriteOptions ex;
  ex.temp_name = "conf.1.tmp";
  ex.temp_exclusive = true;
  // Starts as a step this failure does not reach, so finding `create` afterwards proves that it
  // was set.
  AtomicWriteStep step = AtomicWriteStep::rename;
  ex.failed_step = &step;
  ASSERT_TRUE(atomic_write(d.path / "conf.1.tmp", "someone else's"));
  auto taken = atomic_write(f, "new", ex);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  EXPECT_EQ(step, AtomicWriteStep::create);
  EXPECT_EQ(*read_file(d.path / "conf.1.tmp"), "someone else's");  // not truncated, not removed

  AtomicWriteOptions vetoed;
  vetoed.failed_step = &step;
  // Refuses after the temporary is complete, which shows that the finished file is removed and not
  // published.
  vetoed.before_rename = [] { return std::make_error_code(std::errc::resource_unavailable_try_again); };
  EXPECT_FALSE(atomic_write(f, "new", vetoed));
  EXPECT_EQ(step, AtomicWriteStep::check);
  EXPECT_EQ(*read_file(f), "old");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 2u);  // the target and the other writer's file: no temporary left

  struct stat st {};
  ASSERT_TRUE(atomic_write(f, "kept"));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // an existing file keeps its mode
  AtomicWriteOptions exe;
  exe.mode = 0755;
  exe.force_mode = true;
  std::vector<size_t> written;
  exe.after_part = [&](size_t i) { written.push_back(i); };
  // The empty middle part adds no bytes but must still be reported, hence the indexes 0, 1 and 2
  // below.
  const std::string_view parts[] = {"#!/bin/sh\n", "", "exit 0\n"};
  ASSERT_TRUE(atomic_write_parts(f, parts, exe));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(*read_file(f), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(written, (std::vector<size_t>{0, 1, 2}));

  auto fresh = d.path / "backup";
  ::umask(077);
  // Under umask 077 open() alone would turn 0640 into 0600, so the 0640 found below shows that the
  // mode was set again afterwards.
  ASSERT_TRUE(create_new_file(fresh, "copy", 0640));
  ::umask(022);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto again = create_new_file(fresh, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(*read_file(fresh), "copy");
  // The link's target does not exist, so a create that followed the link would make "elsewhere";
  // the last check shows that it did not.
  std::filesystem::create_symlink(d.path / "elsewhere", d.path / "link");
  EXPECT_FALSE(create_new_file(d.path / "link", "x"));  // a planted link is not followed
  EXPECT_FALSE(std::filesystem::exists(d.path / "elsewhere"));
}

// A failure says its step, and a named temporary never stays behind.
TEST(Fs, AtomicWriteNamesTheStepThatFailed) {
  TempDir d;
  auto f = d.path / "doc.json";
  AtomicWriteStep step = AtomicWriteStep::rename;
  AtomicWriteOptions o;
  o.temp_name = "doc.json.tmp";
  o.failed_step = &step;
  // A folder cannot be opened for writing, so the first step fails whatever user runs the test.
  std::filesystem::create_directories(d.path / "doc.json.tmp");  // the temporary's name is a folder
  EXPECT_FALSE(atomic_write(f, "x", o));
  EXPECT_EQ(step, AtomicWriteStep::create);
  std::filesystem::remove(d.path / "doc.json.tmp");
  // rename() cannot put a file over a folder, so the write gets through all earlier steps and
  // fails at the last one. The temporary exists by then and has to be cleaned up.
  std::filesystem::create_directories(f / "inside");  // the target is a folder that is not empty
  EXPECT_FALSE(atomic_write(f, "x", o));
  EXPECT_EQ(step, AtomicWriteStep::rename);
  EXPECT_FALSE(std::filesystem::exists(d.path / "doc.json.tmp"));
  std::filesystem::remove_all(f);
  ASSERT_TRUE(atomic_write(f, "x", o));
  EXPECT_EQ(*read_file(f), "x");
}

// Each handle opens the file itself, and flock treats separate opens as rivals even within one
// process.
TEST(Fs, LockFileExcludesHandlesOfOneProcess) {
  TempDir d;
  auto lock = d.path / "lock";
  auto a = LockFile::acquire(lock);
  ASSERT_TRUE(a);
  auto b = LockFile::try_acquire(lock);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
  a->release();
  // The returned lock is a temporary object, released again at the end of this statement.
  EXPECT_TRUE(LockFile::try_acquire(lock));
}

// Four processes each add 1 to a counter file 50 times under the lock. If two of them ever read
// the same value, an increment is lost and the total ends below 200.
TEST(Fs, LockFileExcludesProcesses) {
  TempDir d;
  auto lock = d.path / "lock";
  auto counter = d.path / "counter";
  ASSERT_TRUE(atomic_write(counter, "0", {.sync = false}));
  constexpr int kProcs = 4, kRounds = 50;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // Held until the end of the round, so reading, adding and replacing happen as one unit.
        auto l = LockFile::acquire(lock);
        // Children leave through _exit(), which runs no destructors; a normal return would delete
        // the shared folder under the others and carry on with the test run. The exit code tells
        // which operation failed.
        if (!l) ::_exit(2);
        int n = std::stoi(*read_file(counter));
        if (!atomic_write(counter, std::to_string(n + 1), {.sync = false})) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(*read_file(counter), std::to_string(kProcs * kRounds));
}

TEST(Fs, QuarantineNeverOverwrites) {
  TempDir d;
  auto f = d.path / "store.json";
  ASSERT_TRUE(atomic_write(f, "bad1"));
  auto q1 = quarantine(f, ".corrupt-1");
  ASSERT_TRUE(q1);
  EXPECT_FALSE(stdfs::exists(f));
  ASSERT_TRUE(atomic_write(f, "bad2"));
  // The same suffix is used again on purpose: the first name is taken, so a different one must be
  // found and both contents kept.
  auto q2 = quarantine(f, ".corrupt-1");
  ASSERT_TRUE(q2);
  EXPECT_NE(*q1, *q2);
  EXPECT_EQ(*read_file(*q1), "bad1");
  EXPECT_EQ(*read_file(*q2), "bad2");
}

TEST(Fs, FileStampChangesOnReplace) {
  TempDir d;
  auto f = d.path / "x";
  EXPECT_FALSE(file_stamp(f));
  ASSERT_TRUE(atomic_write(f, "a"));
  auto s1 = file_stamp(f);
  ASSERT_TRUE(atomic_write(f, "b"));
  auto s2 = file_stamp(f);
  ASSERT_TRUE(s1 && s2);
  // The new file is created while the old one still exists, so the two cannot share an inode
  // number. This holds even if size and time happen to match.
  EXPECT_NE(s1->inode, s2->inode);
}

// Every errno the programs can meet is logged by its kind, whichever
// library's error code carried it.
TEST(Fs, ErrorKindsOfErrnoValues) {
  struct Case {
    int err;
    IoKind kind;
    std::string_view text;
  } cases[] = {
      {ENOENT, IoKind::NotFound, "entity not found"},
      {EACCES, IoKind::PermissionDenied, "permission denied"},
      {EMFILE, IoKind::TooManyOpenFiles, "too many open files"},
      {ENFILE, IoKind::TooManyOpenFiles, "too many open files"},
      {ECONNRESET, IoKind::ConnectionReset, "connection reset"},
      {ENOMEM, IoKind::OutOfMemory, "out of memory"},
      {ENOBUFS, IoKind::Uncategorized, "uncategorized error"},
      {EIO, IoKind::InputOutputError, "input/output error"},
  };
  for (const auto& c : cases) {
    // The same number is wrapped in both standard categories and in Boost's system category
    // converted to a standard code, since the lookup goes by the category's name. ENOBUFS has no
    // case of its own and stands for the fallback.
    for (const auto& ec : {std::error_code(c.err, std::generic_category()), std::error_code(c.err, std::system_category()),
                           std::error_code(boost::system::error_code(c.err, boost::system::system_category()))}) {
      EXPECT_EQ(io_kind_of(ec), c.kind) << c.err << " " << ec.category().name();
      EXPECT_EQ(error_kind_text(ec), c.text) << c.err;
    }
  }
  EXPECT_EQ(io_kind_name(IoKind::TooManyOpenFiles), "TooManyOpenFiles");
  // The future category is neither "generic" nor "system", so its number must not be read as an
  // errno.
  EXPECT_EQ(error_kind_text(std::make_error_code(std::future_errc::broken_promise)), "other error");
}

}  // namespace
}  // namespace quorrin::fs
