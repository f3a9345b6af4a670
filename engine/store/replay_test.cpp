/*
 * Compares the replay copies as serialized text, so the order of members counts as well as their
 * values, and checks the context usage at an ordinary sum and at the top of the range.
 */
#include "engine/store/replay.h"

#include <gtest/gtest.h>

#include "base/json/write.h"
#include "engine/store/test_support.h"

namespace quorrin::store {
namespace {

using testing::J;

TEST(Replay, ObservedCopiesAndSlots) {
  // The member already exists between "a" and "b": it must stay there while its 0 becomes 9.
  EXPECT_EQ(json::to_text(observed_copy({J(R"({"a":1,"quorrin_observed_at_ms":0,"b":2})"), 9})),
            R"({"a":1,"quorrin_observed_at_ms":9,"b":2})");
  EXPECT_EQ(json::to_text(observed_copy({J(R"([1])"), 9})), "[1]");
  EXPECT_EQ(json::to_text(observed_copy({J(R"({"a":1})"), 9})), R"({"a":1,"quorrin_observed_at_ms":9})");

  std::optional<UserSlot> user = UserSlot{J("1"), std::string("same")};
  EXPECT_FALSE(replay_user(user, "same"));
  EXPECT_TRUE(replay_user(user, "other"));
  // With no recorded text, the same argument that was held back above is now replayed.
  user->text.reset();
  EXPECT_TRUE(replay_user(user, "same"));
  EXPECT_FALSE(replay_user(std::nullopt, "x"));

  auto wf = replay_workflow(WorkflowSlot{{J(R"({"w":1})"), 3}, J("[2]")});
  ASSERT_TRUE(wf);
  EXPECT_EQ(json::to_text(wf->notification), R"({"w":1,"quorrin_observed_at_ms":3})");
  EXPECT_EQ(json::to_text(*wf->progress), "[2]");
  EXPECT_FALSE(replay_muse_workflow(false, ObservedNotification{J("{}"), 1}));
  EXPECT_TRUE(replay_muse_workflow(true, ObservedNotification{J("{}"), 1}));

  TasksSlot tasks{J(R"({"lead":1})"), {}};
  EXPECT_TRUE(replay_tasks(tasks).empty());  // no records: not even the leading value
  // Inserted as "b" then "a", so finding "a" at out[1] shows key order rather than insertion
  // order.
  tasks.records.emplace("b", ObservedNotification{J(R"({"k":"b"})"), 2});
  tasks.records.emplace("a", ObservedNotification{J(R"({"k":"a"})"), 1});
  auto out = replay_tasks(tasks);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(json::to_text(out[0]), R"({"lead":1})");
  EXPECT_EQ(json::to_text(out[1]), R"({"k":"a","quorrin_observed_at_ms":1})");
}

TEST(Replay, MuseContextUsage) {
  EXPECT_EQ(json::to_text(muse_context_usage("s1", 10, 5)),
            R"({"jsonrpc":"2.0","method":"session/contextUsage","params":{"sessionId":"s1","usedTokens":15}})");
  // A plain 64-bit sum would wrap round to 1 here.
  EXPECT_EQ(muse_context_usage("s", UINT64_MAX, 2).at("params").at("usedTokens"), UINT64_MAX);
}

}  // namespace
}  // namespace quorrin::store
