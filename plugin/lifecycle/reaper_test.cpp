// The reaper's settings and its recheck, as tables.
#include "plugin/lifecycle/reaper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "plugin/startup.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/plugin.h"
#include "plugin/terminal/terminal_state.h"

namespace quorrin::agents {
namespace {

// The switch compares the whole text and trims nothing, so " false" with its leading space and
// "00" both leave the reaper on, as does an empty value. The threshold is read more loosely: "
// 3600 " and "+3600" both give 3600.
TEST(ReaperSettings, TheOffSwitchAndTheThresholdReadAsDocumented) {
  EXPECT_TRUE(reap_enabled(std::nullopt));
  for (const char* off : {"false", "FALSE", "False", "0"}) EXPECT_FALSE(reap_enabled(std::string(off))) << off;
  for (const char* on : {" false", "00", "no", "", "1"}) EXPECT_TRUE(reap_enabled(std::string(on))) << on;
  EXPECT_EQ(reap_idle_secs_parse(" 3600 "), 3600u);
  EXPECT_EQ(reap_idle_secs_parse("+3600"), 3600u);
  // The largest signed 64-bit value is the last one accepted; one more sits in the refused list
  // below. A parsed threshold therefore also fits the signed type used for activity times.
  EXPECT_EQ(reap_idle_secs_parse("9223372036854775807"), 9223372036854775807u);
  for (const char* bad : {"0", "-5", "1h", "", "+", "9223372036854775808", "1 0"})
    EXPECT_FALSE(reap_idle_secs_parse(bad)) << bad;
}

TEST(ReaperRecheck, TheFirstChangeSinceTheSnapshotWins) {
  const int64_t now = 10'000;
  const uint64_t threshold = 100;
  // Starts from a record that passes the recheck: idle for 9'000 against a threshold of 100, with
  // a session and no flag set. Each row then edits only what it is about, so the word it gets
  // comes from that edit.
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
  // Two rows fix boundaries. With a fallback of 9'900 the idle time is exactly 100, which is not
  // enough to reap. With a fallback of 10'000 and no session, both reasons apply and the missing
  // session is the one reported, so the order of the checks matters.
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
  // The snapshot time of 1'000 equals the one in the base record, so the "unchanged" row does not
  // count as newer activity.
  for (const auto& c : cases) EXPECT_EQ(reap_recheck_reason(true, 1'000, c.r, now, threshold), c.want) << c.name;
  // A snapshot without an activity time: any fresh one counts as newer.
  EXPECT_EQ(reap_recheck_reason(false, 0, cases[0].r, now, threshold), "activity-advanced-mid-pass");
}

}  // namespace
}  // namespace quorrin::agents

namespace quorrin::agents {
namespace {

using namespace std::chrono_literals;

// The start-up pass waits for the page's focus report, at most the focus
// wait. Real threads through the seam;
// with QUORRIN_REAP=0 each pass only writes its "disabled" line, which is
// what the clock is read against.
TEST(ReaperThreads, TheFirstPassWaitsForTheFocusReportOrItsBound) {
  ::setenv("QUORRIN_REAP", "0", 1);
  // A copy of settings that the whole process shares; the test edits them in place and puts the
  // copy back at its end.
  auto saved = reaper_timings();
  reaper_timings().focus_wait = 1500ms;
  // An hour keeps the periodic thread from writing a "disabled" line inside the ten-second window,
  // where it would be mistaken for the start-up pass.
  reaper_timings().periodic = std::chrono::seconds(3600);
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> report_after;
    std::optional<std::string> reported;
    bool timed_out;
  };
  // A page showing no agent reports that too, and the pass need not wait.
  for (const Case& c : {Case{"no report", std::nullopt, std::nullopt, true}, Case{"a report", 100ms, "a1", false},
                        Case{"a report of none", 100ms, std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    vuvudazid::testing::LogCapture logs;
    auto st = std::make_unique<AppState>();
    st->get<LifecycleState>().terminal = lifecycle_terminal_marks();
    std::vector<std::string> names;
    ThreadSeam seam{[&](const std::string& name, std::function<void()> body) {
      names.push_back(name);
      std::thread(std::move(body)).detach();
      return true;
    }};
    // Read before the threads start, so the measured delay covers the full wait and the lower
    // bounds below can hold.
    auto t0 = std::chrono::steady_clock::now();
    reaper_threads_start(*st, seam, std::nullopt);
    EXPECT_EQ(names, (std::vector<std::string>{"reap-startup", "reap-periodic"}));
    if (c.report_after) {
      std::this_thread::sleep_for(*c.report_after);
      *st->get<TerminalState>().focused_agent.lock() = TerminalState::FocusReport{true, c.reported};
    }
    std::optional<std::chrono::steady_clock::duration> began;
    bool timed_out_line = false;
    while (!began && std::chrono::steady_clock::now() - t0 < 10s) {
      // Taking the lines drains them, so the time-out line has to be remembered across polls: it
      // may arrive in an earlier batch than the pass itself.
      for (const auto& l : logs.take()) {
        if (l.find("[vuvudazid] INFO reap.focus-wait timed_out=true") != std::string::npos) timed_out_line = true;
        if (l.find("reap skipped reason=disabled-by-env") != std::string::npos) began = std::chrono::steady_clock::now() - t0;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(began);
    EXPECT_EQ(timed_out_line, c.timed_out);
    // The timed-out case has no upper bound, since a loaded machine may start the pass late. With
    // a report, the pass must begin after the 100 ms report and before the 1500 ms bound.
    if (c.timed_out) {
      EXPECT_GE(*began, 1500ms);
    } else {
      EXPECT_GE(*began, 100ms);
      EXPECT_LT(*began, 1500ms);
    }
    st.reset();  // stops and waits for the threads
  }
  reaper_timings() = saved;
  ::unsetenv("QUORRIN_REAP");
}

// QUORRIN_REAP_SWEEP_SECS arms the extra loop only for a whole number above
// 0; armed, it says so once and passes every interval.
TEST(ReaperThreads, TheSweepLoopIsArmedOnlyByAPositiveWholeNumber) {
  ::setenv("QUORRIN_REAP", "0", 1);
  auto saved = reaper_timings();
  // No wait at all, so the start-up pass runs without a focus report.
  reaper_timings().focus_wait = 0ms;
  reaper_timings().periodic = std::chrono::seconds(3600);
  for (const char* v : {"0", "-5", "abc", "1"}) {
    SCOPED_TRACE(v);
    const bool armed = std::string_view(v) == "1";
    vuvudazid::testing::LogCapture logs;
    auto st = std::make_unique<AppState>();
    st->get<LifecycleState>().terminal = lifecycle_terminal_marks();
    std::vector<std::string> names;
    ThreadSeam seam{[&](const std::string& name, std::function<void()> body) {
      names.push_back(name);
      std::thread(std::move(body)).detach();
      return true;
    }};
    reaper_threads_start(*st, seam, reap_sweep_secs_parse(v));
    // The thread count is what shows that no extra loop exists, because the polling below stops at
    // the first pass when unarmed.
    EXPECT_EQ(names.size(), armed ? 3u : 2u);
    // The start-up pass, then (armed) the extra loop's passes a second apart.
    size_t passes = 0;
    bool warned = false;
    const auto t0 = std::chrono::steady_clock::now();
    while (passes < (armed ? 3u : 1u) && std::chrono::steady_clock::now() - t0 < 5s) {
      for (const auto& l : logs.take()) {
        if (l.find("reap skipped reason=disabled-by-env") != std::string::npos) ++passes;
        if (l.find("[vuvudazid] WARN reap.dogfood-loop secs=1 — extra reap-only pass armed by REAP_SWEEP_SECS") !=
            std::string::npos)
          warned = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(warned, armed);
    EXPECT_EQ(passes, armed ? 3u : 1u);
    if (armed) {
      // The loop waits before its first pass, so the three lines come at about 0, 1 and 2 seconds.
      // A loop that passed at once would finish near 1 second; the bound leaves 100 ms of slack.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    }
    st.reset();
  }
  reaper_timings() = saved;
  ::unsetenv("QUORRIN_REAP");
}

}  // namespace
}  // namespace quorrin::agents
