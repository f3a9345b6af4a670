// The small queue agents keep: order, and room given back when it runs empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/container/fifo.h"

namespace quorrin::container {
namespace {

TEST(Fifo, KeepsOrderAndGivesRoomBackWhenEmpty) {
  Fifo<std::string> q;
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);  // nothing before the first push

  // Interleaved pushes and pops across the compaction point keep the order.
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 7; ++i) q.push_back(std::to_string(next_in++));
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(q.front(), std::to_string(next_out++));
      q.pop_front();
    }
    ASSERT_EQ(q.size(), static_cast<size_t>(next_in - next_out));
    // Compaction keeps the room in step with what is queued, not with all
    // that ever passed through.
    ASSERT_LE(q.capacity(), 4 * q.size() + 64);
  }
  std::vector<std::string> rest(q.begin(), q.end());
  ASSERT_EQ(rest.size(), q.size());
  for (const auto& s : rest) EXPECT_EQ(s, std::to_string(next_out++));

  while (!q.empty()) q.pop_front();
  EXPECT_EQ(q.capacity(), 0u);

  q.push_back("a");
  q.push_back("b");
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);
}

}  // namespace
}  // namespace quorrin::container
