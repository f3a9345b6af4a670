/*
 * Checks the once-only notices, alone and under racing threads, and the exact text of the log
 * lines. LogCapture collects what is written while it lives, and whole lists are compared, so an
 * extra line fails a test as surely as a missing one.
 */
#include "kit/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"

namespace quorrin::kit {
namespace {

using test_support::LogCapture;

// The registries live as long as the process: a name is fresh only once, so
// every run of a test takes names of its own.
std::string fresh(std::string_view name) {
  // The counter goes up on each call, so even the same name asked for twice differs, as in
  // kit_test1.race and kit_test2.race. It is not atomic, so names are made before threads start.
  static int run = 0;
  return "kit_test" + std::to_string(++run) + "." + std::string(name);
}

TEST(KitLog, OnceOnlyNoticesAndTheirRegistries) {
  LogCapture cap;
  const std::string alpha = fresh("alpha"), beta = fresh("beta");
  kit_warn_unsupported_once(alpha);
  kit_warn_unsupported_once(alpha);
  kit_note_not_applicable_once(alpha);  // another registry: its own line
  kit_note_not_applicable_once(alpha);
  enginelog_warn_unsupported_once(alpha);  // the engine library's: written again
  enginelog_warn_unsupported_once(alpha);
  kit_warn_unsupported_once(beta);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "[vuvudazid] WARN platform.unsupported op=" + alpha,
                             "[vuvudazid] DEBUG platform.not_applicable op=" + alpha,
                             "[vuvudazid] WARN platform.unsupported op=" + alpha,
                             "[vuvudazid] WARN platform.unsupported op=" + beta,
                         }));
}

TEST(KitLog, ThreadsRacingOnOneNameWriteOneLine) {
  LogCapture cap;
  constexpr int kThreads = 8;
  std::vector<std::string> names;
  for (int round = 0; round < 20; ++round) names.push_back(fresh("race"));
  for (auto notice : {&kit_warn_unsupported_once, &kit_note_not_applicable_once, &enginelog_warn_unsupported_once}) {
    for (int round = 0; round < 20; ++round) {
      const std::string& name = names[round];
      // The latch holds each thread until all eight have arrived, so that their calls overlap. It
      // can be used only once, hence a new one per round.
      std::latch go(kThreads);
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&] {
          go.arrive_and_wait();
          notice(name);
        });
      }
      // The threads refer to this round's latch and name, so they must end before the round does.
      for (auto& t : ts) t.join();
    }
  }
  for (int round = 0; round < 20; ++round) {
    // The leading " op=" makes the match exact: without it, kit_test1.race would do for any longer
    // name with the same ending.
    std::string op = " op=" + names[round];
    auto lines = cap.lines();
    auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(op); });
    EXPECT_EQ(n, 3) << op;  // one per registry
  }
  // 20 names times 3 registries; this also rules out lines that carry some other name.
  EXPECT_EQ(cap.lines().size(), 60u);
}

TEST(KitLog, DebugLinesAreWrittenWithoutTheEngineSwitch) {
  LogCapture cap;
  // The switch is off, yet the DEBUG line must appear, because kit::debug builds its line with
  // log::Unfiltered.
  log::set_debug(false);
  debug("clone.skip").kv("agent", "a1").kv("n", 3);
  info("window.mode").kv("mode", "normal");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[vuvudazid] DEBUG clone.skip agent=a1 n=3",
                                                   "[vuvudazid] INFO window.mode mode=normal"}));
}

TEST(KitLog, EngineStyleLines) {
  LogCapture cap;
  std::string stamp = enginelog_timestamp_utc();
  // Ten characters of date, the T, eight of time and the Z.
  ASSERT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp.back(), 'Z');
  std::string line = "[vuvudazid] " + stamp + " INFO tillerd.reconnect_wait endpoint=local";
  enginelog_write_line(line);
  enginelog_write_line(line + "\n");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{line, line}));
  // The builder stamps "tillerd." events itself.
  info("tillerd.reconnect_wait").kv("endpoint", "local");
  auto built = cap.lines().back();
  EXPECT_EQ(built.substr(0, 12), "[vuvudazid] ");
  // The tag takes 12 characters and the stamp 20, so the rest starts at 32. The stamp itself is
  // not compared, as the clock may have moved on since the first one.
  EXPECT_EQ(built.substr(32), " INFO tillerd.reconnect_wait endpoint=local");
}

}  // namespace
}  // namespace quorrin::kit
