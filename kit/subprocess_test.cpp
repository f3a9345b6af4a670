/*
 * Runs real /bin/sh scripts through the subprocess runner and checks the result, the exact log
 * lines, the time taken and the threads left behind. The fixture supplies a temporary folder in
 * which scripts record process ids, so that the teardown can kill surviving grandchildren and
 * compare their number with what the test announced. Scripts, exit codes and /proc lookups make
 * these tests depend on Linux. The last two tests need no process: they feed tables of inputs to
 * the capture and label helpers.
 */
#include "kit/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::kit {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;
using Clock = std::chrono::steady_clock;

// The program is always the shell, which is why the log lines expected below say program=sh
// whatever the script runs.
platform::Command sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// The 20 s time-out is meant to stay out of reach of tests that do not pass their own; the 300 ms
// grace bounds the wait for pipes that a grandchild holds open.
SubprocessOptions options(std::chrono::nanoseconds timeout = 20s, std::chrono::nanoseconds grace = 300ms) {
  return {.timeout = timeout,
          .grace = grace,
          .stdout_cap = 65536,
          .stderr_cap = 65536,
          .stderr_keep_tail = false,
          .stop_on_stdout_overflow = false};
}

// The same text as the shell's `seq 1 n` prints, so captures can be compared byte for byte.
std::string seq_text(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 8 characters long, and stoi skips the blanks before the number.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A joined thread can still be counted for a moment: the kernel wakes the
// joiner before it takes the thread out of the process's list.
int thread_count_settled(int want) {
  int n = thread_count();
  // Polls for about one second at most, then returns the last count seen, so a real leak shows up
  // as a failed comparison in the caller instead of a hang.
  for (int i = 0; i < 200 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}

// A temporary folder for pid files; every process named in one is killed at
// the end, so no test leaves a sleeper behind.
class KitSubprocess : public ::testing::Test {
 protected:
  // ThreadSanitizer's runtime starts a thread of its own along with the
  // process's first one; made here, it is not counted as a test's thread.
  void SetUp() override { std::thread([] {}).join(); }
  void TearDown() override {
    int killed = 0;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      // Only the .pid extension marks a process to kill; a test that records an id for another use
      // must choose a different one.
      if (e.path().extension() != ".pid") continue;
      pid_t pid = 0;
      std::ifstream(e.path()) >> pid;
      // An empty or unreadable file leaves pid at 0, and kill with 0 would signal the test's own
      // process group.
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ++killed;
    }
    // The exact count also shows that the grandchildren outlived the run: fewer kills would mean
    // that one had already gone and the test had not exercised what it claims to.
    EXPECT_EQ(killed, expected_kills_);
  }
  std::string pidfile(std::string_view name) const { return (dir_ / (std::string(name) + ".pid")).string(); }

  // Waits until the process whose id the script wrote to `file` is gone or a
  // zombie (exited, not yet reaped).
  void wait_exited(const std::string& file) {
    pid_t pid = 0;
    // The script may not have written the file yet; a failed read leaves pid at 0 and the loop
    // tries again.
    for (auto until = Clock::now() + 10s; Clock::now() < until && pid == 0; std::this_thread::sleep_for(1ms)) {
      std::ifstream(file) >> pid;
    }
    ASSERT_GT(pid, 0);
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      // No stat entry means that the process has exited and been reaped.
      if (!std::getline(stat, text)) return;
      // The command name stands in parentheses and may itself contain blanks or parentheses, so
      // the search starts from the last one. In "123 (sh) Z 1" it is at index 7 and the state
      // letter at index 9.
      auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return;
    }
    FAIL() << "process " << pid << " still running";
  }

  test_support::TempDir tmp_{"quorrin-kit-run"};
  // Refers to tmp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const stdfs::path& dir_ = tmp_.path();
  int expected_kills_ = 0;  // grandchildren still alive at the end
};

TEST_F(KitSubprocess, FinishedRuns) {
  // 108894 bytes, far past the 1000-byte caps below and more than a pipe holds by default, so the
  // readers must go on draining after the cap is reached or the script would block.
  const std::string seq = seq_text(20000);
  struct Case {
    std::string name, script;
    // None and an empty string are different cases. The 1 MiB case works only because writing and
    // reading overlap: cat would otherwise block on a full output pipe while its input was still
    // being written.
    std::optional<std::string> stdin_bytes;
    size_t stdout_cap = 65536, stderr_cap = 65536;
    bool keep_tail = false;
    // Death by a signal is expected as 128 plus the signal's number: 143 for TERM (15) and 137 for
    // KILL (9).
    uint32_t exit_code;
    CapturedStream out, err;
    std::vector<std::string> lines;
  } cases[] = {
      {"exit zero", "exit 0", {}, 65536, 65536, false, 0, {}, {}, {}},
      {"both streams and a code", "echo out; echo err >&2; exit 3", {}, 65536, 65536, false, 3, {"out\n"}, {"err\n"}, {}},
      {"exit 255", "exit 255", {}, 65536, 65536, false, 255, {}, {}, {}},
      {"killed by TERM", "kill -TERM $$", {}, 65536, 65536, false, 143, {}, {}, {}},
      {"killed by KILL", "kill -KILL $$", {}, 65536, 65536, false, 137, {}, {}, {}},
      {"no stdin is the null device", "readlink /proc/$$/fd/0; cat", {}, 65536, 65536, false, 0, {"/dev/null\n"}, {}, {}},
      {"empty stdin is a closed pipe", "readlink /proc/$$/fd/0 | cut -d: -f1; cat; echo end", "", 65536, 65536, false, 0,
       {"pipe\nend\n"}, {}, {}},
      {"stdin bytes", "cat; printf '|'", "hello\nworld", 65536, 65536, false, 0, {"hello\nworld|"}, {}, {}},
      {"large stdin through", "cat", std::string(1 << 20, 'z'), 1 << 21, 65536, false, 0, {std::string(1 << 20, 'z')}, {},
       {}},
      {"pipes closed early", "exec >&- 2>&-; sleep 0.2; exit 4", {}, 65536, 65536, false, 4, {}, {}, {}},
      {"stdout keeps its head", "seq 1 20000", {}, 1000, 65536, false, 0, {seq.substr(0, 1000), true}, {},
       {"[vuvudazid] WARN subprocess.output_truncated program=sh stream=stdout retained=1000"}},
      {"stderr keeps its tail", "seq 1 20000 >&2", {}, 65536, 1000, true, 0, {}, {seq.substr(seq.size() - 1000), true},
       {"[vuvudazid] WARN subprocess.output_truncated program=sh stream=stderr retained=1000"}},
      {"stderr keeps its head", "seq 1 20000 >&2; echo x", {}, 65536, 1000, false, 0, {"x\n"}, {seq.substr(0, 1000), true},
       {"[vuvudazid] WARN subprocess.output_truncated program=sh stream=stderr retained=1000"}},
      {"a cap of zero", "echo x; echo y >&2", {}, 0, 0, true, 0, {"", true}, {"", true},
       {"[vuvudazid] WARN subprocess.output_truncated program=sh stream=stdout retained=0",
        "[vuvudazid] WARN subprocess.output_truncated program=sh stream=stderr retained=0"}},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    auto o = options();
    o.stdout_cap = c.stdout_cap;
    o.stderr_cap = c.stderr_cap;
    o.stderr_keep_tail = c.keep_tail;
    // In the case that closes its pipes early, both readers finish some 200 ms before the program
    // does; the run must still wait for the exit to learn code 4.
    auto r = subprocess_run(sh(c.script), c.stdin_bytes, o);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
    EXPECT_FALSE(r->stragglers) << c.name;
    EXPECT_TRUE(r->stdin_complete) << c.name;
    // Cases with no expected lines check that an ordinary run logs nothing, whatever its exit
    // code.
    EXPECT_EQ(cap.lines(), c.lines) << c.name;
  }
}

TEST_F(KitSubprocess, OutputResult) {
  LogCapture cap;
  auto run = [](std::string script) {
    auto o = options();
    o.stdout_cap = 1000;
    o.stderr_cap = 10;
    return subprocess_run(sh(std::move(script)), std::nullopt, o).value();
  };
  // Ending the program on overflow is off here, so all 100000 bytes are read, but the error
  // carries the 1000 kept, not the total.
  auto cut = subprocess_output_result(run("yes | head -c 100000"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), 1000u);

  auto ok = subprocess_output_result(run("echo hi; seq 1 100 >&2; exit 2"));  // stderr cut: no failure
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exit_code, 2u);
  EXPECT_EQ(ok->out, "hi\n");
  // Five lines of two bytes fill the 10-byte cap exactly, and it is the head that is kept.
  EXPECT_EQ(ok->err, "1\n2\n3\n4\n5\n");
}

TEST_F(KitSubprocess, StoppedRuns) {
  // Only the last block leaves a grandchild; in the others exec puts sleep in the shell's place,
  // so ending the program ends everything.
  expected_kills_ = 1;
  // Time-out while the program runs.
  {
    LogCapture cap;
    auto t0 = Clock::now();
    auto r = subprocess_run(sh("exec sleep 30"), std::nullopt, options(200ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::Stopped);
    EXPECT_GE(Clock::now() - t0, 200ms);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[vuvudazid] WARN subprocess.timed_out program=sh timeout_ms=200 elapsed_ms="))
        << lines[0];
  }
  // Cancelled while it runs, from another thread.
  {
    LogCapture cap;
    std::atomic<bool> cancel{false};
    // Declared after the flag it writes, so it is joined before the flag is destroyed, even when
    // an assertion leaves the block early.
    std::jthread setter([&] {
      std::this_thread::sleep_for(50ms);
      cancel = true;
    });
    auto r = subprocess_run(sh("exec sleep 30"), std::nullopt, options(), &cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::Stopped);
    auto lines = cap.lines();
    // Both kinds of stop return the same error, so the log line is what tells a cancellation from
    // a time-out.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[vuvudazid] INFO subprocess.cancelled program=sh elapsed_ms=")) << lines[0];
  }
  // Time-out with a grandchild that keeps the pipes open: still bounded.
  {
    LogCapture cap;
    int threads = thread_count();
    auto t0 = Clock::now();
    // The time-out at 200 ms ends the program, but the background sleep keeps both pipes open.
    // After another 200 ms of grace the runner stops its readers, so the call takes about 0.4 s
    // and not the sleep's 30 s.
    auto r = subprocess_run(sh("sleep 30 & echo $! > " + pidfile("tgc") + "; exec sleep 30"), std::nullopt,
                            options(200ms, 200ms));
    EXPECT_LT(Clock::now() - t0, 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::Stopped);
    EXPECT_EQ(cap.matching("subprocess.timed_out").size(), 1u);
    EXPECT_EQ(thread_count_settled(threads), threads);
  }
}

TEST_F(KitSubprocess, CancelAfterExitIsIgnored) {
  LogCapture cap;
  std::atomic<bool> cancel{false};
  const std::string pf = (dir_ / "prog.id").string();  // not killed at the end: it is gone
  // The program exits at once; a grandchild keeps stdout open a little while.
  std::jthread setter([&] {
    // Setting the flag earlier would cancel a running program; the runner stops reading it once it
    // has seen the exit.
    wait_exited(pf);
    cancel = true;
  });
  // The 10 s grace easily covers the grandchild's 0.3 s, so the readers reach the real end of the
  // output, and "late" is captured without stragglers.
  auto r = subprocess_run(sh("echo $$ > " + pf + "; (sleep 0.3; echo late) & exit 6"), std::nullopt,
                          options(20s, 10s), &cancel);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->exit_code, 6u);
  EXPECT_EQ(r->out.bytes, "late\n");
  EXPECT_FALSE(r->stragglers);
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(KitSubprocess, OverflowEndsTheProgram) {
  LogCapture cap;
  auto o = options();
  o.stdout_cap = 1000;
  o.stop_on_stdout_overflow = true;
  // The program never stops by itself, so a return well before the time-out comes from the
  // overflow. It counts as a finished run, not as an error.
  auto r = subprocess_run(sh("exec yes"), std::nullopt, o);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->exit_code, 1u);  // ended by the runner
  EXPECT_TRUE(r->out.truncated);
  EXPECT_EQ(r->out.bytes.size(), 1000u);
  EXPECT_EQ(r->out.bytes.substr(0, 6), "y\ny\ny\n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[vuvudazid] WARN subprocess.output_truncated program=sh stream=stdout retained=1000");
  EXPECT_TRUE(lines[1].starts_with("[vuvudazid] INFO subprocess.overflow_ended program=sh retained=1000 elapsed_ms="))
      << lines[1];
}

TEST_F(KitSubprocess, GrandchildKeepsThePipesOpen) {
  // One grandchild from each case.
  expected_kills_ = 2;
  struct Case {
    std::string name;
    // Once the program has exited, the run ends at the earlier of the deadline and the exit plus
    // the grace. That is about 300 ms after the exit in the first case and 200 ms after the start
    // in the second.
    std::chrono::nanoseconds timeout, grace;
  } cases[] = {
      {"ends a grace after the exit", 20s, 300ms},
      {"a time-out after the exit is no time-out", 200ms, 10s},
  };
  int i = 0;
  for (const auto& c : cases) {
    LogCapture cap;
    int threads = thread_count();
    auto t0 = Clock::now();
    // Each case needs its own file: a shared one would be overwritten and the first sleeper would
    // escape the teardown.
    const std::string pf = pidfile("gc" + std::to_string(i++));
    auto r = subprocess_run(sh("echo early; sleep 30 & echo $! > " + pf + "; exit 5"), std::nullopt,
                            options(c.timeout, c.grace));
    auto took = Clock::now() - t0;
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->exit_code, 5u) << c.name;
    EXPECT_TRUE(r->stragglers) << c.name;
    EXPECT_EQ(r->out.bytes, "early\n") << c.name;
    EXPECT_GE(took, std::min(c.timeout, c.grace)) << c.name;
    // Below the second case's 10 s grace, so it fails if the time-out no longer cuts that grace
    // short.
    EXPECT_LT(took, 8s) << c.name;
    // The readers that the grandchild held open ended with the run.
    EXPECT_EQ(thread_count_settled(threads), threads) << c.name;
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("[vuvudazid] WARN subprocess.stragglers_ended program=sh elapsed_ms="))
        << lines[0];
  }
}

TEST_F(KitSubprocess, StdinDelivery) {
  expected_kills_ = 1;
  // Larger than a default pipe buffer, so the writer cannot finish unless somebody reads.
  const std::string big(1 << 20, 'x');
  // The program closes its input without reading it.
  {
    LogCapture cap;
    // With no read end left the writer gets an error, while the shell lives on for a moment. How
    // much was written before that varies, so only the two ends of the log line are compared.
    auto r = subprocess_run(sh("exec 0<&-; sleep 0.1; exit 0"), big, options());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->stdin_complete);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[vuvudazid] WARN subprocess.stdin_incomplete program=sh written=")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" total=1048576")) << lines[0];
  }
  // A grandchild holds stdin open and never reads: the writer stays blocked,
  // the run ends anyway and counts stdin as delivered.
  {
    LogCapture cap;
    int threads = thread_count();
    // A background job of a non-interactive shell gets the null device as its stdin, so the pipe
    // is first copied to descriptor 3 and handed over from there. The job's outputs go to the null
    // device to let the readers finish, which leaves only stdin open.
    auto r = subprocess_run(
        sh("exec 3<&0; sleep 30 <&3 3<&- >/dev/null 2>&1 & echo $! > " + pidfile("stdin") + "; exit 0"), big, options());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->stdin_complete);
    EXPECT_FALSE(r->stragglers);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(thread_count_settled(threads), threads);
  }
}

TEST_F(KitSubprocess, StartFailures) {
  LogCapture cap;
  struct Case {
    // The second program name holds a NUL byte; its length of 33 is given because a string built
    // from the bare literal would end at that byte.
    platform::Command cmd;
    std::errc want;
  } cases[] = {
      {{.program = "quorrin-no-such-program"}, std::errc::no_such_file_or_directory},
      {{.program = std::string("spawn-refused-session-ending\0mosh", 33)}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto r = subprocess_run(c.cmd, "input", options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::Spawn);
    EXPECT_EQ(r.error().error, std::make_error_code(c.want));
  }
  // A failed start is reported only through the returned error; the runner writes no log line for
  // it.
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(KitSubprocess, ProcessReapedBySomebodyElse) {
  // With SIGCHLD ignored the kernel reaps the program itself: the runner
  // cannot learn its exit and must say so instead of hanging or guessing.
  LogCapture cap;
  // The disposition applies to the whole process, so the old one is put back before the first
  // assertion, which could leave the test early.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto r = subprocess_run(sh("exit 0"), std::nullopt, options());
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RunError::Kind::Wait);
  EXPECT_EQ(r.error().error, std::make_error_code(std::errc::no_child_process));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "[vuvudazid] WARN subprocess.wait_failed program=sh err=No child processes"}));
}

TEST(KitSubprocessParts, CappedAppend) {
  struct Case {
    std::string before;
    bool before_truncated;
    std::string chunk;
    // In tail mode a cap of zero takes the branch for chunks at least as long as the cap, which
    // keeps the last zero bytes and marks the capture as truncated.
    size_t cap;
    // For "abc" plus "def" with cap 5, head mode has room for 2 bytes and gives "abcde"; tail mode
    // first erases 3 - (5 - 3) = 1 old byte and gives "bcdef".
    bool tail;
    std::string after;
    bool truncated;
  } cases[] = {
      {"", false, "abc", 5, false, "abc", false},
      {"abc", false, "def", 5, false, "abcde", true},
      {"abcde", false, "f", 5, false, "abcde", true},
      {"", false, "abc", 0, false, "", true},
      {"", false, "abc", 5, true, "abc", false},
      {"abc", false, "de", 5, true, "abcde", false},
      {"abc", false, "def", 5, true, "bcdef", true},     // N < C, L + N > C: keep the newest C − N
      {"abc", false, "defgh", 5, true, "defgh", true},   // N = C with bytes before
      {"", false, "abcde", 5, true, "abcde", false},     // N = C into an empty capture
      {"", false, "abcdefg", 5, true, "cdefg", true},    // N > C
      {"", false, "abc", 0, true, "", true},
      {"ab", true, "c", 5, true, "abc", true},           // once truncated, always
  };
  for (const auto& c : cases) {
    CapturedStream s{c.before, c.before_truncated};
    capped_append(s, c.chunk, c.cap, c.tail);
    EXPECT_EQ(s.bytes, c.after) << c.before << "+" << c.chunk;
    EXPECT_EQ(s.truncated, c.truncated) << c.before << "+" << c.chunk;
  }
}

TEST(KitSubprocessParts, ProgramLabel) {
  struct Case {
    // Trailing slashes are dropped before the last component is taken, so "/usr/bin/" gives "bin".
    // A lone "/" leaves nothing, and ".." names no program; both give "?". The invalid byte
    // becomes U+FFFD, and the line break a space, so a label cannot split a log line.
    std::string path, label;
  } cases[] = {
      {"/usr/bin/git", "git"}, {"git", "git"},   {"/usr/bin/", "bin"},
      {"/", "?"},              {"", "?"},        {"a/..", "?"},
      {"bad\xff", "bad\xEF\xBF\xBD"}, {"/x/two\nlines", "two lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_label(c.path), c.label) << c.path;
}

}  // namespace
}  // namespace quorrin::kit
