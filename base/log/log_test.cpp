/*
 * Checks the exact text of log lines, the quoting rules and the once-only notices. The line tests
 * install a LogCapture, write through the builders and compare what was captured. Each builder is
 * a temporary destroyed at the end of its statement, so its line is already written when the next
 * statement runs. The debug switch and the outside keys are process-wide, so the tests that depend
 * on them set them explicitly.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"

namespace quorrin::log {
namespace {

using namespace std::chrono;

// The cases sit on the edges of the calendar arithmetic: the epoch, a negative time held at the
// epoch, both sides of a leap day, and the turn into 2100.
TEST(Log, Timestamps) {
  struct Case {
    int64_t secs;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {1709251200, "2024-03-01T00:00:00Z"},
      {1797449736, "2026-12-16T19:35:36Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_utc(system_clock::time_point(seconds(c.secs))), c.text);
}

TEST(Log, LineForms) {
  test_support::LogCapture cap;
  info("window.mode").kv("mode", "normal");
  warn("tillerd.bad_envelope").kv("bytes", 12).kv("err_line", uint64_t{1}).kv("ok", false);
  set_debug(false);
  debug("tillerd.quiet").kv("x", 1);
  set_debug(true);
  debug("x.loud");
  set_debug(false);
  // Four lines are started but three arrive, because the debug line made while the switch is off
  // stays empty and is never written.
  ASSERT_EQ(cap.lines().size(), 3u);
  EXPECT_EQ(cap.lines()[0], "[vuvudazid] INFO window.mode mode=normal");
  // "[vuvudazid] " + 20-character stamp + " WARN …"
  EXPECT_EQ(cap.lines()[1].substr(0, 12), "[vuvudazid] ");
  // The tag takes 12 characters and the stamp 20, so the text that does not depend on the clock
  // starts at 32.
  EXPECT_EQ(cap.lines()[1].substr(32), " WARN tillerd.bad_envelope bytes=12 err_line=1 ok=false");
  EXPECT_EQ(cap.lines()[2], "[vuvudazid] DEBUG x.loud");
}

TEST(Log, UnfilteredDebugIgnoresTheSwitch) {
  test_support::LogCapture cap;
  set_debug(false);
  Line(Level::debug, "platform.not_applicable", Unfiltered{}).kv("op", "x.y");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "[vuvudazid] DEBUG platform.not_applicable op=x.y");
}

TEST(Log, Quoted) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"background", R"("background")"},
      {"", R"("")"},
      {"a \"b\" \\ c", R"("a \"b\" \\ c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string_view("\0\x01\x1b\x7f", 4), R"("\0\u{1}\u{1b}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out);
  // Carriage return and line feed are replaced one for one, so the pair leaves two spaces; the tab
  // is kept.
  EXPECT_EQ(single_line("a\r\nb\nc\td"), "a  b c\td");
}

// A value can neither start a line of its own nor, under a key that carries
// outside values, pass for more pairs of the same line.
TEST(Log, ValuesStayInTheirPair) {
  test_support::LogCapture cap;
  set_outside_keys({"agent", "client_version"});
  info("x.a").kv("agent", "a1").kv("client_version", "1.2.3").kv("err", "request head timed out");
  // The first value tries to start a forged line and the second to add a pid pair; both must come
  // out as quoted text inside their own pairs, and the empty value as "".
  info("x.b").kv("client_version", "1\n[vuvudazid] ERROR tillerd.fake x=1").kv("agent", "a pid=7").kv("agent", "");
  info("x.c").kv("err", std::string("a\rb")).kv("reason", "say \"hi\"");
  // Clears the process-wide list so that later tests see unquoted values again.
  set_outside_keys({});
  ASSERT_EQ(cap.lines().size(), 3u);
  EXPECT_EQ(cap.lines()[0], "[vuvudazid] INFO x.a agent=a1 client_version=1.2.3 err=request head timed out");
  EXPECT_EQ(cap.lines()[1],
            R"([vuvudazid] INFO x.b client_version="1\n[vuvudazid] ERROR tillerd.fake x=1" agent="a pid=7" agent="")");
  EXPECT_EQ(cap.lines()[2], R"([vuvudazid] INFO x.c err="a\rb" reason=say "hi")");
  EXPECT_EQ(word("plain-Word_1.2"), "plain-Word_1.2");
  EXPECT_EQ(word("a=b"), R"("a=b")");
}

TEST(Log, OnceNamesFirstIsTrueOncePerNameAcrossThreads) {
  OnceNames names;
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> firsts[kRounds] = {};
  for (int round = 0; round < kRounds; ++round) {
    // The latch lets all eight threads go together, to make them meet in first() with the same new
    // name.
    std::latch go(kThreads);
    std::vector<std::thread> ts;
    std::string name = "op.round_" + std::to_string(round);
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        go.arrive_and_wait();
        if (names.first(name)) firsts[round]++;
      });
    }
    // The threads hold round and name by reference, so they must end before the next round changes
    // either.
    for (auto& t : ts) t.join();
  }
  for (auto& f : firsts) EXPECT_EQ(f.load(), 1);
  EXPECT_FALSE(names.first("op.round_0"));
  // Names are compared whole, so one that merely begins with a known name is still new.
  EXPECT_TRUE(names.first("op.round_0x"));
}

}  // namespace
}  // namespace quorrin::log
