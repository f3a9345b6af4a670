// The reaper's settings and its recheck, as tables.
#include "plugin/core/reaper.h"

#include <gtest/gtest.h>

namespace quorrin::agents {
namespace {

TEST(ReaperSettings, TheOffSwitchAndTheThresholdReadAsDocumented) {
  EXPECT_TRUE(reap_enabled(std::nullopt));
  for (const char* off : {"false", "FALSE", "False", "0"}) EXPECT_FALSE(reap_enabled(std::string(off))) << off;
  // Only "0" and "false" in any of the tested casings switch it off, matched whole: the leading
  // space in " false" and the second digit in "00" both leave the reaper on.
  for (const char* on : {" false", "00", "no", "", "1"}) EXPECT_TRUE(reap_enabled(std::string(on))) << on;
  // Unlike the switch, the number may have spaces around it and a leading plus.
  EXPECT_EQ(reap_idle_secs_parse(" 3600 "), 3600u);
  EXPECT_EQ(reap_idle_secs_parse("+3600"), 3600u);
  // The ceiling is the largest signed 64-bit value although the result is unsigned; one more is
  // refused below, as are zero and a space between digits.
  EXPECT_EQ(reap_idle_secs_parse("9223372036854775807"), 9223372036854775807u);
  for (const char* bad : {"0", "-5", "1h", "", "+", "9223372036854775808", "1 0"})
    EXPECT_FALSE(reap_idle_secs_parse(bad)) << bad;
}

TEST(ReaperRecheck, TheFirstChangeSinceTheSnapshotWins) {
  const int64_t now = 10'000;
  const uint64_t threshold = 100;
  // The baseline passes the recheck: its activity equals the snapshot's 1'000 and it has been idle
  // 10'000 - 1'000 = 9'000, well over the threshold of 100.
  auto fresh = [&](auto edit) {
    ReapRecord r;
    r.agent_id = "a";
    r.activity = 1'000;
    r.session = true;
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    ReapRecord r;
    std::optional<std::string> want;
  };
  // An idle time equal to the threshold still spares the agent: 10'000 - 9'900 = 100. The case
  // after it is both recent and without a session, and pins the order: the missing session is
  // reported first.
  const std::vector<Case> cases{
      {"unchanged", fresh([](ReapRecord&) {}), std::nullopt},
      {"later activity", fresh([](ReapRecord& r) { r.activity = 2'000; }), "activity-advanced-mid-pass"},
      {"exactly the threshold", fresh([&](ReapRecord& r) { r.activity = std::nullopt; r.fallback = now - 100; }),
       "activity-advanced-mid-pass"},
      {"session gone and recent", fresh([&](ReapRecord& r) { r.activity = std::nullopt; r.fallback = now; r.session = false; }),
       "session-gone-mid-pass"},
      {"remote", fresh([](ReapRecord& r) { r.remote = true; }), "remote-skipped"},
      {"no session", fresh([](ReapRecord& r) { r.session = false; }), "session-gone-mid-pass"},
      {"attention", fresh([](ReapRecord& r) { r.state = "attention"; }), "attention-mid-pass"},
      {"busy", fresh([](ReapRecord& r) { r.state = "busy"; }), "busy-mid-pass"},
      {"background", fresh([](ReapRecord& r) { r.background = true; }), "bg-running-mid-pass"},
      {"on screen", fresh([](ReapRecord& r) { r.on_screen = true; }), "on-screen-mid-pass"},
  };
  for (const auto& c : cases) EXPECT_EQ(reap_recheck_reason(true, 1'000, c.r, now, threshold), c.want) << c.name;
  // A snapshot without an activity time: any fresh one counts as newer.
  EXPECT_EQ(reap_recheck_reason(false, 0, cases[0].r, now, threshold), "activity-advanced-mid-pass");
}

}  // namespace
}  // namespace quorrin::agents
