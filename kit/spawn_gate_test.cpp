/*
 * Drives a gate through holds, releases and counted attempts, and checks its state, its counters
 * and the exact log lines. Two tests build their own gate around a lambda used as the probe, and
 * time is passed in as an argument, so nothing has to sleep. The last test goes through the free
 * functions to the process-wide gate, which it expects to find released and releases again at its
 * end.
 */
#include "kit/spawn_gate.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace quorrin::kit {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

TEST(KitSpawnGate, HoldAndRelease) {
  LogCapture cap;
  SpawnGate gate([] { return false; });
  gate.release("sessionContinues");  // not held: nothing
  EXPECT_TRUE(cap.lines().empty());

  gate.count_refused();  // counted while released: not reset by a release that does nothing
  gate.release("endSessionCancelled");
  EXPECT_EQ(gate.refused(), 1u);

  gate.hold("queryEndSession");
  auto first = gate.held_since();
  gate.hold("logoff");
  EXPECT_TRUE(gate.held());
  ASSERT_TRUE(first && gate.held_since());
  EXPECT_GE(*gate.held_since(), *first);  // the second hold moves the instant
  // Includes the refusal counted before the hold, so the release below logs refused=3: one from
  // before and two from during it.
  EXPECT_EQ(gate.count_refused(), 2u);
  EXPECT_EQ(gate.count_refused(), 3u);
  gate.count_admitted();
  gate.release("sessionContinues");
  EXPECT_FALSE(gate.held());
  EXPECT_EQ(gate.held_since(), std::nullopt);

  // Refusals of one hold do not carry over to the next.
  gate.hold("logoff");
  gate.count_refused();
  gate.release("watcherFailed");
  EXPECT_EQ(gate.admitted(), 1u);
  // The repeated hold with reason logoff leaves no line; the later logoff line comes from the new
  // hold after the release.
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "[vuvudazid] INFO spawn_gate.held reason=queryEndSession",
                             "[vuvudazid] INFO spawn_gate.released reason=sessionContinues refused=3",
                             "[vuvudazid] INFO spawn_gate.held reason=logoff",
                             "[vuvudazid] INFO spawn_gate.released reason=watcherFailed refused=1",
                         }));
}

TEST(KitSpawnGate, SessionContinuesQuestion) {
  LogCapture cap;
  bool shutting_down = false;
  int probes = 0;
  SpawnGate gate([&] {
    ++probes;
    return shutting_down;
  });
  EXPECT_FALSE(gate.session_ending(SpawnGate::Clock::now() + 1h));
  EXPECT_EQ(probes, 0);  // released: the system is not asked

  gate.hold("queryEndSession");
  const auto since = *gate.held_since();
  EXPECT_FALSE(gate.session_ending(since - 1s));
  // One second short of the limit the probe is not even called; at exactly 20 s it is.
  EXPECT_FALSE(gate.session_ending(since + 19s));
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(gate.session_ending(since + 20s));
  shutting_down = true;
  // The wait is long over, but a probe that returns true turns the answer to false.
  EXPECT_FALSE(gate.session_ending(since + 25s));
  EXPECT_TRUE(gate.probe());
}

TEST(KitSpawnGate, ProcessGate) {
  LogCapture cap;
  EXPECT_FALSE(spawn_gate().held());
  EXPECT_FALSE(spawn_gate().probe());
  spawn_gate_hold("logoff");
  EXPECT_TRUE(spawn_gate().held());
  EXPECT_FALSE(spawn_gate_session_ending(SpawnGate::Clock::now()));
  EXPECT_TRUE(spawn_gate_session_ending(SpawnGate::Clock::now() + SpawnGate::kSessionContinuesAfter));
  spawn_gate_release("sessionContinues");
  EXPECT_EQ(cap.lines().size(), 2u);
}

}  // namespace
}  // namespace quorrin::kit
