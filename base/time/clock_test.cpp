/*
 * Checks that elapsed time is cut to whole milliseconds and never reported as negative.
 */
#include "base/time/clock.h"

#include <gtest/gtest.h>

namespace quorrin::time {
namespace {

using namespace std::chrono_literals;

TEST(Elapsed, WholeMillisecondsTruncateAndNeverGoNegative) {
  EXPECT_EQ(whole_ms(2s), 2000u);
  EXPECT_EQ(whole_ms(1999us), 1u);
  EXPECT_EQ(whole_ms(999us), 0u);
  EXPECT_EQ(whole_ms(-5ms), 0u);
  EXPECT_EQ(whole_ms(-1ns), 0u);
}

TEST(Elapsed, SinceAStartOnTheSteadyClock) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_GE(ms_since(now - 1500ms), 1500u);
  // The upper bound is loose so that a slow machine still passes.
  EXPECT_LT(ms_since(now - 1500ms), 60'000u);
  // A start in the future reads as zero.
  EXPECT_EQ(ms_since(now + 1h), 0u);
}

}  // namespace
}  // namespace quorrin::time
