/*
 * Checks that the first spawn mark for an agent creates its timeline record, that a later mark
 * fills in the same record, and that a theme lookup sees a value written through its lock.
 */
#include "plugin/agent_place/place_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "plugin/command_run/command_run_state.h"

namespace quorrin::agents {
namespace {

TEST(PlaceState, SpawnMarksCreateTheRecordWhenThereIsNone) {
  AppState st;
  spawn_mark_remote(st, "a1", "ssh", "wsl");
  spawn_mark_prepared(st, "a1", false, true);
  spawn_mark_prepared(st, "a2", false, false);
  spawn_mark_wsl(st, "a3");
  auto t = st.get<PlaceState>().spawn_timelines.lock();
  const auto& a1 = t->at("a1");
  EXPECT_TRUE(a1.remote);  // made by the remote mark
  EXPECT_EQ(a1.transport, "ssh");
  EXPECT_EQ(a1.via, "wsl");
  EXPECT_TRUE(a1.prepared_at);
  // The prepared mark's last argument decides this: true for a1 gives false here, false for a2
  // gives true below.
  EXPECT_FALSE(a1.first_launch);
  EXPECT_FALSE(a1.created_at);
  EXPECT_FALSE(t->at("a2").remote);
  EXPECT_TRUE(t->at("a2").first_launch);
  EXPECT_EQ(t->at("a3").transport, "wsl");
}

TEST(PlaceState, LookupsUnderTheirLocks) {
  AppState st;
  *st.get<CommandRunState>().claude_theme.lock() = true;
  // The write above holds its lock only for that one statement, so the lookup runs with nothing
  // held.
  EXPECT_TRUE(st.get<CommandRunState>().claude_theme_dark());
}

}  // namespace
}  // namespace quorrin::agents
