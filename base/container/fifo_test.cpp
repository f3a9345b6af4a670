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

// Handing everything over: appended in order to what `out` holds, or, into an
// empty `out`, swapped with its room so the next pushes reuse it.
TEST(Fifo, TakeAllAppendsOrSwapsRoom) {
  Fifo<std::string> q;
  std::vector<std::string> out{"x"};
  q.push_back("a");
  q.push_back("b");
  q.pop_front();
  q.push_back("c");
  q.take_all(out);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "b", "c"}));
  EXPECT_TRUE(q.empty());

  out.clear();
  out.reserve(8);
  const size_t room = out.capacity();
  for (const char* s : {"1", "2", "3"}) q.push_back(s);
  q.take_all(out);
  EXPECT_EQ(out, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), room);  // out's room, kept for the next pushes
  q.push_back("4");
  EXPECT_EQ(q.front(), "4");
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace quorrin::container
