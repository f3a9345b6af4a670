/*
 * Checks the decision as a function of a given environment, then the once-per-process wrapper
 * under contention. The first test calls the decision directly with map environments, so it leaves
 * the process-wide state undecided. The second needs that state untouched and therefore runs in a
 * child process, whose exit status carries the verdict back.
 */
#include "kit/window_mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <latch>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"

namespace quorrin::kit {
namespace {

using test_support::LogCapture;

TEST(KitWindowMode, ReleaseBuildStartsNormalAndLogsRequests) {
  const std::string normal = "[vuvudazid] INFO window.mode mode=normal";
  // The argument comes already quoted and escaped, as the log prints it: the value a"b\c is
  // expected as "a\"b\\c".
  auto overridden = [](std::string requested) {
    return "[vuvudazid] WARN window.mode mode=normal requested=" + requested + " overridden=releaseBuild";
  };
  struct Case {
    platform::MapEnvironment env;
    std::string line;
  } cases[] = {
      {{}, normal},
      {{{"QUORRIN_WINDOW_HIDDEN", "TRUE"}}, overridden(R"("hidden")")},
      {{{"QUORRIN_WINDOW_HIDDEN", "True"}}, overridden(R"("hidden")")},
      {{{"QUORRIN_WINDOW_HIDDEN", "  1 "}}, overridden(R"("hidden")")},
      {{{"QUORRIN_WINDOW_HIDDEN", "yes"}}, normal},
      {{{"QUORRIN_WINDOW_HIDDEN", "2"}}, normal},
      {{{"QUORRIN_DEV_WINDOW", "   "}}, normal},
      {{{"QUORRIN_DEV_WINDOW", " background "}}, overridden(R"("background")")},
      {{{"QUORRIN_DEV_WINDOW", "   "}, {"QUORRIN_WINDOW_HIDDEN", "true"}}, overridden(R"("hidden")")},
      {{{"QUORRIN_DEV_WINDOW", "a\"b\\c"}, {"QUORRIN_WINDOW_HIDDEN", "true"}}, overridden(R"("a\"b\\c")")},
      {{{"QUORRIN_DEV_WINDOW", "\xff"}}, normal},  // not text: as if unset
      // No test knob either.
      {{{"QUORRIN_TEST_WINDOW_MODE", " hidden "}}, normal},
      {{{"QUORRIN_TEST_WINDOW_MODE", "background"}, {"QUORRIN_DEV_WINDOW", "hidden"}}, overridden(R"("hidden")")},
  };
  // The mode is normal in each case, so the log line is what tells the cases apart. Comparing with
  // a one-element vector also fails if a second line is logged.
  for (const auto& c : cases) {
    LogCapture cap;
    EXPECT_EQ(window_mode_decide(c.env), WindowMode::normal);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{c.line});
  }
}

// Runs in a fresh process of its own, since the decision is made once per process.
TEST(KitWindowMode, DecidedOncePerProcess) {
  // This style starts the test binary anew for the child; a plain fork would inherit a once flag
  // that had already been used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture cap;
        ::setenv("QUORRIN_DEV_WINDOW", "hidden", 1);
        constexpr int kThreads = 8;
        std::latch go(kThreads);
        std::vector<std::thread> ts;
        std::atomic<int> normal{0};
        for (int t = 0; t < kThreads; ++t) {
          // The latch holds the threads until all eight have arrived, so that their first calls
          // overlap.
          ts.emplace_back([&] {
            go.arrive_and_wait();
            kit_window_mode_ensure();
            if (kit_window_mode() == WindowMode::normal) normal++;
          });
        }
        for (auto& t : ts) t.join();
        kit_window_mode_ensure();
        bool ok = normal.load() == kThreads &&
                  cap.lines() == std::vector<std::string>{
                                     R"([vuvudazid] WARN window.mode mode=normal requested="hidden" overridden=releaseBuild)"};
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorrin::kit
