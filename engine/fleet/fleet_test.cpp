/*
 * Checks the process layer from the bottom up: readers of ps and meminfo text, the walk over a
 * process table, spawning, the bounded probe and its coroutine forms. The text tests compare
 * hand-made listings with exact results, while the live ones start real children and look them up
 * through the same functions. Marked and SleepTree hold such children and end them in their
 * destructors. Some tests change PATH, the environment or the descriptor limit of the whole
 * process, so tests must not run side by side in one process.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/fleet/probe.h"
#include "engine/fleet/probe_async.h"
#include "engine/fleet/proctree.h"
#include "engine/fleet/spawn.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;

using test_support::LogCapture;
using test_support::TempDir;

// A number may carry a plus sign and must end at white space or at the end of the text, so 12a is
// refused whole. Leading blanks are not skipped, so a caller has to trim first.
TEST(ProcTreeText, NextU32) {
  struct Case {
    std::string_view in;
    std::optional<uint32_t> want;
    std::string_view rest;
  } cases[] = {
      {"123 1", 123, "1"},
      {"+42\t\t7", 42, "7"},
      {"4294967295 x", 4294967295u, "x"},
      {"4294967296 x", std::nullopt, "4294967296 x"},
      {"+ 1", std::nullopt, "+ 1"},
      {"- 1", std::nullopt, "- 1"},
      {"-1 1", std::nullopt, "-1 1"},
      {"12a 1", std::nullopt, "12a 1"},
      {"", std::nullopt, ""},
      {" 12", std::nullopt, " 12"},
      {"12\xC2\xA0" "9", 12, "9"},  // no-break space is white space
      {"12\xE3\x80\x80", 12, ""},
  };
  for (const auto& c : cases) {
    // The cursor moves past the number and the white space after it on success; on failure it
    // stays where it was.
    std::string_view cur = c.in;
    EXPECT_EQ(proctree_next_u32(cur), c.want) << c.in;
    EXPECT_EQ(cur, c.rest) << c.in;
  }
}

std::vector<uint32_t> pids_of(const std::vector<ProcRow>& rows) {
  std::vector<uint32_t> out;
  for (const auto& r : rows) out.push_back(r.pid);
  return out;
}

// The one walk over hand-made tables: what it collects, what it never
// expands, and where it stops.
TEST(ProcTreeWalk, DescendantsByGenerationSortedByPid) {
  // The columns are pid, ppid, pgid and start time. 101 and 103 are children of 100, and 102 is a
  // child of 101: by generation that is 101, 103, 102, and the sort makes it 101, 102, 103. 200
  // and 300 name each other as parent.
  const std::vector<ProcRow> table{{103, 100, 100, "a"}, {102, 101, 100, "a"}, {101, 100, 100, "a"},
                                   {5, 1, 5, "a"},       {200, 300, 200, "a"}, {300, 200, 200, "a"}};
  struct Case {
    const char* name;
    std::vector<uint32_t> roots;
    std::vector<uint32_t> want;
  } cases[] = {
      {"a tree, in pid order", {100}, {101, 102, 103}},
      {"pid 1 is never expanded", {1}, {}},
      {"a root below another root is not returned", {100, 101}, {102, 103}},
      {"a cycle ends the walk", {200}, {300}},
      {"no roots", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pids_of(proc_descendants(c.roots, table)), c.want) << c.name;
  // Rows naming pid 0 or 1 as children are never collected.
  EXPECT_TRUE(proc_descendants({7}, {{0, 7, 0, "a"}, {1, 7, 1, "a"}}).empty());
}

TEST(ProcTreeWalk, AChainOf65LevelsGivesTheFirst64) {
  std::vector<ProcRow> table;
  // Pids run from 1001 to 1065, each the child of the one before, so the row beyond the limit of
  // 64 levels is 1065.
  for (uint32_t level = 1; level <= 65; ++level) table.push_back({1000 + level, 1000 + level - 1, 1000, "s"});
  auto rows = proc_descendants({1000}, table);
  ASSERT_EQ(rows.size(), 64u);
  EXPECT_EQ(rows.front().pid, 1001u);
  EXPECT_EQ(rows.back().pid, 1064u);
}

TEST(ProcTreeWalk, MergeKeepsAReusedPidAsAnotherProcess) {
  std::vector<ProcRow> target{{7, 1, 7, "A"}};
  // Two rows are the same process only if pid and start time agree: the second {7, "A"} is
  // dropped, while {7, "B"} is another owner of the number and stays. The result is in pid order.
  proc_rows_merge(target, {{7, 1, 7, "A"}, {7, 1, 7, "B"}, {3, 1, 3, "A"}});
  EXPECT_EQ(pids_of(target), (std::vector<uint32_t>{3, 7, 7}));
  EXPECT_EQ(target[1].lstart, "A");
  EXPECT_EQ(target[2].lstart, "B");
  // The rows appended in this call count too.
  std::vector<ProcRow> empty;
  proc_rows_merge(empty, {{9, 1, 9, "A"}, {9, 1, 9, "A"}});
  EXPECT_EQ(empty.size(), 1u);
}

TEST(ProcTreeText, RowsAndZombies) {
  // "1 2 3" lacks a start time and 4294967296 is one above the uint32_t range, so neither line
  // gives a row.
  auto rows = proctree_parse_rows(
      "  123     1   123 Mon Jan  6 10:00:00 2025\n"
      "1 2 3\n"
      "+42 1 42 Tue Feb  4 09:08:07 2025\n"
      "4294967296 1 1 Wed Mar  5 01:02:03 2025\n"
      "\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ProcRow{123, 1, 123, "Mon Jan  6 10:00:00 2025"}));
  EXPECT_EQ(rows[1].pid, 42u);
  // Parent and group are left out of the identity: a process keeps its start time but gets a new
  // parent when its old one ends.
  EXPECT_TRUE(rows[0].same_process(ProcRow{123, 9, 9, "Mon Jan  6 10:00:00 2025"}));
  EXPECT_FALSE(rows[0].same_process(ProcRow{123, 1, 123, "Mon Jan  6 10:00:01 2025"}));

  // Flags may follow the state letter, so Z+ and Zs are zombies too; a line without a state is
  // passed over.
  EXPECT_EQ(proctree_parse_zombies("  10 S\n  11 Z+\n x Z\n  12\n  13 Zs\n"), (std::vector<uint32_t>{11, 13}));
}

TEST(ProcTreeText, MemFreePct) {
  struct Case {
    std::string_view meminfo;
    std::optional<uint32_t> want;
  } cases[] = {
      {"MemTotal:  1000 kB\nMemFree: 1 kB\nMemAvailable:   250 kB\n", 25},
      {"MemTotal: 0 kB\nMemAvailable: 5 kB\n", std::nullopt},
      {"MemTotal: 100 kB\nMemAvailable: 500 kB\n", 100},
      {"MemTotal: 100 kB\n", std::nullopt},
      {"MemTotal: junk\nMemTotal: 300 kB\nMemAvailable: +100 kB\n", 33},
      {"MemTotal: 1 kB\nMemAvailable: 18446744073709551615 kB\n", 100},
  };
  // The result is available memory as a share of the total, rounded down and held at 100: 100 of
  // 300 gives 33, 500 of 100 gives 100. A total of zero gives none instead of a division, and the
  // largest 64-bit figure must not overflow on its way to a percentage.
  for (const auto& c : cases) EXPECT_EQ(limits_mem_free_pct_of(c.meminfo), c.want) << c.meminfo;
  auto live = limits_mem_free_pct();
  ASSERT_TRUE(live);
  EXPECT_LE(*live, 100u);
}

// A harness the app launched hands the hook settings over as the value of
// "--settings"; a line that merely names the marker is none, nor is the
// engine's own folder.
TEST(ProbeText, HarnessCountAndRss) {
  // In case 9 the marker stands behind a further option, after the value of --settings has ended,
  // and case 4 names the engine's folder; neither counts.
  struct Case {
    std::string_view line;
    uint64_t want;
  } cases[] = {
      {" 1 claude --settings /home/u/.quorrin/support/quorrin-hooks-settings.json --append-system-prompt x\r", 1},
      {" 2 claude --settings /tmp/h m/.quorrin/support/quorrin-hooks-settings.json", 1},  // a blank in the value
      {" 3 claude --resume s --settings=/x/quorrin-hooks-settings-a.json -p", 1},
      {" 4 /home/u/quorrin-engine/claude --settings /home/u/quorrin-hooks-settings", 0},
      {" 5 bash", 0},
      {" 6 node quorrin-hooks-settings", 0},
      {" 7 sh -c sleep 600; : quorrin-hooks-settings", 0},
      {" 8 sh -c sleep 600; : /x/.quorrin/support/quorrin-hooks-settings.json", 0},
      {" 9 claude --settings /x/other.json --append-system-prompt quorrin-hooks-settings", 0},
      {"10 claude --settingsfile /x/quorrin-hooks-settings.json", 0},
      {"11 claude x--settings /x/quorrin-hooks-settings.json", 0},
      {"12 claude quorrin-hooks-settings --settings", 0},
  };
  std::string listing;
  uint64_t total = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(machine_harness_count(c.line), c.want) << c.line;
    listing += std::string(c.line) + "\n";
    total += c.want;
  }
  // The joined listing must give the same 3 as the lines one by one, so a value may not reach past
  // the end of its line.
  EXPECT_EQ(machine_harness_count(listing), total);
  EXPECT_EQ(machine_harness_count(""), 0u);

  // No pids gives no arguments at all, so that ps is not run without a selection.
  EXPECT_EQ(usage_rss_args({}), std::nullopt);
  EXPECT_EQ(usage_rss_args({7, 9}), (std::vector<std::string>{"-o", "pid=,rss=", "-p", "7", "-p", "9"}));
  // The rows "9 x", "8" and the pid past uint32_t drop out. For a repeated pid the later row
  // stands, so 7 ends with 2048 and not 1024.
  EXPECT_EQ(usage_rss_parse("  7  1024\n 9 x\n 8\n+9 +5\n 4294967296 1\n 7 2048\n"),
            (std::map<uint32_t, uint64_t>{{7, 2048}, {9, 5}}));
}

// A process of this test, in a group of its own so that its sleep ends with
// it; with `uid` it runs as that user. Started once its own command line
// stands (the start's fork, and setpriv before it changed user, show
// another).
class Marked {
 public:
  Marked(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    ProcCommand cmd;
    cmd.program = "sh";
    cmd.args = {"-c", "sleep 600; :"};
    // The extra arguments follow the script, so the shell takes them as $0 and onward: they show
    // in its command line and change nothing in what it runs.
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    if (uid) {
      // setpriv wants its own options first and then the program, so these go in front of -c, and
      // "sh" moves from program to argument.
      cmd.args.insert(cmd.args.begin(), {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                                         "--clear-groups", "sh"});
      cmd.program = "setpriv";
    }
    // The new session makes the child leader of a group numbered like its pid, which the
    // destructor needs to reach the sleep as well.
    cmd.new_session = true;
    auto h = proc_spawn_locked(cmd);
    // A fatal ASSERT cannot be used in a constructor, so a failed start is only recorded; h_ then
    // stays empty and pid stays 0.
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    if (!h) return;
    h_ = std::move(*h);
    pid = static_cast<uint32_t>(h_->pid());
    // /proc ends each argument with a NUL byte, so this prefix fits only once sh itself runs;
    // under setpriv the line would begin with setpriv.
    const std::string want = "sh\0-c\0"s;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      auto line = fs::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (line && line->starts_with(want)) return;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "pid " << pid << " never ran sh";
  }
  ~Marked() {
    // Without a handle pid is 0, and a signal sent to 0 would strike the test's own process group.
    if (!h_) return;
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    (void)h_->wait();
  }
  // A copy would kill and wait for the same child a second time.
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;
  uint32_t pid = 0;

 private:
  std::optional<ProcHandle> h_;
};

// The count's listing holds this user's processes only, and of them counts
// the one that hands the marker over as its settings: another user's
// process, however harness-like, is not listed at all, and this user's
// processes that only name the word are listed and not counted.
TEST(ProbeAsync, TheMachineCountTakesThisUsersMarkedHarnessesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's processes need root to start";
  const std::string settings = "/x/.quorrin/support/quorrin-hooks-settings.json";
  const passwd* other = ::getpwnam("nobody");
  if (!other || other->pw_uid == ::geteuid()) GTEST_SKIP() << "no other user to start processes as";
  const uid_t nobody = other->pw_uid;
  Marked other_harness({"--settings", settings}, nobody);
  Marked other_word({"quorrin-hooks-settings"}, nobody);
  Marked own_harness({"--settings", settings});
  Marked own_word({"quorrin-hooks-settings"});
  Marked own_path({settings});

  auto listing = probe_run(machine_harness_listing());
  ASSERT_TRUE(listing);
  std::map<uint32_t, std::string> lines;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    // The last line may lack its line feed: find then gives npos, substr takes the rest, and
    // removing the whole remainder ends the loop.
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // ps pads pids on the left and proctree_next_u32 does not skip leading blanks, so the line is
    // trimmed before it is read.
    std::string_view cur = trim_unicode_space(line);
    if (auto pid = proctree_next_u32(cur)) lines[*pid] = std::string(line);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  EXPECT_FALSE(lines.count(other_harness.pid)) << lines[other_harness.pid];
  EXPECT_FALSE(lines.count(other_word.pid));
  ASSERT_TRUE(lines.count(own_harness.pid) && lines.count(own_word.pid) && lines.count(own_path.pid)) << *listing;
  EXPECT_EQ(machine_harness_count(lines[own_harness.pid]), 1u);
  EXPECT_EQ(machine_harness_count(lines[own_word.pid]), 0u);
  EXPECT_EQ(machine_harness_count(lines[own_path.pid]), 0u);

  // The spawn's road: ps on the pool, the same count.
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, machine_harness_probe(pool, {}), boost::asio::use_future);
  io.run();
  auto count = f.get();
  ASSERT_TRUE(count);
  // Other harnesses of this user may be running on the machine, so 1 is only a lower bound.
  EXPECT_GE(*count, 1u);
}

TEST(Text, AsciiCutAndTrim) {
  EXPECT_TRUE(ascii_only(std::string(100, 'a')));
  EXPECT_FALSE(ascii_only(std::string(70, 'a') + "\xC3\xA9"));
  EXPECT_FALSE(ascii_only("\x80"));
  // The limit counts bytes. The second character takes two, so a cut at 2 would split it and falls
  // back to "a", while 3 bytes hold it whole.
  EXPECT_EQ(utf8_cut("a\xC3\xA9", 2), "a");
  EXPECT_EQ(utf8_cut("a\xC3\xA9", 3), "a\xC3\xA9");
  EXPECT_EQ(trim_unicode_space(" \t\xE2\x80\x83x y\xC2\x85\n"), "x y");
}

TEST(Spawn, ProgramCandidates) {
  EXPECT_EQ(program_candidates("./x", std::string("/a")), (std::vector<std::string>{"./x"}));
  // An empty PATH entry stands for the current folder and gives the bare name; a slash at the end
  // of an entry is not doubled.
  EXPECT_EQ(program_candidates("x", std::string("/a::/b/")), (std::vector<std::string>{"/a/x", "x", "/b/x"}));
  EXPECT_EQ(program_candidates("x", std::string("")), (std::vector<std::string>{"x"}));
}

std::string read_all(Fd fd) {
  std::string out;
  char buf[4096];
  while (true) {
    // End of file comes only when every writer has closed its end, so a process left holding the
    // pipe would keep this waiting. A read broken off by a signal (EINTR) is tried again.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Spawn, EnvironmentCwdAndDescriptors) {
  TempDir d;
  ::setenv("QUORRIN_TEST_FLEET_DROP", "secret", 1);
  ::setenv("QUORRIN_TEST_FLEET_KEEP", "kept", 1);
  // A descriptor the engine opened without close-on-exec must not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);
  ProcCommand cmd;
  cmd.program = "sh";
  // ${NAME-unset} prints "unset" only for a variable that does not exist, which tells a removed
  // one from an empty one.
  cmd.args = {"-c", "pwd; echo ${QUORRIN_TEST_FLEET_DROP-unset} $QUORRIN_TEST_FLEET_KEEP $EXTRA; ls /proc/self/fd | wc -l"};
  cmd.cwd = d.path().string();
  // The child's settings win over the inherited "kept", and of two entries with one name the last
  // stands, hence "over" and "two" in the output.
  cmd.env = {{"EXTRA", "one"}, {"EXTRA", "two"}, {"QUORRIN_TEST_FLEET_KEEP", "over"}};
  cmd.env_remove = {"QUORRIN_TEST_FLEET_DROP"};
  cmd.in = Stdio::null;
  cmd.out = Stdio::pipe;
  auto child = proc_spawn_locked(cmd);
  ::close(leak);
  ASSERT_TRUE(child) << child.error().message();
  // The output is read to its end before the wait; the other way round, a child that fills the
  // pipe would block and never exit.
  std::string out = read_all(child->take_stdout());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  // ls sees 0, 1, 2 and the directory it lists: 4 entries.
  EXPECT_EQ(out, d.path().string() + "\nunset over two\n4\n");
  ::unsetenv("QUORRIN_TEST_FLEET_DROP");
  ::unsetenv("QUORRIN_TEST_FLEET_KEEP");
}

// The engine raises its own descriptor limit; its children keep the one it
// was started with.
TEST(Spawn, ChildrenKeepTheStartingDescriptorLimit) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 1024) GTEST_SKIP() << "hard limit below 1024";
  rlimit low = start;
  // With the soft limit at 512 the child's figure can be told from the raised one, which is the
  // hard limit of at least 1024.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  uint64_t now = nofile_limit_raise();
  EXPECT_EQ(now, start.rlim_max == RLIM_INFINITY ? now : start.rlim_max);
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, now);
  ProcCommand cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "ulimit -Sn"};
  cmd.in = Stdio::null;
  cmd.out = Stdio::pipe;
  auto child = proc_spawn_locked(cmd);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(read_all(child->take_stdout()), "512\n");
  ASSERT_TRUE(child->wait());
  ::setrlimit(RLIMIT_NOFILE, &start);
}

TEST(Spawn, FailuresCarryTheSystemError) {
  TempDir d;
  ProcCommand missing;
  missing.program = "quorrin-no-such-program";
  auto r = proc_spawn_locked(missing);
  ASSERT_FALSE(r);
  // A program that cannot be started comes back as the spawn's own error, not as the exit status
  // of a child.
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);

  ProcCommand badcwd;
  badcwd.program = "true";
  badcwd.cwd = (d.path() / "gone").string();
  r = proc_spawn_locked(badcwd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);

  // The file is created without an execute bit, which gives permission_denied below. The block
  // closes the stream, as Linux refuses to execute a file still open for writing.
  auto script = d.path() / "noexec";
  { std::ofstream(script) << "#!/bin/sh\n"; }
  ProcCommand noexec;
  noexec.program = script.string();
  r = proc_spawn_locked(noexec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::permission_denied);

  // The program is looked up in the PATH the child gets, not the engine's.
  ::chmod(script.c_str(), 0755);
  ProcCommand via_path;
  via_path.program = "noexec";
  // Only the child's PATH names this folder, so the start succeeds only if the lookup uses that
  // one.
  via_path.env = {{"PATH", d.path().string()}};
  auto ok = proc_spawn_locked(via_path);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok->wait(), 0);
}

TEST(Probe, OutputOnlyOnCleanSuccess) {
  struct Case {
    std::string script;
    std::optional<size_t> want_len;
  } cases[] = {
      {"head -c 8388608 /dev/zero", 8388608},
      {"head -c 9437184 /dev/zero", std::nullopt},
      {"echo some output; exit 1", std::nullopt},
      {"printf '\\377\\n'", std::nullopt},
      {"printf 'ok\\n'", 3},
  };
  // Exactly 8 MiB (8388608 bytes) still passes and 9 MiB gives none. A failing exit discards
  // output already written, and the byte \377 can never occur in UTF-8, so that output is refused
  // as well.
  for (const auto& c : cases) {
    auto out = probe_run({"sh", {"-c", c.script}, {}});
    EXPECT_EQ(out ? std::optional<size_t>(out->size()) : std::nullopt, c.want_len) << c.script;
  }
}

TEST(Probe, HungProgramIsKilledAtTheTimeOut) {
  LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  auto out = probe_run({"sleep", {"30"}, {}}, ProbeLimits{.timeout = 200ms});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out, std::nullopt);
  EXPECT_LT(took, 5s);
  auto lines = logs.matching("tillerd.probe_timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN tillerd.probe_timeout program=sleep timeout_ms=200"));

  // A program that leaves a grandchild holding its output: the run still ends
  // within its bound instead of waiting for the grandchild.
  t0 = std::chrono::steady_clock::now();
  // sh ends at once, but the sleep in the background keeps the pipe open, so the end of the output
  // never comes. The run goes to its time-out and yields none, although "hi" was written.
  out = probe_run({"sh", {"-c", "sleep 30 & echo hi"}, {}}, ProbeLimits{.timeout = 300ms});
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out, std::nullopt);
  EXPECT_LT(took, 5s);
}

// A small process tree: sh with two sleeping children, in its own group.
struct SleepTree {
  ProcHandle sh;
  SleepTree() {
    ProcCommand cmd;
    cmd.program = "sh";
    // The closing wait keeps the shell alive as parent of both sleeps; if it ended, they would
    // pass to another parent and the tree would fall apart.
    cmd.args = {"-c", "sleep 30 & sleep 30 & echo started; wait"};
    cmd.in = Stdio::null;
    cmd.out = Stdio::pipe;
    sh = std::move(*proc_spawn_locked(cmd));
    // Wait for "started": both sleeps have been forked by then.
    Fd out = sh.take_stdout();
    char buf[16];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    EXPECT_GT(n, 0);
  }
  ~SleepTree() {
    // Killing the sleeps is enough, since the shell's wait then returns and it ends by itself.
    // Were the shell killed first, the sleeps could no longer be found below it.
    for (auto& r : proctree_descendants({static_cast<uint32_t>(sh.pid())})) ::kill(static_cast<pid_t>(r.pid), SIGKILL);
    (void)sh.wait();
  }
};

TEST(ProcTreeLive, TreeOfSleepsAgainstRealPs) {
  SleepTree tree;
  uint32_t sh = static_cast<uint32_t>(tree.sh.pid());
  auto table = proctree_snapshot();
  ASSERT_TRUE(table);
  auto tree_rows = proctree_with_descendants({sh}, *table);
  // The roots are part of this result: the shell and its two sleeps make 3.
  ASSERT_EQ(tree_rows.size(), 3u);
  int sleeps = 0;
  for (auto& r : tree_rows) {
    if (r.pid == sh) {
      EXPECT_EQ(r.ppid, static_cast<uint32_t>(::getpid()));
    } else {
      EXPECT_EQ(r.ppid, sh);
      ++sleeps;
    }
    EXPECT_FALSE(r.lstart.empty());
  }
  EXPECT_EQ(sleeps, 2);

  auto one = proctree_probe_pid(sh);
  ASSERT_TRUE(one);
  auto in_table = std::find_if(table->begin(), table->end(), [&](auto& r) { return r.pid == sh; });
  ASSERT_NE(in_table, table->end());
  // The table and the single probe are separate readings, so the start time must come out the same
  // in both for the identity to hold.
  EXPECT_TRUE(one->same_process(*in_table));
  EXPECT_EQ(one->pgid, in_table->pgid);

  std::vector<uint32_t> pids;
  for (auto& r : tree_rows) pids.push_back(r.pid);
  // All three processes still run, so the wait has to give up after its 100 ms.
  EXPECT_FALSE(proctree_wait_gone({}, pids, 100ms));
  for (auto p : pids)
    if (p != sh) ::kill(static_cast<pid_t>(p), SIGKILL);
  // The shell is the test's own child and is reaped only in SleepTree's destructor, so the second
  // wait covers the sleeps alone.
  pids.erase(std::remove(pids.begin(), pids.end(), sh), pids.end());
  EXPECT_TRUE(proctree_wait_gone({}, pids, 5s));
}

TEST(ProcTreeLive, LiveTableDropsZombiesAndUnknownPids) {
  ProcCommand cmd;
  cmd.program = "true";
  auto z = proc_spawn_locked(cmd);
  ASSERT_TRUE(z);
  uint32_t zpid = static_cast<uint32_t>(z->pid());
  // Not reaped yet: a zombie once it has exited.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it is still in the process table
  // as a zombie for both listings.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zpid), &info, WEXITED | WNOWAIT), 0);
  auto all = proctree_snapshot();
  auto live = proctree_table_live();
  ASSERT_TRUE(all && live);
  auto has = [&](const std::vector<ProcRow>& t) {
    return std::any_of(t.begin(), t.end(), [&](auto& r) { return r.pid == zpid; });
  };
  EXPECT_TRUE(has(*all));
  EXPECT_FALSE(has(*live));
  (void)z->wait();

  EXPECT_EQ(proctree_probe_pid(zpid), std::nullopt);
  // With nothing to wait for the answer is true, even with no time at all.
  EXPECT_TRUE(proctree_wait_gone({}, {}, 0ns));
  EXPECT_TRUE(proctree_wait_gone({zpid}, {zpid}, 1s));
  // pid 1 never goes: the wait gives up at its deadline.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(proctree_wait_gone({}, {1}, 120ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
}

TEST(ProbeAsync, UsageSampleAndHarnessCount) {
  boost::asio::thread_pool pool(2);
  boost::asio::io_context io;
  UsageSampleState state;
  Marked harness({"--settings", "/h/.quorrin/support/quorrin-hooks-settings.json"});
  uint32_t me = static_cast<uint32_t>(::getpid());

  state.running = true;
  // 99999999 lies above the largest pid Linux gives out (4194304), so no process can have it. Its
  // entry still counts among the children but gets no memory figure.
  auto f = boost::asio::co_spawn(io, usage_sample_task(pool, state, {}, {{me, "a1"}, {99999999u, "gone"}}),
                                 boost::asio::use_future);
  io.run();
  f.get();
  auto s = state.latest();
  ASSERT_TRUE(s);
  EXPECT_FALSE(state.running);
  // One run reads the memory and one the harness count.
  EXPECT_EQ(state.probe_runs, 2u);
  ASSERT_TRUE(s->rss_by_pid.count(me));
  EXPECT_GT(s->rss_by_pid.at(me), 0u);
  EXPECT_FALSE(s->rss_by_pid.count(99999999u));
  ASSERT_TRUE(s->machine_harness_count);
  EXPECT_GE(*s->machine_harness_count, 1u);
  EXPECT_EQ(s->children.size(), 2u);

  // With the substitutes nothing runs; no entries means no RSS probe.
  FleetOverrides fixed;
  // The substitute is itself an empty value: the count comes out as none without a run, so
  // probe_runs stays at 2.
  fixed.machine_harness_count = std::optional<uint64_t>();
  // run() leaves the context stopped once it is out of work. Without the restart the next run()
  // would return at once and f2.get() would wait for ever.
  io.restart();
  auto f2 = boost::asio::co_spawn(io, usage_sample_task(pool, state, fixed, {}), boost::asio::use_future);
  io.run();
  f2.get();
  s = state.latest();
  EXPECT_EQ(state.probe_runs, 2u);
  EXPECT_TRUE(s->rss_by_pid.empty());
  EXPECT_EQ(s->machine_harness_count, std::nullopt);
}

// Both readings are ps runs: with ps missing, failing or hung (killed at the
// time-out, which is logged) the count is none and the sample holds no
// memory figure, while the children it was asked for run on.
TEST(ProbeAsync, NoCountAndNoMemoryWhenPsYieldsNone) {
  struct Case {
    std::optional<std::string> script;  // the stand-in ps; none: no ps at all
    bool timeout;
  } cases[] = {{std::nullopt, false}, {"echo \" $$ 100\"; exit 1", false}, {"exec /bin/sleep 30", true}};
  const char* old = std::getenv("PATH");
  // The text is copied because the pointer from getenv may no longer hold after setenv.
  const std::string old_path = old ? old : "";
  const uint32_t me = static_cast<uint32_t>(::getpid());
  for (const auto& c : cases) {
    TempDir bin{"quorrin-ps"};
    if (c.script) {
      std::ofstream(bin.path() / "ps") << "#!/bin/sh\n" << *c.script << "\n";
      ::chmod((bin.path() / "ps").c_str(), 0755);
    }
    ::setenv("PATH", (bin.path().string() + ":/no/such/folder").c_str(), 1);
    LogCapture logs;
    boost::asio::thread_pool pool(2);
    boost::asio::io_context io;
    const ProbeLimits limits{.timeout = 300ms};
    auto count = boost::asio::co_spawn(io, machine_harness_probe(pool, {}, limits), boost::asio::use_future);
    UsageSampleState state;
    state.running = true;
    auto sample =
        boost::asio::co_spawn(io, usage_sample_task(pool, state, {}, {{me, "a1"}}, limits), boost::asio::use_future);
    io.run();
    EXPECT_EQ(count.get(), std::nullopt) << c.script.value_or("no ps");
    sample.get();
    auto s = state.latest();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->rss_by_pid.empty()) << c.script.value_or("no ps");
    EXPECT_EQ(s->machine_harness_count, std::nullopt);
    // Runs are counted even when they fail or find no ps.
    EXPECT_EQ(state.probe_runs, 2u);
    // A hung ps is logged once for the count and twice for the sample, which makes 3; a missing or
    // failing ps logs no time-out.
    EXPECT_EQ(logs.matching("WARN tillerd.probe_timeout program=ps timeout_ms=300").size(), c.timeout ? 3u : 0u);
    ::setenv("PATH", old_path.c_str(), 1);
  }
}

}  // namespace
}  // namespace quorrin::fleet
