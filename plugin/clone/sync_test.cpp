#include "plugin/clone/sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/git.h"
#include "plugin/clone/sync_rescue.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

std::string q(const stdfs::path& p) { return transport::transport_shell_quote(p.string()); }

constexpr auto sh = test_support::shell_quiet;
constexpr auto out = test_support::shell_output;

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

constexpr const char* kId = "-c user.email=t@t -c user.name=t";

// A bare origin on "main", a seed clone that pushes to it, and the project.
struct Origin {
  test_support::TempDir dir{"quorrin-sync"};
  stdfs::path bare = dir.path() / "origin.git", seed = dir.path() / "seed", proj = dir.path() / "my proj";
  Origin() {
    EXPECT_EQ(sh("git init -q --bare -b main " + q(bare) + " && git clone -q " + q(bare) + " " + q(seed)), 0);
    commit(seed, "one");
    EXPECT_EQ(sh("git -C " + q(seed) + " push -q origin HEAD:main && git clone -q " + q(bare) + " " + q(proj)), 0);
  }
  static void commit(const stdfs::path& repo, const std::string& msg, const std::string& file = "",
                     const std::string& body = "") {
    if (!file.empty()) write(repo / file, body.empty() ? msg : body);
    EXPECT_EQ(sh("git -C " + q(repo) + " add -A && git -C " + q(repo) + " " + kId + " commit -q --allow-empty -m " + msg), 0);
  }
  void push(const std::string& msg, const std::string& file = "", const std::string& body = "") {
    commit(seed, msg, file, body);
    EXPECT_EQ(sh("git -C " + q(seed) + " push -q origin HEAD:main"), 0);
  }
  std::string tip() const { return out("git -C " + q(bare) + " rev-parse main"); }
  std::string head() const { return out("git -C " + q(proj) + " rev-parse HEAD"); }
};

ProjectSyncOutcome sync(const Origin& o, Strings discard = {}, Strings overwrite = {}) {
  return project_sync(o.proj, ProjectSyncOptions{std::move(discard), std::move(overwrite)});
}

// The refusal readers, as one table: which paths a refusal names, and
// whether it held a line they could not place.
TEST(SyncRescueReaders, PathsInOrderOnceAndUnexpectedLines) {
  struct Case {
    const char* name;
    std::string text;
    Strings paths;
    bool unexpected;
  } cases[] = {
      {"two tab paths, Please and Aborting",
       "error: The following untracked working tree files would be overwritten by checkout:\n\ta.txt\n\tb/c.txt\n"
       "Please move or remove them before you switch branches.\nAborting\n",
       {"a.txt", "b/c.txt"},
       false},
      {"removed, four spaces",
       "error: The following untracked working tree files would be removed by checkout:\n    x\n    y z\nAborting\n",
       {"x", "y z"},
       false},
      {"indented line before any header", "\tstray\nerror: nothing\n", {}, true},
      {"the same path under two headers, blank line between",
       "error: Your local changes to the following files would be overwritten by checkout:\n\tb\n\ta\n\n"
       "error: The following untracked working tree files would be removed by checkout:\n\ta\n\tc\nAborting\n",
       {"b", "a", "c"},
       false},
      {"fatal right after a list",
       "error: The following untracked working tree files would be overwritten by checkout:\n\ta\nfatal: odd\n",
       {"a"},
       true},
      {"fatal with no list before", "fatal: not a git repository\n", {}, false},
      {"spaces kept around an entry, CRLF line ends",
       "error: x would be overwritten by checkout:\r\n\t lead and trail \r\nhint: try\r\n",
       {" lead and trail "},
       false},
      {"directories that would lose untracked files",
       "error: Updating the following directories would lose untracked files in them:\n\td/f\n\nAborting\n",
       {"d/f"},
       false},
      {"an empty entry keeps the list open",
       "error: x would be overwritten by checkout:\n\t\n\tz\nwarning: w\n",
       {"z"},
       false},
      {"empty text", "", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkout_conflict_parse(c.text), c.paths) << c.name;
    EXPECT_EQ(checkout_refusal_unexpected(c.text), c.unexpected) << c.name;
  }
}

// The rescue copies in byte order, skips what is gone, unstages every path
// given literally, and finds a free stamp folder.
TEST(SyncRescue, CopiesSortedSkipsGoneUnstagesLiterallyAndNumbersTheStampFolder) {
  Origin o;
  write(o.proj / "b.txt", "bee");
  write(o.proj / "a" / "x.txt", "ex");
  write(o.proj / "*.txt", "star");
  write(o.proj / "c.txt", "see");
  ASSERT_EQ(sh("git -C " + q(o.proj) + " add b.txt a/x.txt '*.txt' c.txt"), 0);
  // Staged, then gone from the folder: nothing to copy, but unstaged.
  stdfs::remove(o.proj / "*.txt");
  auto r = project_sync_rescue(o.proj, {"b.txt", "a/x.txt", "gone.txt", "*.txt"});
  ASSERT_EQ(r.kind, SyncRescueOutcome::Kind::Rescued);
  EXPECT_EQ(r.paths, (Strings{"a/x.txt", "b.txt"}));
  const stdfs::path dir = r.dir;
  EXPECT_EQ(dir.parent_path(), o.proj / ".git" / "quorrin-sync-rescue");
  EXPECT_EQ(read(dir / "a" / "x.txt"), "ex");
  EXPECT_EQ(read(dir / "b.txt"), "bee");
  // Unstaged, left in place; "*.txt" named the one file, not c.txt.
  EXPECT_EQ(out("git -C " + q(o.proj) + " diff --cached --name-only"), "c.txt");
  EXPECT_EQ(read(o.proj / "b.txt"), "bee");

  // The stamp folder is taken: the next name is the stamp with "-1" (or a
  // later second's stamp).
  auto again = project_sync_rescue(o.proj, {"b.txt"});
  ASSERT_EQ(again.kind, SyncRescueOutcome::Kind::Rescued);
  EXPECT_NE(again.dir, r.dir);
  const std::string name = stdfs::path(again.dir).filename().string();
  EXPECT_TRUE(name == dir.filename().string() + "-1" || name > dir.filename().string()) << name;

  // With the stamp and its 63 numbered names taken, the rescue fails naming
  // the rescue root and no files. The stamp is read at the start, so every
  // name of this second and the next few is taken.
  const auto root = o.proj / ".git" / "quorrin-sync-rescue";
  const long now = static_cast<long>(std::time(nullptr));
  for (long s = now; s < now + 5; ++s) {
    stdfs::create_directories(root / std::to_string(s));
    for (int n = 1; n <= 63; ++n) stdfs::create_directories(root / (std::to_string(s) + "-" + std::to_string(n)));
  }
  auto full = project_sync_rescue(o.proj, {"b.txt"});
  EXPECT_EQ(full.kind, SyncRescueOutcome::Kind::Failed);
  EXPECT_EQ(full.dir, root.string());
  EXPECT_TRUE(full.paths.empty());

  // Nothing of the given paths exists: nothing rescued.
  stdfs::remove_all(root);
  auto none = project_sync_rescue(o.proj, {"nothing-here"});
  EXPECT_EQ(none.kind, SyncRescueOutcome::Kind::NothingRescued);

  // An unsafe path that exists stops the rescue with what was copied.
  write(o.proj / "ok.txt", "k");
  write(o.proj / "bad:name", "x");
  auto unsafe = project_sync_rescue(o.proj, {"ok.txt", "bad:name"});
  EXPECT_EQ(unsafe.kind, SyncRescueOutcome::Kind::Failed);
  EXPECT_TRUE(unsafe.paths.empty()) << "\"bad:name\" sorts first";
}

// Every outcome of a sync against a real origin, with the log line each
// one writes.
TEST(ProjectSync, RefusalsRefOnlyDivergedDetachedAndOtherWorktree) {
  test_support::LogCapture logs;
  {
    test_support::TempDir plain{"quorrin-sync-plain"};
    auto r = project_sync(plain.path(), {});
    ASSERT_TRUE(std::holds_alternative<SyncFailed>(r));
    EXPECT_EQ(std::get<SyncFailed>(r).message, "project folder is not a git repository");
    ASSERT_EQ(sh("git init -q " + q(plain.path())), 0);
    EXPECT_TRUE(std::holds_alternative<SyncNoOrigin>(project_sync(plain.path(), {})));
    EXPECT_TRUE(logs.has("project_sync origin=no result=no-origin project=" + plain.path().string()));
  }
  Origin o;
  // Origin out of reach: nothing local moves.
  ASSERT_EQ(sh("git -C " + q(o.proj) + " remote set-url origin " + q(o.dir.path() / "gone.git")), 0);
  o.push("two");
  const auto before = o.head();
  auto gone = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncFailed>(gone));
  EXPECT_EQ(std::get<SyncFailed>(gone).message, "could not reach origin (fetch failed or timed out)");
  EXPECT_EQ(o.head(), before);
  EXPECT_TRUE(logs.has("project_sync fetch failed or timed out project="));
  ASSERT_EQ(sh("git -C " + q(o.proj) + " remote set-url origin " + q(o.bare)), 0);

  // On a feature branch only the default branch's ref moves.
  ASSERT_EQ(sh("git -C " + q(o.proj) + " checkout -q -b feature"), 0);
  write(o.proj / "wip.txt", "untouched");
  auto ref_only = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(ref_only));
  EXPECT_EQ(std::get<SyncSynced>(ref_only).branch, "main");
  EXPECT_EQ(out("git -C " + q(o.proj) + " rev-parse main"), o.tip());
  EXPECT_EQ(out("git -C " + q(o.proj) + " symbolic-ref --short HEAD"), "feature");
  EXPECT_EQ(read(o.proj / "wip.txt"), "untouched");
  EXPECT_TRUE(logs.has("project_sync result=synced mode=ref-only"));
  stdfs::remove(o.proj / "wip.txt");
  ASSERT_EQ(sh("git -C " + q(o.proj) + " checkout -q main"), 0);

  // A local commit origin lacks: Diverged until its tip is named.
  Origin::commit(o.proj, "mine");
  const auto mine = o.head();
  o.push("three");
  auto div = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncDiverged>(div));
  EXPECT_EQ(std::get<SyncDiverged>(div).ahead, 1u);
  EXPECT_EQ(std::get<SyncDiverged>(div).tips, Strings{mine});
  EXPECT_TRUE(logs.has("project_sync result=diverged ahead=1 refs=1 detached=false"));
  EXPECT_EQ(o.head(), mine);
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(sync(o, {mine})));
  EXPECT_EQ(o.head(), o.tip());
  EXPECT_TRUE(logs.has("project_sync result=synced rescued=0"));

  // A detached HEAD whose commit origin lacks.
  ASSERT_EQ(sh("git -C " + q(o.proj) + " checkout -q --detach && git -C " + q(o.proj) + " " + kId +
               " commit -q --allow-empty -m loose"),
            0);
  const auto loose = o.head();
  auto det = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncDiverged>(det));
  EXPECT_EQ(std::get<SyncDiverged>(det).tips, Strings{loose});
  EXPECT_TRUE(logs.has("refs=1 detached=true"));
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(sync(o, {loose})));
  EXPECT_EQ(out("git -C " + q(o.proj) + " symbolic-ref --short HEAD"), "main");

  // The default branch checked out in another worktree: before the
  // checkout, and after a refused ref update.
  const auto other = o.dir.path() / "other wt";
  ASSERT_EQ(sh("git -C " + q(o.proj) + " checkout -q -b side && git -C " + q(o.proj) + " worktree add -q " + q(other) +
               " main"),
            0);
  o.push("four");
  auto held = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncOtherWorktree>(held));
  EXPECT_EQ(std::get<SyncOtherWorktree>(held).folder, stdfs::canonical(other).string());
  EXPECT_TRUE(logs.has("project_sync branch update refused reason=other-worktree"));
  ASSERT_EQ(sh("git -C " + q(o.proj) + " checkout -q --detach"), 0);
  auto held2 = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncOtherWorktree>(held2));
  EXPECT_TRUE(logs.has("project_sync checkout refused reason=other-worktree"));
  EXPECT_EQ(branch_checked_out_elsewhere(other, "main"), std::nullopt) << "only in the repository itself";
}

// Files in the checkout's way: reported, then rescued and overwritten once
// named, a literal "*.txt" among them; an ignored file too.
TEST(ProjectSync, CollisionThenRescueAndSynced) {
  test_support::LogCapture logs;
  Origin o;
  o.push("two", "new.txt", "origin's");
  write(o.seed / "d" / "f", "a file where a folder is");
  o.push("three");
  write(o.proj / "new.txt", "my own");
  write(o.proj / "other.txt", "untouched");
  write(o.proj / "d" / "f" / "u", "inside the folder");

  auto first = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncCollision>(first));
  Strings paths = std::get<SyncCollision>(first).paths;
  EXPECT_EQ(paths, (Strings{"d/f", "new.txt"}));
  EXPECT_FALSE(std::get<SyncCollision>(first).rescued);
  EXPECT_TRUE(logs.has("project_sync result=collision paths=2"));
  EXPECT_EQ(read(o.proj / "new.txt"), "my own");

  // Not every path accepted: still a collision, nothing moved.
  EXPECT_TRUE(std::holds_alternative<SyncCollision>(sync(o, {}, {"new.txt"})));
  EXPECT_EQ(read(o.proj / "d" / "f" / "u"), "inside the folder");

  auto done = sync(o, {}, paths);
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(done)) << done.index();
  const auto& rec = std::get<SyncSynced>(done).rescued;
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->paths, (Strings{"d/f", "new.txt"}));
  EXPECT_EQ(read(stdfs::path(rec->dir) / "new.txt"), "my own");
  EXPECT_EQ(read(stdfs::path(rec->dir) / "d" / "f" / "u"), "inside the folder");
  EXPECT_EQ(read(o.proj / "new.txt"), "origin's");
  EXPECT_EQ(read(o.proj / "d" / "f"), "a file where a folder is");
  EXPECT_EQ(read(o.proj / "other.txt"), "untouched") << "only the named files are overwritten";
  EXPECT_EQ(o.head(), o.tip());
  EXPECT_TRUE(logs.has("project_sync result=synced rescued=2"));

  // An ignored file in the way counts as a collision too.
  write(o.proj / ".git" / "info" / "exclude", "*.log\n");
  o.push("four", "build.log", "origin log");
  write(o.proj / "build.log", "my log");
  auto ign = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncCollision>(ign));
  EXPECT_EQ(std::get<SyncCollision>(ign).paths, Strings{"build.log"});
  auto ign2 = sync(o, {}, {"build.log"});
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(ign2));
  EXPECT_EQ(read(o.proj / "build.log"), "origin log");
  EXPECT_EQ(read(stdfs::path(std::get<SyncSynced>(ign2).rescued->dir) / "build.log"), "my log");
}

// "*.txt" is a file name throughout: looked up and unstaged literally, so
// the staged a.txt beside it stays staged. A name the app may not write
// (":" is refused on Windows) stops the rescue with nothing overwritten.
TEST(ProjectSync, LiteralStarPathAndAnUnsafeName) {
  test_support::LogCapture logs;
  Origin o;
  o.push("two", "*.txt", "v1");
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(sync(o)));
  o.push("three", "*.txt", "v2");
  ASSERT_EQ(sh("git -C " + q(o.proj) + " rm -q -- ':(literal)*.txt'"), 0);
  write(o.proj / "a.txt", "mine");
  ASSERT_EQ(sh("git -C " + q(o.proj) + " add a.txt"), 0);
  auto c = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncCollision>(c));
  EXPECT_EQ(std::get<SyncCollision>(c).paths, Strings{"*.txt"});
  auto s = sync(o, {}, {"*.txt"});
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(s)) << s.index();
  EXPECT_FALSE(std::get<SyncSynced>(s).rescued) << "nothing on disk to keep";
  EXPECT_EQ(read(o.proj / "*.txt"), "v2");
  EXPECT_EQ(out("git -C " + q(o.proj) + " diff --cached --name-only"), "a.txt");
  EXPECT_EQ(o.head(), o.tip());
  ASSERT_EQ(sh("git -C " + q(o.proj) + " " + kId + " commit -q -m keep-a && git -C " + q(o.proj) + " push -q origin HEAD:main"), 0);

  ASSERT_EQ(sh("git -C " + q(o.seed) + " pull -q --ff-only origin main"), 0);
  o.push("five", "x:y.txt", "origin's");
  write(o.proj / "x:y.txt", "my own");
  auto unsafe = sync(o, {}, {"x:y.txt"});
  ASSERT_TRUE(std::holds_alternative<SyncRescueFailed>(unsafe)) << unsafe.index();
  EXPECT_TRUE(std::get<SyncRescueFailed>(unsafe).rescued.paths.empty());
  EXPECT_EQ(read(o.proj / "x:y.txt"), "my own");
  EXPECT_TRUE(logs.has("project_sync rescue failed moved=0"));
}

// A locally changed tracked file in the way is kept and replaced; a
// repository without a commit takes the checkout path.
TEST(ProjectSync, LocalEditRescuedAndUnbornRepositoryChecksOut) {
  test_support::LogCapture logs;
  Origin o;
  o.push("two", "a.txt", "v1");
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(sync(o)));
  o.push("three", "a.txt", "v2");
  write(o.proj / "a.txt", "my edit");
  auto c = sync(o);
  ASSERT_TRUE(std::holds_alternative<SyncCollision>(c));
  EXPECT_EQ(std::get<SyncCollision>(c).paths, Strings{"a.txt"});
  auto s = sync(o, {}, {"a.txt"});
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(s));
  EXPECT_EQ(read(o.proj / "a.txt"), "v2");
  EXPECT_EQ(read(stdfs::path(std::get<SyncSynced>(s).rescued->dir) / "a.txt"), "my edit");
  EXPECT_EQ(out("git -C " + q(o.proj) + " status --porcelain"), "");

  // A repository with no commit of its own, origin added afterwards.
  test_support::TempDir fresh{"quorrin-sync-unborn"};
  ASSERT_EQ(sh("git init -q -b main " + q(fresh.path()) + " && git -C " + q(fresh.path()) + " remote add origin " +
               q(o.bare)),
            0);
  auto u = project_sync(fresh.path(), {});
  ASSERT_TRUE(std::holds_alternative<SyncSynced>(u));
  EXPECT_EQ(out("git -C " + q(fresh.path()) + " rev-parse HEAD"), o.tip());
}

TEST(SyncRescue, CommitsAheadCountAnswersAtLeastOne) {
  Origin o;
  EXPECT_EQ(commits_ahead_count(o.proj, {"HEAD"}, "HEAD"), 1u) << "git prints 0";
  EXPECT_EQ(commits_ahead_count(o.proj, {"no-such-ref"}, "HEAD"), 1u) << "git fails";
  const auto base = o.head();
  for (int i = 0; i < 12; ++i) Origin::commit(o.proj, "c" + std::to_string(i));
  EXPECT_EQ(commits_ahead_count(o.proj, {"HEAD"}, base), 12u);
}

}  // namespace
}  // namespace quorrin::clone
