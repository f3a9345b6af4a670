// Agents' clones on this PC against real git, cp and files: the contained
// write and its refusals, seeding with modes kept, the deferred restore and
// its races, clone creation from awkward repositories (worktrees, gitdir
// pointers, nested repositories, links), the fetch stamp, bootstrap of a
// clone that already holds an agent's work, and fetches over ssh to the
// loopback sshd with one shared master and nothing run from a hostile name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "kit/log.h"
#include "plugin/clone/background.h"
#include "plugin/clone/contained.h"
#include "plugin/clone/create.h"
#include "plugin/clone/deferred.h"
#include "plugin/clone/git.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/relpaths.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/clone/sync.h"
#include "plugin/transport/transport.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;
using namespace std::chrono_literals;

// Quotes a path for the shell. Inside single quotes only the quote itself is special, so it is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
std::string q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
// Returns the raw status of std::system, which the callers compare with 0 and do not read as an
// exit code.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
// Gives the command's standard output without its trailing line ends. The exit status is dropped,
// so a command that fails silently and one that prints nothing both give an empty string; checks
// for an unset git setting build on that.
std::string out_of(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
// Names an identity on the command line, so commits work under a HOME without a git configuration.
// The spaces at both ends let it stand between other pieces of a command.
constexpr const char* kId = " -c user.email=t@t -c user.name=t ";
std::string git(const stdfs::path& repo, const std::string& args) {
  return out_of("git -C " + q(repo) + kId + args + " 2>/dev/null");
}
// Makes the parent folders and replaces the content. The stream is a temporary that closes at the
// end of its statement, so the text is written before the mode changes. perms::none means leave
// the mode to the umask, so this cannot make a file of mode 0.
void put(const stdfs::path& p, const std::string& text, stdfs::perms mode = stdfs::perms::none) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (mode != stdfs::perms::none) stdfs::permissions(p, mode);
}
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Looks at a link itself and not at its target, and keeps the set-id and sticky bits. A missing
// path gives 0.
unsigned mode_of(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
// A repository with one commit on main.
void repo_init(const stdfs::path& r, const std::string& file = "a.txt") {
  // git init makes missing parent folders, so a nested repository can be set up deep inside
  // another in one call. The file holds one and a line feed, and the steps are joined so that the
  // first failure shows in the status.
  ASSERT_EQ(sh("git init -q -b main " + q(r) + " && echo one > " + q(r / file) + " && git -C " + q(r) + " add -A && git -C " +
               q(r) + kId + "commit -q -m one"),
            0);
}
// Every entry below a folder, relative, links not followed.
std::set<std::string> tree_of(const stdfs::path& root) {
  // Links are listed but not entered. With the error_code form a missing root gives an empty set
  // instead of an exception, which lets a test ask about a folder that may not have been made.
  std::set<std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

// Points HOME at a test folder for one scope and puts the former value back, also when an ASSERT
// leaves the test early. A HOME that was unset comes back as an empty value.
struct HomeGuard {
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  explicit HomeGuard(const stdfs::path& h) {
    stdfs::create_directories(h);
    ::setenv("HOME", h.c_str(), 1);
  }
  ~HomeGuard() { ::setenv("HOME", old.c_str(), 1); }
};

// ---------------------------------------------------------------- contained write

TEST(ContainedWrite, RefusalsAsOneTable) {
  TempDir t("clone-cw");
  const auto root = t.path() / "root", outside = t.path() / "outside";
  stdfs::create_directories(root / "real");
  stdfs::create_directories(outside);
  stdfs::create_symlink(outside, root / "out");                 // a link out on the way
  stdfs::create_symlink(root / "real", root / "in");            // a link that stays inside is still a link
  stdfs::create_symlink(outside / "f", root / "real" / "leaf");  // a link as the final name
  // A folder at the final name is not replaced by a file: the table expects ioError for it, as it
  // does for plain/x, where a regular file stands in a folder's place.
  stdfs::create_directories(root / "real" / "adir");
  put(root / "plain", "x");
  put(t.path() / "data", "data", stdfs::perms(0644));
  struct Case {
    std::string rel;
    std::string reason;
  } cases[] = {
      {"../x", "unsafeRelpath"},         {"/abs", "unsafeRelpath"},      {"a//b", "unsafeRelpath"},
      {"con.txt", "unsafeRelpath"},      {"a\nb", "unsafeRelpath"},     {"out/x", "symlinkEscape"},
      {"out/deep/x", "symlinkEscape"},   {"in/x", "symlinkEscape"},     {"real/leaf", "symlinkEscape"},
      {"real/adir", "ioError"},          {"plain/x", "ioError"},
  };
  // The copy and the probe must refuse each path for the same reason, so that a caller who probes
  // first learns what the write would say. The checks after the loop show that neither call left a
  // trace on either side of the root.
  for (const auto& c : cases) {
    auto w = contained_copy_file(root, c.rel, t.path() / "data");
    ASSERT_FALSE(w) << c.rel;
    EXPECT_EQ(w.error().reason(), c.reason) << c.rel;
    auto p = contained_probe_dest(root, c.rel);
    ASSERT_FALSE(p) << c.rel;
    EXPECT_EQ(p.error().reason(), c.reason) << c.rel;
  }
  EXPECT_TRUE(tree_of(outside).empty()) << "written outside the root";
  EXPECT_FALSE(stdfs::exists(outside / "f"));
  // Nothing half-made remains: no temporary, no folder the walk created.
  EXPECT_EQ(tree_of(root), (std::set<std::string>{"in", "out", "plain", "real", "real/adir", "real/leaf"}));
}

TEST(ContainedWrite, WritesKeepModesAndReplaceAtomically) {
  TempDir t("clone-cw");
  const auto root = t.path() / "root", src = t.path() / "src";
  stdfs::create_directories(root);
  put(src / "run.sh", "#!/bin/sh\necho hi\n", stdfs::perms(0755));
  put(src / ".env", "SECRET=1\n", stdfs::perms(0600));
  ::umask(0077);  // the mode comes from the source, not the umask
  // Under this umask a file created with mode 0755 would end up as 0700, so the 0755 found below
  // shows that the mode was set apart from creation.
  ASSERT_TRUE(contained_copy_file(root, "bin/tools/run.sh", src / "run.sh"));
  ASSERT_TRUE(contained_copy_file(root, ".env", src / ".env"));
  ::umask(022);
  EXPECT_EQ(slurp(root / "bin/tools/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(root / "bin/tools/run.sh"), 0755u);
  EXPECT_EQ(mode_of(root / ".env"), 0600u);
  // An existing file is replaced whole, by a new inode, with the new mode.
  struct stat before{};
  ::stat((root / ".env").c_str(), &before);
  put(src / "next.env", "SECRET=2\n", stdfs::perms(0640));
  ASSERT_TRUE(contained_copy_file(root, ".env", src / "next.env"));
  struct stat after{};
  ::stat((root / ".env").c_str(), &after);
  // A different inode means that a new file took the name, rather than the old one being emptied
  // and rewritten. A reader that has the old file open keeps its whole content.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(root / ".env"), "SECRET=2\n");
  EXPECT_EQ(mode_of(root / ".env"), 0640u);
  // A fifo or a folder as the source is refused without hanging.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  // Nobody opens the pipe for writing, so a plain blocking open of it for reading would not
  // return.
  EXPECT_FALSE(contained_copy_file(root, "pipe", src / "pipe"));
  EXPECT_FALSE(contained_copy_file(root, "dir", src));
  EXPECT_FALSE(contained_copy_file(root, "missing", src / "missing"));
  EXPECT_FALSE(stdfs::exists(root / "pipe"));
  // The temporary name contains .quorrin-write-, and none may remain after the replacements or the
  // refused sources.
  for (const auto& e : tree_of(root)) EXPECT_EQ(e.find(".quorrin-write-"), std::string::npos) << e;
}

TEST(ContainedWrite, TheRefusalWordsAndTexts) {
  struct Case {
    ContainedWriteKind kind;
    std::string_view reason;
  } cases[] = {{ContainedWriteKind::SymlinkEscape, "symlinkEscape"},
               {ContainedWriteKind::UnsafeRelpath, "unsafeRelpath"},
               {ContainedWriteKind::Io, "ioError"},
               {ContainedWriteKind::UnsupportedPlatform, "unsupportedPlatform"}};
  // Other code and the seeding log use these words as they stand, as in the line that ends with
  // failed: symlinkEscape, so a changed spelling changes more than a message.
  for (const auto& c : cases) EXPECT_EQ((ContainedWriteError{c.kind, {}}.reason()), c.reason);
  EXPECT_EQ((ContainedWriteError{ContainedWriteKind::Io, std::make_error_code(std::errc::is_a_directory)}.text()),
            std::make_error_code(std::errc::is_a_directory).message());
}

// ---------------------------------------------------------------- seeding

TEST(Seed, ApplyWritesRealFilesWithModesAndRefusesLinksOut) {
  TempDir t("clone-seed");
  const auto project = t.path() / "proj", clone = t.path() / "clone", outside = t.path() / "outside";
  // Both repositories track a.txt, which is what makes the last request below a skipped one.
  repo_init(project);
  repo_init(clone);
  stdfs::create_directories(outside);
  put(project / ".env", "K=V\n", stdfs::perms(0600));
  put(project / "tools/local.sh", "#!/bin/sh\n", stdfs::perms(0750));
  put(project / "cfg/app.json", "{}");
  // The clone carries a link out where a seeded folder would go.
  stdfs::create_symlink(outside, clone / "cfg");
  LogCapture logs;
  auto out = seed_apply(clone, {{".env", project, false},
                                {"tools/local.sh", project, false},
                                {"cfg/app.json", project, false},
                                {"a.txt", project, false}});
  ASSERT_EQ(out.size(), 4u);
  // Outcomes come in the order of the request. A written file and a skipped one both have no
  // reason; the last member tells them apart. The refused cfg/app.json does not stop a.txt after
  // it from being handled.
  EXPECT_EQ(out[0], (RelpathOutcome{".env", std::nullopt, false}));
  EXPECT_EQ(out[1], (RelpathOutcome{"tools/local.sh", std::nullopt, false}));
  EXPECT_EQ(out[2], (RelpathOutcome{"cfg/app.json", "symlinkEscape", false}));
  EXPECT_EQ(out[3], (RelpathOutcome{"a.txt", std::nullopt, true}));  // tracked in the clone
  EXPECT_EQ(mode_of(clone / ".env"), 0600u);
  EXPECT_EQ(mode_of(clone / "tools/local.sh"), 0750u);
  EXPECT_TRUE(tree_of(outside).empty());
  EXPECT_TRUE(logs.has("seed_apply: copy cfg/app.json failed: symlinkEscape"));
  // 2 seeded, 1 skipped and 1 failed account for the four requests, and names lists just the
  // seeded ones.
  EXPECT_TRUE(logs.has("seeded=2 skipped=1 failed=1 names=[.env,tools/local.sh]"));
}

// The budget: files and bytes per first-level folder, whole folders
// dropped, largest first, until the plan fits.
TEST(Seed, PlanBudgetExamples) {
  // The figures only have to exceed the budgets: 9u << 20 is 9437184 bytes in one file, and the
  // third case has 251 files, 250 of them in one folder. If a budget is raised past them, the
  // cases need larger ones. In both, .env survives because whole first-level folders are dropped,
  // not the plan.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, size_t>> files;  // relpath, bytes
    std::set<std::string> kept_tops;
  } cases[] = {
      {"small plan kept whole", {{".env", 10}, {"cfg/a.json", 10}, {"cfg/b.json", 10}}, {".env", "cfg"}},
      {"a folder past the byte budget dropped", {{".env", 10}, {"big/blob", 9u << 20}}, {".env"}},
      {"a folder past the file budget dropped", {{".env", 10}}, {".env"}},
  };
  // The third case gets 250 files in one folder.
  for (int i = 0; i < 250; ++i) cases[2].files.push_back({"many/f" + std::to_string(i), 1});
  for (const auto& c : cases) {
    TempDir t("clone-budget");
    const auto project = t.path() / "proj";
    repo_init(project);
    std::string ignore;
    for (const auto& [rel, bytes] : c.files) {
      put(project / rel, std::string(bytes, 'x'));
      ignore += rel + "\n";
    }
    put(project / ".gitignore", ignore);
    // The .gitignore is committed so that it is not an untracked file itself, which could show up
    // among the first-level names compared below.
    ASSERT_EQ(sh("git -C " + q(project) + " add .gitignore && git -C " + q(project) + kId + "commit -q -m ig"), 0);
    auto plan = seed_plan(project, {}, {}, true);
    std::set<std::string> tops;
    // For cfg/a.json this takes cfg. A name without a slash makes find return npos, and substr
    // then gives the whole name, as for .env.
    for (const auto& e : plan.entries) tops.insert(e.relpath.substr(0, e.relpath.find('/')));
    EXPECT_EQ(tops, c.kept_tops) << c.name;
    EXPECT_LE(plan.entries.size(), seed_budget_files) << c.name;
    EXPECT_LE(plan.bytes, seed_budget_bytes) << c.name;
  }
}

// ---------------------------------------------------------------- deferred restore

struct Restore : ::testing::Test {
  // Gives each test a project with dependency folders at the top and nested under web/app, and a
  // clone that has neither. The alias link inside node_modules is there to show whether links are
  // copied as links or followed.
  TempDir t{"clone-restore"};
  stdfs::path project = t.path() / "proj", clone = t.path() / "clone", outside = t.path() / "outside";
  void SetUp() override {
    repo_init(project);
    repo_init(clone);
    stdfs::create_directories(outside);
    for (int i = 0; i < 5; ++i) put(project / "node_modules" / ("pkg" + std::to_string(i)) / "index.js", "x");
    put(project / "web/app/node_modules/lib/index.js", "y");
    stdfs::create_symlink("pkg0", project / "node_modules" / "alias");
  }
};

TEST_F(Restore, PublishesNestedFoldersAndRefusesALinkOnTheWay) {
  // A tracked link in the clone where the restored folder's parent goes.
  stdfs::create_symlink(outside, clone / "web");
  LogCapture logs;
  // One folder that cannot be published does not hold back the other: node_modules arrives, while
  // the result as a whole is Failed. The callback is called during the work, and false lets it go
  // on.
  auto r = clone_deferred_restore(clone, {{"node_modules", project}, {"web/app/node_modules", project}}, nullptr,
                                  [] { return false; });
  EXPECT_EQ(r, RestoreOutcome::Failed);
  EXPECT_TRUE(stdfs::exists(clone / "node_modules/pkg4/index.js"));
  EXPECT_TRUE(stdfs::is_symlink(clone / "node_modules/alias")) << "links are copied as links";
  EXPECT_TRUE(tree_of(outside).empty()) << "published outside the clone";
  EXPECT_TRUE(logs.has("deferred_restore_failed dst=" + clone.string() + " dir=web/app/node_modules"));
  EXPECT_TRUE(logs.has("dirs=[node_modules]"));
  EXPECT_FALSE(stdfs::exists(clone / ".git/quorrin-restore"));
  // With the link gone the nested folder is made and published.
  stdfs::remove(clone / "web");
  // The same list is given again although node_modules is in place by now; what is already there
  // does not keep the result from being Complete.
  EXPECT_EQ(clone_deferred_restore(clone, {{"node_modules", project}, {"web/app/node_modules", project}}, nullptr,
                                   [] { return false; }),
            RestoreOutcome::Complete);
  EXPECT_EQ(slurp(clone / "web/app/node_modules/lib/index.js"), "y");
}

TEST_F(Restore, RacingRestoresRunOnceAndADeletedCloneEndsIt) {
  // entered tells the main thread that the first restore is inside its callback, and release lets
  // it out again. Without the wait on entered, the second call could get there first and the roles
  // would be swapped.
  std::atomic<bool> release{false}, entered{false};
  std::atomic<int> second{-1};
  std::thread first([&] {
    (void)clone_deferred_restore(clone, {{"node_modules", project}}, nullptr, [&] {
      entered = true;
      while (!release) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  // This call has to return while the first one is still held. If it waited for the first to
  // finish, release would not be set and the test would hang.
  second = static_cast<int>(clone_deferred_restore(clone, {{"node_modules", project}}, nullptr, [] { return false; }));
  release = true;
  first.join();
  EXPECT_EQ(second, static_cast<int>(RestoreOutcome::Incomplete));
  EXPECT_TRUE(stdfs::exists(clone / "node_modules/pkg0/index.js"));

  // The clone is deleted while the copy runs: the walk ends, nothing stays.
  const auto doomed = t.path() / "doomed";
  repo_init(doomed);
  LogCapture logs;
  int calls = 0;
  auto r = clone_deferred_restore(doomed, {{"node_modules", project}}, nullptr, [&] {
    // The third call of the callback removes the clone in the middle of the copy. It still returns
    // false, so what ends the walk is the missing destination, as the logged reason says.
    if (++calls == 3) stdfs::remove_all(doomed);
    return false;
  });
  EXPECT_EQ(r, RestoreOutcome::Incomplete);
  EXPECT_TRUE(logs.has("deferred_restore_aborted dst=" + doomed.string() + " reason=dest-gone"));
  // The copy must not bring the deleted clone back by making its folders anew.
  EXPECT_FALSE(stdfs::exists(doomed));
}

TEST_F(Restore, StaleStagingOfALiveMakerStays) {
  const auto staging = clone / ".git/quorrin-restore";
  // A process that runs (our parent) and one that cannot (beyond pid_max).
  const auto live = staging / ("node_modules-" + std::to_string(::getppid()) + "-7");
  const auto dead = staging / "node_modules-4194305-7";
  // Also has the id of a process that cannot run, but belongs to another folder name. Restoring
  // node_modules clears leftovers of node_modules alone, so it stays.
  const auto other = staging / "pkg-4194305-7";
  for (const auto& p : {live, dead, other}) stdfs::create_directories(p);
  LogCapture logs;
  EXPECT_EQ(clone_deferred_restore(clone, {{"node_modules", project}}, nullptr, [] { return false; }),
            RestoreOutcome::Complete);
  EXPECT_TRUE(stdfs::exists(live));
  EXPECT_FALSE(stdfs::exists(dead));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_FALSE(logs.has("platform.unsupported op=clone.restore_pid_alive"));
}

// ---------------------------------------------------------------- clone creation

// A project with the shapes that have led a copied git astray: linked
// worktrees inside and outside, nested repositories at depths 3 and 4, a
// node_modules folder, links in and out.
TEST(CloneCreate, AwkwardRepositoryResolvesInsideTheClone) {
  TempDir t("clone-create");
  HomeGuard home(t.path() / "home");
  const auto project = t.path() / "proj", clone = t.path() / "clones/c1";
  repo_init(project);
  ASSERT_EQ(sh("git -C " + q(project) + " worktree add -q " + q(project / "wt-in") + " -b in 2>/dev/null"), 0);
  ASSERT_EQ(sh("git -C " + q(project) + " worktree add -q " + q(t.path() / "wt-out") + " -b out 2>/dev/null"), 0);
  repo_init(project / "libs/a/n3");
  repo_init(project / "libs/a/b/n4");
  put(project / "node_modules/dep/index.js", "dep");
  // Keeps the inner worktree and the nested repositories out of the commit below, where git add -A
  // would otherwise take them up as links to other repositories.
  put(project / ".gitignore", "node_modules/\nwt-in/\nlibs/\n");
  stdfs::create_symlink(t.path(), project / "link-out");
  stdfs::create_symlink("a.txt", project / "link-in");
  ASSERT_EQ(sh("git -C " + q(project) + " add -A && git -C " + q(project) + kId + "commit -q -m shapes"), 0);

  ASSERT_TRUE(clone_create(project, clone, CloneResetMode::NoFetchNoNested));
  EXPECT_EQ(git_path_outside(clone), std::nullopt);
  // The copied .git brought the project's worktree list with it. Left in, the clone's git would go
  // on naming a folder that belongs to the project.
  EXPECT_EQ(git(clone, "worktree list --porcelain").find("wt-out"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(clone / "wt-in")) << "a linked worktree inside is dropped";
  EXPECT_FALSE(stdfs::exists(clone / "node_modules")) << "dependencies come later, by the restore";
  EXPECT_TRUE(stdfs::is_symlink(clone / "link-out"));
  auto nested = clone_nested_repos_scan(clone);
  // libs/a/n3 lies three folders down and is found, libs/a/b/n4 lies four down and is not.
  ASSERT_EQ(nested.size(), 1u) << "depth 4 lies past the walk";
  EXPECT_EQ(nested[0], clone / "libs/a/n3");
  EXPECT_EQ(git_path_outside(clone / "libs/a/n3"), std::nullopt);
  // The project is untouched: its worktrees are still registered.
  EXPECT_NE(git(project, "worktree list").find("wt-out"), std::string::npos);

  // A project that is itself a linked worktree (a "gitdir:" pointer).
  const auto c2 = t.path() / "clones/c2";
  // In a linked worktree .git is a file that points into the main repository. The clone must get a
  // real .git folder of its own, still on the worktree's branch and with nothing shown as changed.
  ASSERT_TRUE(clone_create(t.path() / "wt-out", c2, CloneResetMode::NoFetchNoNested));
  EXPECT_TRUE(stdfs::is_directory(c2 / ".git"));
  EXPECT_EQ(git_path_outside(c2), std::nullopt);
  EXPECT_EQ(git(c2, "rev-parse --abbrev-ref HEAD"), "out");
  EXPECT_EQ(git(c2, "status --porcelain"), "");
}

TEST(CloneCreate, AFailedCopyLeavesNothingAndRacersLeaveOneClone) {
  TempDir t("clone-create");
  HomeGuard home(t.path() / "home");
  const auto clones = t.path() / "home/.quorrin/projects/g";
  const auto broken = t.path() / "broken", dest = clones / "x";
  stdfs::create_directories(broken);
  // A .git that is neither a folder nor a gitdir line makes the creation fail.
  put(broken / ".git", "not a pointer\n");
  put(broken / "f", "f");
  // The trash an interrupted removal of the same staging folder left goes
  // with it, as with every clone folder removed.
  const std::string staging = ".building-x-" + std::to_string(::getpid()) + "-0";
  put(clones / (".trash-" + staging + "-4242-0") / "f", "f");
  EXPECT_FALSE(clone_create(broken, dest, CloneResetMode::NoFetchNoNested));
  EXPECT_TRUE(tree_of(clones).empty()) << "a staging folder or a half clone stayed";

  const auto project = t.path() / "proj";
  repo_init(project);
  // 200 files of 4096 bytes give the copy some length, so that the two processes have a chance to
  // overlap.
  for (int i = 0; i < 200; ++i) put(project / "src" / ("f" + std::to_string(i)), std::string(4096, 'x'));
  ASSERT_EQ(sh("git -C " + q(project) + " add -A && git -C " + q(project) + kId + "commit -q -m many"), 0);
  const auto racing = clones / "race";
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Processes and not threads, so the racers share no memory and meet only in the file system.
    // _exit skips the exit handlers and buffered output inherited from the test process.
    if (pid == 0) _exit(clone_create(project, racing, CloneResetMode::NoFetchNoNested) ? 0 : 1);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Both must report success: the one that comes second finds the finished clone and accepts it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(tree_of(clones).count("race"), 1u);
  // The loser's staging folder must be gone too, not just the winner's renamed.
  for (const auto& e : stdfs::directory_iterator(clones))
    EXPECT_FALSE(e.path().filename().string().starts_with(".building-")) << e.path();
  EXPECT_FALSE(stdfs::exists(racing / "race")) << "a clone inside the clone";
  EXPECT_EQ(git(racing, "status --porcelain"), "");
}

// A project with ignored build output, dependencies and configuration.
void build_project(const stdfs::path& p) {
  // The ignored files made after the commit fall into two kinds. dist, .venv and coverage are
  // build output, while app.local and secrets/token are configuration; the hand-over test expects
  // exactly those two files to be seeded.
  repo_init(p);
  put(p / ".gitignore", "dist/\nbuild/\n.venv/\ncoverage/\nout/\nnode_modules/\n*.local\nsecrets/\n");
  put(p / "run.sh", "#!/bin/sh\n", stdfs::perms(0755));
  put(p / "shared.txt", "s", stdfs::perms(0664));
  ASSERT_EQ(sh("git -C " + q(p) + " add -A && git -C " + q(p) + kId + "commit -q -m layout"), 0);
  put(p / "dist/bundle.js", "bundle");
  put(p / ".venv/bin/python", "py");
  put(p / "coverage/lcov.info", "lcov");
  put(p / "app.local", "cfg");
  put(p / "secrets/token", "t");
}

// Does not follow links, and gives an all-zero record when the path is missing.
struct stat stat_of(const stdfs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st;
}

// The copy is cp's own: files get fresh times, their modes under the
// process's umask and object files of their own; heavy folders stay out.
TEST(CloneCreate, CopyByCpWithHeavyFoldersLeftOut) {
  TempDir t("clone-copy");
  HomeGuard home(t.path() / "home");
  // Fixes the umask so that the modes expected below do not depend on who runs the test, and puts
  // the old one back on every way out. 0755 passes 022 unchanged; 0664 becomes 0644.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_022;
  const auto project = t.path() / "proj";
  build_project(project);
  put(project / "web/node_modules/dep/index.js", "dep");
  put(project / "web/page.html", "page");
  ASSERT_EQ(sh("git -C " + q(project) + " add web && git -C " + q(project) + kId + "commit -q -m web"), 0);
  // A time far in the past makes a preserved time easy to tell from a fresh one. Without it,
  // original and copy could fall into the same second.
  ASSERT_EQ(sh("touch -h -d 2001-01-01 " + q(project / "run.sh") + " " + q(project / "dist/bundle.js")), 0);
  // A branch whose name holds a heavy folder's name is a folder of refs.
  ASSERT_EQ(sh("git -C " + q(project) + " branch target/x"), 0);
  // Loose objects lie in a folder named by the first two digits of their hash, so this folder
  // holds at least the commit at HEAD. The file taken from it serves to compare the project's
  // inode with the clone's.
  const auto object = project / ".git/objects" / git(project, "rev-parse HEAD").substr(0, 2);
  ASSERT_TRUE(stdfs::is_directory(object));
  const auto object_file = stdfs::directory_iterator(object)->path();

  LogCapture logs;
  const auto clone = t.path() / "clones/c";
  ASSERT_TRUE(clone_create(project, clone, CloneResetMode::NoFetchNoNested));
  EXPECT_TRUE(logs.has("clone_copy dst=" + (t.path() / "clones").string() + "/.building-c-"));
  EXPECT_TRUE(logs.has(" method=cp-selective cow=copy dur_ms="));
  EXPECT_FALSE(stdfs::exists(clone / "web/node_modules"));
  EXPECT_EQ(slurp(clone / "web/page.html"), "page");
  EXPECT_EQ(slurp(clone / "dist/bundle.js"), "bundle") << "build output is no heavy folder of the copy";
  // The branch is a file in .git/refs/heads/target, so leaving out folders by name must not reach
  // into .git.
  EXPECT_EQ(git(clone, "rev-parse --verify -q refs/heads/target/x"), git(project, "rev-parse HEAD"));
  EXPECT_EQ(git(clone, "status --porcelain"), "");

  const auto copied = clone / object_file.lexically_relative(project);
  EXPECT_NE(stat_of(copied).st_ino, stat_of(object_file).st_ino) << "object files are the clone's own";
  // A link count of 1 rules out that the clone shares the object through a hard link.
  EXPECT_EQ(stat_of(object_file).st_nlink, 1u);
  EXPECT_NE(stat_of(clone / "dist/bundle.js").st_mtime, stat_of(project / "dist/bundle.js").st_mtime);
  EXPECT_EQ(mode_of(clone / "run.sh"), 0755u);
  EXPECT_EQ(mode_of(clone / "shared.txt"), 0644u) << "cp -R applies the umask";

  // Without a heavy folder: one cp run of the whole tree. A project folder
  // reached through a link is copied from where it leads, so the clone's
  // reset never runs in the project.
  stdfs::remove_all(project / "web");
  put(project / "notes.txt", "untracked work");
  stdfs::create_symlink(project, t.path() / "via-link");
  const auto c2 = t.path() / "clones/c2";
  ASSERT_TRUE(clone_create(t.path() / "via-link", c2, CloneResetMode::NoFetchNoNested));
  EXPECT_TRUE(logs.has("clone_copy dst=" + (t.path() / "clones").string() + "/.building-c2-"));
  // The space after cp keeps the earlier method=cp-selective line from matching, so the one hit is
  // the second clone's.
  EXPECT_EQ(logs.matching(" method=cp cow=copy dur_ms=").size(), 1u);
  EXPECT_FALSE(stdfs::is_symlink(c2));
  EXPECT_EQ(slurp(project / "notes.txt"), "untracked work") << "the clone's clean ran in the project";
  // The copy brought this untracked file along and the clone's reset cleaned it away. It is still
  // in the project, so the clean ran in the copy.
  EXPECT_FALSE(stdfs::exists(c2 / "notes.txt"));
}

// The hand-over lists both sides as candidate paths: build output of
// either side is never seeded nor deleted; a file only the spare holds
// goes with the folders it leaves empty.
TEST(SpareHandOver, SeedsAndDeletesOnlyCandidatePaths) {
  TempDir t("spare-handover");
  HomeGuard home(t.path() / "home");
  const auto project = t.path() / "proj", spare = t.path() / "clones/.spare-p";
  build_project(project);
  ASSERT_TRUE(clone_create(project, spare, CloneResetMode::NoFetchNoNested));
  ASSERT_EQ(slurp(spare / "dist/bundle.js"), "bundle");
  // The spare's life since: its own build output, and configuration the
  // project has dropped.
  put(spare / "dist/spare-only.js", "s");
  put(spare / ".venv/lib/spare.py", "s");
  put(spare / "gone.local", "old");
  put(spare / "deep/er/gone.local", "old");
  put(project / "dist/bundle.js", "rebuilt");
  put(project / "app.local", "cfg2");
  const auto bundle_ino = stat_of(spare / "dist/bundle.js").st_ino;

  LogCapture logs;
  spare_config_refresh(project, spare, CloneResetMode::NoFetchNoNested);
  // The two removed files are gone.local and deep/er/gone.local. The folders deep and deep/er are
  // then empty and go as well, but are not counted.
  EXPECT_TRUE(logs.has("spare_config_refreshed clone=" + spare.string() + " removed=2 dur_ms="));
  EXPECT_TRUE(logs.has("seeded=2 skipped=0 failed=0 names=[app.local,secrets/token]"));
  EXPECT_FALSE(stdfs::exists(spare / "gone.local"));
  EXPECT_FALSE(stdfs::exists(spare / "deep"));
  EXPECT_EQ(slurp(spare / "app.local"), "cfg2");
  EXPECT_TRUE(stdfs::exists(spare / "dist/spare-only.js"));
  EXPECT_TRUE(stdfs::exists(spare / ".venv/lib/spare.py"));
  EXPECT_EQ(slurp(spare / "dist/bundle.js"), "bundle");
  // The same inode and the old content show that the spare's bundle was not written at all,
  // although the project's has changed.
  EXPECT_EQ(stat_of(spare / "dist/bundle.js").st_ino, bundle_ino);
  EXPECT_FALSE(logs.has("remove failed"));
}

// ---------------------------------------------------------------- fetch and bootstrap

struct Origin : ::testing::Test {
  TempDir t{"clone-origin"};
  // Optional because the guard is set in SetUp, after the temporary folder exists. It is declared
  // after t, so HOME is put back before the folder is removed.
  std::optional<HomeGuard> home;
  stdfs::path origin = t.path() / "origin.git", project = t.path() / "proj";
  void SetUp() override {
    home.emplace(t.path() / "home");
    ASSERT_EQ(sh("git init -q --bare -b main " + q(origin)), 0);
    repo_init(project);
    ASSERT_EQ(sh("git -C " + q(project) + " remote add origin " + q(origin)), 0);
  }
  // Kept out of SetUp so that a test can make clones while origin is still empty; origin gets its
  // first branch here.
  void push() { ASSERT_EQ(sh("git -C " + q(project) + " push -q origin main 2>/dev/null"), 0); }
  void stamp(const stdfs::path& c, int64_t age) {
    // Early in a second, so the age read back a moment later is the same.
    while (std::chrono::system_clock::now().time_since_epoch() % 1s > 300ms) std::this_thread::sleep_for(20ms);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    put(c / ".git/quorrin-last-fetch", std::to_string(now - age));
  }
};

TEST_F(Origin, FetchStampAt89And90Seconds) {
  push();
  const auto c = t.path() / "c";
  ASSERT_TRUE(clone_create(project, c, CloneResetMode::NoFetchNoNested));
  // 89 is the last age that counts as fresh and 90 the first that does not. A missing stamp, one
  // that is no number and one that lies ahead of the clock lead to a fetch, so a damaged stamp
  // cannot hold fetches back.
  struct Case {
    std::string stamp;  // "" : none
    bool fetches;
  } cases[] = {{"89", false}, {"90", true}, {"", true}, {"abc", true}, {"future", true}};
  for (const auto& cs : cases) {
    std::error_code ec;
    // The previous case leaves a stamp behind, and the case without one needs it gone. The error
    // code covers a file that is not there.
    stdfs::remove(c / ".git/quorrin-last-fetch", ec);
    if (cs.stamp == "abc") put(c / ".git/quorrin-last-fetch", "abc");
    else if (cs.stamp == "future") stamp(c, -3600);
    else if (!cs.stamp.empty()) stamp(c, std::stoi(cs.stamp));
    LogCapture logs;
    ASSERT_TRUE(clone_reset(c, CloneResetMode::FetchIfDue));
    EXPECT_EQ(logs.has("clone_fetch clone=" + c.string() + " branch=main dur_ms="), cs.fetches) << cs.stamp;
    if (!cs.fetches) {
      EXPECT_TRUE(logs.has("clone_fetch_skipped clone=" + c.string() + " branch=main reason=fresh age_s=89"));
    }
  }
}

// A checkout that fails leaves the working copy as it is, nested
// repositories included; one that goes through pulls them too.
TEST_F(Origin, NestedRepositoriesFollowOnlyAResetThatCheckedOut) {
  push();
  put(project / ".gitignore", "libs/\n");
  ASSERT_EQ(sh("git -C " + q(project) + " add -A && git -C " + q(project) + kId + "commit -q -m ign"), 0);
  push();
  // Cloned from origin, so this nested repository has a branch to pull from. It lies under the
  // ignored libs/ and is not part of the project's commit.
  ASSERT_EQ(sh("git clone -q " + q(origin) + " " + q(project / "libs/lib") + " 2>/dev/null"), 0);
  const auto c = t.path() / "c";
  ASSERT_TRUE(clone_create(project, c, CloneResetMode::NoFetchNoNested));
  const std::string pulled = "nested_refresh repo=" + (c / "libs/lib").string();
  put(c / ".git/index.lock", "");  // another git holds the index: the checkout fails
  {
    LogCapture logs;
    // The reset still reports success when the checkout fails; the log line and the missing nested
    // pull show that it stopped there.
    ASSERT_TRUE(clone_reset(c, CloneResetMode::NoFetch));
    EXPECT_TRUE(logs.has("` failed — leaving working copy as-is"));
    EXPECT_FALSE(logs.has(pulled));
  }
  stdfs::remove(c / ".git/index.lock");
  LogCapture logs;
  ASSERT_TRUE(clone_reset(c, CloneResetMode::NoFetch));
  EXPECT_TRUE(logs.has(pulled));
}

TEST_F(Origin, BootstrapKeepsAnAgentsCommit) {
  // Both clones are made while origin has no branch at all.
  const auto busy = t.path() / "busy", idle = t.path() / "idle";
  ASSERT_TRUE(clone_create(project, busy, CloneResetMode::NoFetchNoNested));
  ASSERT_TRUE(clone_create(project, idle, CloneResetMode::NoFetchNoNested));
  put(busy / "agent.txt", "work");
  ASSERT_EQ(sh("git -C " + q(busy) + " add -A && git -C " + q(busy) + kId + "commit -q -m agent"), 0);
  const std::string agent_head = git(busy, "rev-parse HEAD");
  put(busy / "draft.txt", "not yet added");
  push();
  LogCapture logs;
  clone_bootstrap(busy);
  EXPECT_EQ(git(busy, "rev-parse HEAD"), agent_head);
  EXPECT_EQ(slurp(busy / "draft.txt"), "not yet added");
  EXPECT_NE(git(busy, "rev-parse --verify origin/main"), "") << "origin's branches were fetched";
  // Committed but clean: kept for its commit.
  stdfs::remove(busy / "draft.txt");
  // Takes away what the first bootstrap fetched, so that the second run starts without origin/main
  // again. This time the working tree is clean, and the commit alone has to keep the clone from
  // being reset.
  ASSERT_EQ(sh("git -C " + q(busy) + " update-ref -d refs/remotes/origin/main"), 0);
  clone_bootstrap(busy);
  EXPECT_EQ(git(busy, "rev-parse HEAD"), agent_head);
  // A clone with nothing of its own is put onto origin's branch.
  clone_bootstrap(idle);
  EXPECT_EQ(git(idle, "rev-parse HEAD"), git(project, "rev-parse HEAD"));
  EXPECT_TRUE(logs.has("clone_bootstrap clone=" + idle.string() + " born=yes"));
}

// ---------------------------------------------------------------- over ssh

struct OverSsh : ::testing::Test {
  // A home whose path the shell would split and run pieces of, unquoted;
  // as short as a user's home, whatever the temporary folder, so git's
  // master socket fits in its ".quorrin/ssh".
  static constexpr std::string_view kHome = "h o;touch qm;$(touch qm2)";
  // A unix socket path has a small fixed limit, so the temporary folder's length is capped. The
  // part after it takes 1 for the slash, 25 for kHome and 29 for /.quorrin/ssh/git-gitbox.sock, so
  // the folder may have kControlPathMax - 55 characters.
  TempDir t{"clone-ssh", transport::kControlPathMax - (1 + kHome.size() + std::string_view("/.quorrin/ssh/git-gitbox.sock").size())};
  std::optional<test_support::LocalSshd> sshd;
  stdfs::path home = t.path() / kHome;
  std::optional<HomeGuard> guard;
  stdfs::path bin = t.path() / "bin";
  // Read when the fixture is built, before SetUp puts the wrapper folder in front of PATH;
  // TearDown puts this value back.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  stdfs::path origin = t.path() / "origin.git", project = t.path() / "proj";
  void SetUp() override {
    // The order matters: the guard creates the home folder that the client configuration is then
    // written into, and the ssh wrapper reads that configuration through HOME.
    sshd.emplace(t.path() / "sshd");
    guard.emplace(home);
    sshd->write_client_config(home, {"gitbox"});
    // ssh reads the passwd home's config; this one is told the test's.
    put(bin / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n", stdfs::perms(0755));
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ASSERT_EQ(sh("git init -q --bare -b main " + q(origin)), 0);
    repo_init(project);
    // The first push goes by the local path, so the setup opens no ssh connection and no master
    // exists yet when a test begins. Only the remote set below leads through ssh.
    ASSERT_EQ(sh("git -C " + q(project) + " push -q " + q(origin) + " main 2>/dev/null"), 0);
    ASSERT_EQ(sh("git -C " + q(project) + " remote add origin " + q("ssh://gitbox" + origin.string())), 0);
  }
  void TearDown() override {
    // The masters git's ssh started for this test.
    for (const auto& sock : sockets()) (void)sh("ssh -O exit -o " + q("ControlPath=" + transport::ssh_option_path(sock.string())) + " gitbox 2>/dev/null");
    ::setenv("PATH", old_path.c_str(), 1);
    // These timings are shared by the whole process, so a shortened timeout would carry over into
    // later tests.
    clone_timings() = CloneTimings{};
    // sshd is empty if SetUp failed early. Resuming here also covers a test that ended while the
    // server was paused.
    if (sshd) sshd->resume_all();
  }
  std::vector<stdfs::path> sockets() {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(home / ".quorrin/ssh", ec))
      if (e.is_socket()) out.push_back(e.path());
    return out;
  }
  std::string master_pid() {
    auto s = sockets();
    // Anything but exactly one socket gives a text such as sockets=2. A second master of its own
    // therefore changes the returned value and fails the comparison with the first.
    if (s.size() != 1) return "sockets=" + std::to_string(s.size());
    // The answer names the master's process id, so equal texts mean the same process. ssh writes
    // it to standard error, hence the redirection.
    return out_of("ssh -O check -o " + q("ControlPath=" + transport::ssh_option_path(s[0].string())) + " gitbox 2>&1");
  }
};

TEST_F(OverSsh, TwoFetchesShareOneMasterAndAHomeWithMetacharactersRunsNothing) {
  const auto c = t.path() / "c";
  ASSERT_TRUE(clone_create(project, c, CloneResetMode::NoFetchNoNested));
  auto cmd = git_network_command(c, {"fetch", "origin", "+refs/heads/main:refs/remotes/origin/main"});
  bool has_env = false;
  // The ssh options reach git through GIT_SSH_COMMAND, a string that git passes to a shell. That
  // is why the home's path has to be quoted in it.
  for (const auto& [k, v] : cmd.env) has_env |= k == "GIT_SSH_COMMAND";
  ASSERT_TRUE(has_env);
  LogCapture logs;
  ASSERT_TRUE(clone_reset(c, CloneResetMode::FetchIfDue));
  ASSERT_TRUE(logs.has("clone_fetch clone=" + c.string() + " branch=main")) << "the fetch over ssh failed";
  const std::string first = master_pid();
  EXPECT_NE(first.find("Master running"), std::string::npos) << first;
  // A different repository with the same host, so sharing the master depends on the host and not
  // on the clone.
  base_fetch(project);
  EXPECT_TRUE(logs.has("base_fetch project=" + project.string() + " branch=main"));
  EXPECT_EQ(master_pid(), first) << "the second fetch started a master of its own";
  // The touch commands in kHome name a file without a folder, so it would appear in whatever
  // directory the shell ran in; the home and the root folder are looked at.
  for (const char* m : {"qm", "qm2"}) {
    EXPECT_FALSE(stdfs::exists(home / m)) << m;
    EXPECT_FALSE(stdfs::exists(stdfs::path("/") / m)) << m;
  }
}

TEST_F(OverSsh, AHostileOriginRunsNothing) {
  const auto c = t.path() / "c";
  ASSERT_TRUE(clone_create(project, c, CloneResetMode::NoFetchNoNested));
  // "cd" alone goes home: a name run by a shell would leave its mark there.
  for (std::string url : {"git@a;cd;touch${IFS}qm3;b:r", "ssh://x$(cd;touch${IFS}qm4)y/r", "git@`cd;touch qm5`:r"}) {
    ASSERT_EQ(sh("git -C " + q(c) + " remote set-url origin " + q(url)), 0);
    // The host must be recognised, so that these names really take the ssh route and are not
    // turned away beforehand as something else.
    EXPECT_EQ(ssh_remote_host(url).has_value(), true) << url;
    auto r = git_run_bounded(git_network_command(c, {"fetch", "origin"}));
    // A result at hand means that git ran to its end; the nonzero exit code then says that the
    // fetch itself failed.
    ASSERT_TRUE(r) << url;
    EXPECT_NE(r->exit_code, 0u) << url;
  }
  for (const char* m : {"qm3", "qm4", "qm5"}) EXPECT_FALSE(stdfs::exists(home / m)) << m;
}

TEST_F(OverSsh, NestedPullAgainstAPausedHostTimesOut) {
  // The project carries a nested repository whose origin is the ssh one.
  const auto nested = project / "vendor-libs/x/lib";
  // This clone goes over ssh and so has to be made before the server is paused.
  ASSERT_EQ(sh("git clone -q " + q("ssh://gitbox" + origin.string()) + " " + q(nested) + " 2>/dev/null"), 0);
  const auto c = t.path() / "c";
  ASSERT_TRUE(clone_create(project, c, CloneResetMode::NoFetchNoNested));
  // Short enough to be reached quickly. The bound of 15 s below leaves room for slow machines and
  // still shows that the pull did not hang on the paused server.
  clone_timings().git_network_timeout = 1500ms;
  sshd->pause_all();
  LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  clone_nested_refresh(c);
  auto took = std::chrono::steady_clock::now() - started;
  // Resumed before the checks, so that a failing one does not leave the server paused.
  sshd->resume_all();
  EXPECT_TRUE(logs.has("nested_refresh repo=" + (c / "vendor-libs/x/lib").string()));
  EXPECT_TRUE(logs.has("timed out"));
  EXPECT_LT(took, 15s);
}

// ---------------------------------------------------------------- small rules

TEST(CloneRules, SshRemoteHosts) {
  // The user part ends at the last @, so a@b@box1:x gives box1. A port is cut off, brackets around
  // an IPv6 address stay, and outer spaces are ignored. C:/work/x is a drive and not a host, and
  // in ./dir:x the slash before the colon makes it a path.
  struct Case {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"ssh://git@box1:2222/x.git", "box1"}, {"ssh://box1", "box1"}, {"git@box1:org/x.git", "box1"},
      {"box1:x", "box1"},                    {"a@b@box1:x", "box1"}, {"  ssh://box1/x  ", "box1"},
      {"ssh://[::1]:22/x", "[::1]"},        {"ssh://[::1]/x", "[::1]"}, {"ssh://:22/x", std::nullopt},
      {"ssh:///x", std::nullopt},            {"C:\\work\\x", std::nullopt}, {"C:/work/x", std::nullopt},
      {"./dir:x", std::nullopt},             {"/srv/x.git", std::nullopt}, {"https://h/x", std::nullopt},
      {"file:///x", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_remote_host(c.url), c.host) << c.url;
}

TEST(CloneRules, GitFolderNamesUnderEverySpelling) {
  // A name of git, a tilde and digits counts as the git folder, so git~12 is refused, while GIT~
  // has no digit and git~1a goes on after it. Dots and spaces at the end are ignored, which
  // refuses a/.git./b. Names that merely start with .git, such as .gitignore, pass.
  struct Case {
    std::string rel;
    bool safe;
  } cases[] = {
      {"src/.git/config", false}, {".git", false},         {"a/.GIT", false},        {"a/.Git/x", false},
      {".g\xc4\xb1t", false},      {".g\xe2\x80\x8cit", false}, {"\xef\xbb\xbf.git", false}, {"GIT~1", false},
      {"a/git~12/b", false},      {"GIT~", true},          {"git~1a", true},         {".gitignore", true},
      {".github/workflows/x.yml", true}, {"sub/.gitmodules", true}, {"a/.git./b", false}, {"a/.git /b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relpath_components_safe(c.rel), c.safe) << c.rel;
  // The literal is split before the e because a hex escape takes as many hex digits as follow, and
  // the e would become part of it.
  EXPECT_EQ(relpath_component_fold("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(relpath_component_fold("\xc2\xb5"), "\xce\x9c");
  EXPECT_EQ(relpath_component_fold("\xd0\xb0\xc3\xa9"), "\xd0\x90\xc3\x89");
}

TEST(CloneRules, RelpathFiltersSplitListsAsOneTable) {
  const std::vector<std::string> in = {"ok/a.txt", "a/.Git/x", "../up", "", "new\nline", "GIT~1", "b", "x/C:y"};
  std::vector<RelpathOutcome> refused;
  // This filter refuses git folder names as well as unsafe paths, and reports each refused path in
  // input order, the empty one included.
  EXPECT_EQ(relpath_filter_refusing(in, refused), (std::vector<std::string>{"ok/a.txt", "b"}));
  std::vector<std::string> refused_paths;
  for (const auto& r : refused) {
    EXPECT_EQ(r.reason, std::optional<std::string>("unsafeRelpath")) << r.relpath;
    EXPECT_FALSE(r.skipped);
    refused_paths.push_back(r.relpath);
  }
  EXPECT_EQ(refused_paths, (std::vector<std::string>{"a/.Git/x", "../up", "", "new\nline", "GIT~1", "x/C:y"}));

  // A line feed is a control byte: counted unsafe, never as a line break.
  uint64_t unsafe = 0, breaks = 0;
  // This one lets a/.Git/x and GIT~1 through, unlike the filter above. The four counted as unsafe
  // are ../up, the empty path, the one with a line feed and x/C:y; with the four kept they make up
  // the eight inputs.
  EXPECT_EQ(relpath_filter_counting(in, unsafe, breaks), (std::vector<std::string>{"ok/a.txt", "a/.Git/x", "GIT~1", "b"}));
  EXPECT_EQ(unsafe, 4u);
  EXPECT_EQ(breaks, 0u);
  unsafe = breaks = 0;
  EXPECT_TRUE(relpath_filter_counting({}, unsafe, breaks).empty());
  EXPECT_EQ(unsafe + breaks, 0u);

  // b goes because the second list has it, c/../d because it is unsafe, and z has no effect.
  EXPECT_EQ(relpath_set_difference({"a", "b", "c/../d", "e"}, {"b", "z"}), (std::vector<std::string>{"a", "e"}));

  const std::vector<std::pair<std::string, std::string>> pairs = {{"A", "1"}, {"b", "2"}, {"a", "3"}, {"b", "4"}};
  EXPECT_TRUE(named_entry_select(pairs, {}).empty());
  // The result keeps the order of the pairs and not that of the names asked for. Both entries
  // called b are kept, and A is left out because names are compared with their case.
  EXPECT_EQ(named_entry_select(pairs, {"b", "a"}),
            (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "3"}, {"b", "4"}}));
}

TEST(CloneRules, SiblingCandidatesStayInThisPcsProjectsFolder) {
  TempDir t("clone-sib");
  HomeGuard home(t.path() / "home");
  const auto root = t.path() / "home/.quorrin/projects/web-7f";
  const std::vector<stdfs::path> cands = {root / "a-1", root / "b-2/", t.path() / "elsewhere/c", root / "c-3"};
  // The clone itself is left out although the list spells it with a trailing slash. The paths that
  // stay keep their own spelling, as b-2/ in the next check shows.
  EXPECT_EQ(sibling_candidate_filter(cands, root / "b-2"), (std::vector<stdfs::path>{root / "a-1", root / "c-3"}));
  EXPECT_EQ(sibling_candidate_filter(cands, std::nullopt),
            (std::vector<stdfs::path>{root / "a-1", root / "b-2/", root / "c-3"}));
  ::unsetenv("HOME");
  EXPECT_EQ(sibling_candidate_filter(cands, std::nullopt), cands) << "an unknown home keeps every candidate";
}

TEST(CloneRules, CandidatePathRulesAndPatterns) {
  // A pattern with a trailing slash covers the folder's name and what lies below it, but not
  // secretsx. A star at the start or end is tried on the last component, so tmp-* drops a/tmp-1
  // and keeps a/tmp-1/x; a star in the middle is a plain character. A pattern with a slash inside
  // must equal the whole path, and empty ones match nothing.
  struct Case {
    std::string rel;
    std::vector<std::string> patterns;
    bool keep;
  } cases[] = {
      {"", {}, false},
      {"web/dist/app.js", {}, false},
      {"a\\node_modules\\x", {}, false},
      // Build output by its name at any depth, a file's name too.
      {"deep/x/out", {}, false},
      {"out/notes.md", {}, false},
      {"src/outside/notes.md", {}, true},
      {"a/.claude-plugin/types/x.d.ts", {}, false},
      {"a/.claude-plugin/x.json", {}, true},
      {"a/types/.claude-plugin", {}, true},
      {"docs/Thumbs.db", {}, false},
      {".DS_Store", {}, false},
      {"Desktop.ini", {}, true},
      {".env", {}, true},
      {"secrets/key.pem", {"secrets/"}, false},
      {"secrets", {"secrets/"}, false},
      {"secretsx/k", {"secrets/"}, true},
      {"a/b.local", {"*.local"}, false},
      {"a/tmp-1/x", {"tmp-*"}, true},
      {"a/tmp-1", {"tmp-*"}, false},
      {"a/b*c", {"b*c"}, false},
      {"a/bxc", {"b*c"}, true},
      {"a/b/c", {"a/b/c"}, false},
      {"a/b/c/d", {"a/b/c"}, true},
      {"x/cache\\y", {"cache"}, false},
      {"any", {"", "/"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_path_keep(c.rel, c.patterns), c.keep) << c.rel;
}

TEST(CloneCreate, CandidatePathsOfARealClone) {
  TempDir t("clone-cands");
  const auto r = t.path() / "c";
  repo_init(r);
  put(r / ".gitignore", "node_modules/\nweb/dist/\n.venv/\nvendor/\ntools/\n*.secret\n.DS_Store\nout\n");
  ASSERT_EQ(sh("git -C " + q(r) + " add -A && git -C " + q(r) + kId + "commit -q -m ign"), 0);
  put(r / "node_modules/x/i.js", "x");
  put(r / "web/dist/app.js", "x");
  put(r / ".venv/bin/py", "x");
  put(r / "vendor/lib/a.txt", "x");
  put(r / "vendor/lib/build/skip.o", "x");
  // A repository inside an ignored folder: the listing names it as one entry with a trailing slash
  // and does not go into its files.
  repo_init(r / "tools/sub");
  put(r / "k.secret", "x");
  put(r / ".DS_Store", "x");
  put(r / "deep/out", "x");
  put(r / "new.txt", "x");
  put(r / "local/keep.me", "x");
  // "out" is build output like the other names: an ignored folder of that
  // name, at the top of the listing or inside an ignored folder, and an
  // ignored file of that name are no candidates.
  put(r / "vendor/out/skipped.txt", "x");
  put(r / "src/out/skipped.md", "x");
  // Ignored and untracked files appear together, sorted. The ignored vendor folder is opened up
  // and its files judged one by one: vendor/lib/a.txt stays, while vendor/lib/build/skip.o falls
  // to the build folder's name.
  EXPECT_EQ(clone_candidate_paths(r),
            (std::vector<std::string>{"k.secret", "local/keep.me", "new.txt", "tools/sub/", "vendor/lib/a.txt"}));
  EXPECT_EQ(clone_candidate_paths(r, {"*.secret", "local/"}),
            (std::vector<std::string>{"new.txt", "tools/sub/", "vendor/lib/a.txt"}));
  EXPECT_TRUE(clone_candidate_paths(t.path()).empty()) << "no .git, no candidates";

  // An ignored folder that cannot be read leaves the listing incomplete.
  put(r / "vendor/locked/f", "x");
  stdfs::permissions(r / "vendor/locked", stdfs::perms::none);
  bool incomplete = false;
  auto listed = ignored_paths_collect(r, &incomplete);
  // Given back before the first ASSERT, which could otherwise leave a folder behind that the
  // temporary folder's removal cannot enter.
  stdfs::permissions(r / "vendor/locked", stdfs::perms::owner_all);
  ASSERT_TRUE(listed);
  // Root can read a folder without permissions, so the listing is then complete and there is
  // nothing to check.
  if (::geteuid() != 0) {
    EXPECT_TRUE(incomplete);
  }
}

TEST(CloneCreate, NestedRepositoriesGetTheirOwnWorkTree) {
  TempDir t("clone-nested");
  HomeGuard home(t.path() / "home");
  const auto project = t.path() / "proj", clone = t.path() / "clones/c";
  repo_init(project);
  put(project / ".gitignore", "libs/\n");
  ASSERT_EQ(sh("git -C " + q(project) + " add -A && git -C " + q(project) + kId + "commit -q -m ign"), 0);
  // Nested repositories whose copied config names a work tree in the project.
  for (const char* rel : {"libs/a/b", "libs/a/b2/c/d"}) {
    repo_init(project / rel);
    ASSERT_EQ(sh("git -C " + q(project / rel) + " config core.worktree " + q(project / rel)), 0);
  }
  repo_init(project / "libs/in");
  // git reads a relative core.worktree from the git folder, so .. means libs/in itself. In the
  // copy it leads to the copy, and the setting may stay.
  ASSERT_EQ(sh("git -C " + q(project / "libs/in") + " config core.worktree .."), 0);
  LogCapture logs;
  ASSERT_TRUE(clone_create(project, clone, CloneResetMode::NoFetchNoNested));
  // git prints nothing for a setting that does not exist, so the empty answer means that it was
  // removed.
  EXPECT_EQ(git(clone / "libs/a/b", "config core.worktree"), "") << "the copy's setting pointed into the project";
  EXPECT_EQ(git_path_outside(clone / "libs/a/b"), std::nullopt);
  EXPECT_EQ(git(clone / "libs/in", "config core.worktree"), "..") << "a setting inside the clone stays";
  EXPECT_NE(git(clone / "libs/a/b2/c/d", "config core.worktree"), "") << "depth 4 lies past the walk";
  EXPECT_TRUE(logs.has("shape=nested-core-worktree repo=libs/a/b"));
  EXPECT_EQ(git(project / "libs/a/b", "config core.worktree"), (project / "libs/a/b").string()) << "project untouched";
}

TEST(CloneRules, CpRunPassesFlagsAndReportsFailures) {
  TempDir t("clone-cp");
  put(t.path() / "src/x", "x", stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::owner_exec);
  stdfs::create_symlink("x", t.path() / "src/l");
  ASSERT_TRUE(clone_cp_run({"-R", "-P"}, t.path() / "src", t.path() / "dst"));
  EXPECT_TRUE(stdfs::is_symlink(t.path() / "dst/l"));
  EXPECT_EQ(slurp(t.path() / "dst/x"), "x");
  // What cp says goes to the app's standard error, its log; the failure
  // names the copy.
  const auto said = t.path() / "stderr";
  // Descriptor 2 is moved aside because cp inherits it and writes there directly, past the C++
  // streams. The file is opened with O_CLOEXEC, but the duplicate that dup2 makes does not carry
  // that flag, so cp does get it. The old descriptor is back before the first check can print.
  const int saved = ::dup(2);
  const int to = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(to, 0);
  ::dup2(to, 2);
  auto missing = clone_cp_run({"-R"}, t.path() / "nope", t.path() / "dst2");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cp failed to clone " + (t.path() / "nope").string() + " -> " + (t.path() / "dst2").string());
  EXPECT_NE(slurp(said).find("nope"), std::string::npos) << slurp(said);
  EXPECT_FALSE(stdfs::exists(t.path() / "dst2"));
  // A source that reads as a flag is still a path.
  put(t.path() / "-n", "dash");
  ASSERT_TRUE(clone_cp_run({"-R", "--"}, t.path() / "-n", t.path() / "dash-copy"));
  EXPECT_EQ(slurp(t.path() / "dash-copy"), "dash");
}

TEST(Seed, IgnoredListFromTheProjectWalkAndSiblingsGit) {
  TempDir t("clone-defer");
  const auto project = t.path() / "proj", s1 = t.path() / "s1", s2 = t.path() / "s2";
  // The walk of the project must stop at the first node_modules on a path, so the inner one below
  // packages/web is not listed. It must also stay out of target and .next, and must not follow
  // via-link.
  stdfs::create_directories(project / "node_modules/a");
  stdfs::create_directories(project / "packages/web/node_modules/inner/node_modules");
  stdfs::create_directories(project / "target/x/node_modules");
  stdfs::create_directories(project / ".next/node_modules");
  stdfs::create_directories(t.path() / "linked/node_modules");
  stdfs::create_symlink(t.path() / "linked", project / "via-link");
  for (const auto& s : {s1, s2}) {
    repo_init(s);
    put(s / ".gitignore", "node_modules/\ndist/\ntarget/\n");
    // Tracked files beside the ignored folders, as in a real clone (git
    // reports a folder holding only ignored files as a whole).
    for (const char* f : {"app/x", "lib/x", "\"quoted/x"}) put(s / f, "x");
    ASSERT_EQ(sh("git -C " + q(s) + " add -A && git -C " + q(s) + kId + "commit -q -m t"), 0);
    stdfs::create_directories(s / "dist");
    put(s / "dist/x", "x");
  }
  // Git lists an ignored folder only when it holds a file.
  for (const auto& f : {s1 / "node_modules/a/f", s1 / "app/node_modules/b/f", s1 / "target/x/node_modules/c/f",
                        s2 / "app/node_modules/b/f", s2 / "lib/node_modules/z/f", s2 / "\"quoted/node_modules/q/f"})
    put(f, "x");
  LogCapture logs;
  // The missing folder between the two siblings must not end the collection; s2 is still read
  // after it.
  auto got = seed_ignored_list(project, {s1, t.path() / "missing", s2});
  std::vector<std::pair<std::string, stdfs::path>> pairs;
  for (const auto& d : got) pairs.emplace_back(d.relpath, d.source);
  std::sort(pairs.begin(), pairs.begin() + 2);  // the walk's order is the listing's
  // The project comes first, then the siblings in their order, and a path already listed is not
  // listed again. So node_modules stays with the project, app/node_modules comes from s1 although
  // s2 has it too, and s2 adds just lib/node_modules. The one with a quote in its name is skipped
  // with a warning.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, stdfs::path>>{{"node_modules", project},
                                                                      {"packages/web/node_modules", project},
                                                                      {"app/node_modules", s1},
                                                                      {"lib/node_modules", s2}}));
  EXPECT_TRUE(logs.has("WARN base seed: skipping quoted ignored path in " + s2.string()));
}

TEST(CloneCreate, ContainmentNamesWhatEscapesAndClearingCountsRemovals) {
  TempDir t("clone-contain");
  const auto project = t.path() / "proj";
  repo_init(project);
  ASSERT_EQ(sh("git -C " + q(project) + " worktree add -q " + q(t.path() / "wt") + " -b wt 2>/dev/null"), 0);
  // A copy whose .git points at the project's repository.
  const auto pointer = t.path() / "sub/pointer";
  stdfs::create_directories(pointer);
  put(pointer / ".git", "gitdir: " + (project / ".git").string() + "\n");
  // A copy of a linked worktree: its own git dir, the project's objects.
  const auto shared = t.path() / ".building-shared-clone-77-0";
  // The log takes the agent's name out of this folder's name: .building-shared-clone-77-0 is
  // reported as shared-clone, without the staging prefix and the two numbers.
  stdfs::create_directories(shared);
  ASSERT_EQ(sh("cp -R " + q(project / ".git/worktrees/wt") + " " + q(shared / "gitdir")), 0);
  put(shared / "gitdir/commondir", (project / ".git").string() + "\n");
  put(shared / ".git", "gitdir: gitdir\n");
  // No word means that everything lies inside the root. For shared the git folder is inside but
  // its commondir leads to the project, so the second word comes up. A repository that does not
  // exist counts as gitdir, so what cannot be resolved is refused.
  struct Case {
    stdfs::path repo, root;
    std::optional<std::string> word;
  } cases[] = {
      {project, project, std::nullopt},
      {pointer, pointer, "gitdir"},
      {shared, shared, "commondir"},
      {t.path() / "wt", t.path() / "wt", "gitdir"},
      {t.path() / "not-there", t.path(), "gitdir"},
  };
  for (const auto& c : cases) EXPECT_EQ(git_containment_probe(c.repo, c.root), c.word) << c.repo;
  // The same folder through a link is still inside.
  stdfs::create_symlink(project, t.path() / "via");
  EXPECT_EQ(git_containment_probe(t.path() / "via", project), std::nullopt);

  LogCapture logs;
  EXPECT_EQ(clone_git_containment_check(shared, shared), std::unexpected(std::string("cloneGitNotContained")));
  EXPECT_TRUE(logs.has("WARN clone.git_containment_refused agent=shared-clone which=commondir"));
  // With the parent folder as the root, the log names the agent by the root and the repository by
  // its path below it.
  EXPECT_EQ(clone_git_containment_check(pointer, t.path() / "sub"), std::unexpected(std::string("cloneGitNotContained")));
  EXPECT_TRUE(logs.has("agent=sub which=gitdir repo=pointer"));
  EXPECT_TRUE(clone_git_containment_check(project, project));

  put(project / "stray1", "x");
  put(project / "stray-dir/f", "x");
  put(project / ".gitignore", "kept.env\n");
  ASSERT_EQ(sh("git -C " + q(project) + " add .gitignore && git -C " + q(project) + kId + "commit -q -m ign"), 0);
  put(project / "kept.env", "x");
  clone_clear_untracked(project);
  // The two removals are stray1 and stray-dir. The .gitignore was committed above, so it is not
  // among them.
  EXPECT_TRUE(logs.has("clone_untracked_cleared clone=" + project.string() + " removed=2"));
  EXPECT_TRUE(stdfs::exists(project / "kept.env")) << "ignored files stay";
  EXPECT_FALSE(stdfs::exists(project / "stray1"));
  auto before = logs.matching("clone_untracked_cleared").size();
  clone_clear_untracked(project);
  EXPECT_EQ(logs.matching("clone_untracked_cleared").size(), before) << "nothing removed, nothing logged";
  const auto broken = t.path() / "broken";
  // The pointer leads to a folder that does not exist, so git clean fails; this is logged once and
  // does not throw.
  put(broken / ".git", "gitdir: " + (t.path() / "nowhere").string() + "\n");
  clone_clear_untracked(broken);
  EXPECT_EQ(logs.matching("`git clean -fd` failed").size(), 1u);
}

}  // namespace
}  // namespace quorrin::clone
