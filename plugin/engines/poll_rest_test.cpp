/*
 * Tests the polling rests with a clock that is just a variable, so no test waits. Outcomes are
 * made by hand and fed to poll_apply, and poll_partition then shows whether the host is due. Each
 * test starts from its own AppState, so caches and back-offs do not carry over.
 */
#include "plugin/engines/poll_rest.h"

#include <gtest/gtest.h>

#include "plugin/vuvudazid/test_support.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {
namespace {

using namespace std::chrono_literals;
using vuvudazid::testing::any_line;

PolledSession rest_row(std::string name) {
  PolledSession p;
  p.session = std::move(name);
  return p;
}

HostPollOutcome failed(std::string host) { return {std::move(host), 12ms, std::string("ssh transport failure reaching host (exit 255)")}; }
HostPollOutcome rows(std::string host, std::vector<PolledSession> r) { return {std::move(host), 3ms, HostRows{std::move(r), false}}; }

TEST(PollRest, ADeadHostBacksOff5_10_20_30ThenKeepsServingItsLastRows) {
  AppState st;
  vuvudazid::testing::LogCapture logs;
  auto t = Clock::time_point{} + 1000s;
  std::vector<PolledSession> out;
  // Seeds the cache with s1, the row that the failures below must keep serving.
  poll_apply(st, {rows("h1", {rest_row("s1")})}, t, false, out);
  const std::pair<int, int> steps[] = {{1, 5}, {2, 10}, {3, 20}, {4, 30}, {5, 30}, {6, 30}};
  for (auto [failures, secs] : steps) {
    out.clear();
    ASSERT_EQ(poll_partition(st, {"h1"}, t, out), std::vector<std::string>{"h1"}) << failures;
    poll_apply(st, {failed("h1")}, t, false, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].session, "s1");
    EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN state_poll host_id=h1 poll failed, using last-known cache stale_count=1 failures=" +
                                          std::to_string(failures) + " dur_ms=12 backoff_ms=" + std::to_string(secs * 1000) +
                                          " err=ssh transport failure reaching host (exit 255)"));
    // Resting just before the end of the back-off: not contacted, cache served.
    out.clear();
    // One millisecond before the end the host still rests. The loop then moves the clock to the
    // exact end, where the host must be due again: failing at 1000 s rests it until 1005 s, and
    // failing there until 1015 s.
    EXPECT_TRUE(poll_partition(st, {"h1"}, t + std::chrono::seconds(secs) - 1ms, out).empty());
    ASSERT_EQ(out.size(), 1u);
    t += std::chrono::seconds(secs);
  }
  // Rows again: the back-off is gone.
  out.clear();
  poll_apply(st, {rows("h1", {rest_row("s2")})}, t, false, out);
  EXPECT_FALSE(st.get<EnginesState>().poll_backoff.lock()->contains("h1"));
}

TEST(PollRest, AnEmptyHostStaysDueForFourPollsThenRests30s) {
  AppState st;
  auto t = Clock::time_point{} + 50s;
  std::vector<PolledSession> out;
  for (int i = 1; i <= 4; ++i) {
    poll_apply(st, {rows("h", {})}, t, false, out);
    EXPECT_EQ(poll_partition(st, {"h"}, t, out).size(), 1u) << i;
  }
  // The fifth empty poll in a row starts the rest. An empty success also replaces the cache, which
  // is why out stays empty to the end.
  poll_apply(st, {rows("h", {})}, t, false, out);
  EXPECT_TRUE(poll_partition(st, {"h"}, t + 29s, out).empty());
  EXPECT_EQ(poll_partition(st, {"h"}, t + 30s, out).size(), 1u);
  EXPECT_TRUE(out.empty());
}

TEST(PollRest, APoisonedMapIsUsedAsItIs) {
  AppState st;
  try {
    auto g = st.get<EnginesState>().poll_backoff.lock();
    // Leaving the scope by an exception while the guard is held is what poisons the map.
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(st.get<EnginesState>().poll_backoff.is_poisoned());
  std::vector<PolledSession> out;
  poll_apply(st, {failed("h")}, Clock::time_point{} + 1s, false, out);
  // The failure at 1 s rests the host until 6 s, so finding it resting at 2 s proves that the
  // poisoned map was both written and read.
  EXPECT_TRUE(poll_partition(st, {"h"}, Clock::time_point{} + 2s, out).empty());
}

}  // namespace
}  // namespace quorrin::agents
