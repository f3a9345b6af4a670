#include "engine/child/stdin_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "engine/child/child_test_support.h"

namespace quorrin::child {
namespace {

using namespace testing;
using ::testing::HasSubstr;

std::vector<std::string> lines(size_t n, size_t len = 0) { return std::vector<std::string>(n, std::string(len, 'x')); }

// The limits without a writer: nothing drains, so the counts are exact.
TEST(StdinQueue, BoundedLimitsAreInclusive) {
  StdinQueue q(1024, 67174400);
  EXPECT_EQ(child_stdin_enqueue_lines(q, lines(1023), true), EnqueueResult::Queued);
  EXPECT_EQ(child_stdin_enqueue_lines(q, lines(1), true), EnqueueResult::Queued);  // reaches 1024
  EXPECT_EQ(child_stdin_enqueue_lines(q, lines(1), true), EnqueueResult::Refused);
  EXPECT_EQ(child_stdin_enqueue_lines(q, lines(5), false), EnqueueResult::Queued) << "protocol lines are not bounded";
  EXPECT_EQ(q.counts().lines, 1029u);
  EXPECT_EQ(child_stdin_enqueue_lines(q, {}, true), EnqueueResult::Queued);

  StdinQueue b(1024, 100);
  // 99 bytes of text + its LF = exactly the byte limit.
  EXPECT_EQ(child_stdin_enqueue_lines(b, lines(1, 99), true), EnqueueResult::Queued);
  EXPECT_EQ(child_stdin_enqueue_lines(b, lines(1, 0), true), EnqueueResult::Refused);
  EXPECT_EQ(b.counts().bytes, 100u);
}

TEST(StdinQueue, SendLineIsBounded) {
  StdinQueue q(1, 1000);
  ASSERT_TRUE(child_stdin_send_line(q, "one"));
  auto refused = child_stdin_send_line(q, "two");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChildErrorKind::busy);
  EXPECT_EQ(refused.error().code(), "childBusy");
  EXPECT_EQ(refused.error().text(), "claude child is not reading its input; message not delivered");
}

// A harness that stops reading: bounded sends are refused once the pipe and
// the queue are full, and when it reads again it gets every accepted line,
// whole and in order, nothing else.
TEST(StdinWriter, FullQueueRefusesAndLosesNothing) {
  IoThreads io;
  EventLog ev;
  auto spawn = fake_spawn("full",
                          "start\n"
                          "  stop-reading\n"
                          "  emit {\"ready\":true}\n"
                          "signal USR1\n"
                          "  resume-reading\n"
                          "on json n=*\n"
                          "  emit {\"got\":${n},\"len\":${len}}\n");
  spawn.options.stdin_max_lines = 8;
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(ev.wait_count<StdoutRecord>(1));

  // 16 KiB lines: the pipe holds only a few, then the queue fills up.
  const std::string pad(16384, 'p');
  size_t accepted = 0;
  EnqueueResult r = EnqueueResult::Queued;
  auto fill = [&] {
    r = EnqueueResult::Queued;
    while (accepted < 64 && r == EnqueueResult::Queued) {
      std::string line = "{\"n\":" + std::to_string(accepted) + ",\"len\":" + std::to_string(pad.size()) +
                         ",\"pad\":\"" + pad + "\"}";
      r = child_stdin_enqueue_lines(*(*child)->stdin_queue, {line}, true);
      if (r == EnqueueResult::Queued) ++accepted;
    }
  };
  fill();
  // The writer may still be moving lines into the pipe; once the pipe is
  // full nothing leaves the queue, and the next fill finds it full for good.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fill();
  EXPECT_EQ(r, EnqueueResult::Refused);
  EXPECT_GE(accepted, 8u);
  EXPECT_LT(accepted, 64u);
  auto busy = child_stdin_send_line(*(*child)->stdin_queue, "{}");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "childBusy");

  ::kill(static_cast<pid_t>((*child)->pid), SIGUSR1);
  ASSERT_TRUE(ev.wait_count<StdoutRecord>(1 + accepted));
  auto recs = ev.all<StdoutRecord>();
  ASSERT_EQ(recs.size(), 1 + accepted);
  for (size_t i = 0; i < accepted; ++i)
    EXPECT_EQ(record_text(recs[1 + i]), "{\"got\":" + std::to_string(i) + ",\"len\":16384}");
  child_signal(**child, SIGKILL);
  ASSERT_TRUE(ev.wait_exit());
}

TEST(StdinWriter, BatchesInOrderAndCloseDropsTheRest) {
  IoThreads io;
  EventLog ev;
  DebugLines debug;
  LogCapture logs;
  auto spawn = fake_spawn("order",
                          "on any\n"
                          "  emit {\"line\":${@line}}\n"
                          "eof\n"
                          "  emit {\"eof\":true}\n"
                          "  exit 0\n");
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(child);
  auto& q = *(*child)->stdin_queue;
  EXPECT_EQ(child_stdin_enqueue_lines(q, {"a1", "a2", "a3"}, false), EnqueueResult::Queued);
  EXPECT_EQ(child_stdin_enqueue_lines(q, {""}, true), EnqueueResult::Queued);
  EXPECT_EQ(child_stdin_enqueue_lines(q, {"b1", "b2"}, true), EnqueueResult::Queued);
  ASSERT_TRUE(ev.wait_count<StdoutRecord>(6));
  auto recs = ev.all<StdoutRecord>();
  std::vector<std::string> got;
  for (auto& r : recs) got.push_back(record_text(r));
  EXPECT_EQ(got, (std::vector<std::string>{R"({"line":"a1"})", R"({"line":"a2"})", R"({"line":"a3"})",
                                           R"({"line":""})", R"({"line":"b1"})", R"({"line":"b2"})"}));
  // Every line written: the queue has given its room back.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(q.shared()->mu);
    return q.shared()->lines.empty();
  }));
  {
    std::lock_guard lk(q.shared()->mu);
    EXPECT_EQ(q.shared()->lines.capacity(), 0u);
  }

  // Closing stdin: the harness sees end of input; later sends are refused as closed.
  child_stdin_close_request(q);
  ASSERT_TRUE(ev.wait_exit());
  EXPECT_EQ(record_text(ev.all<StdoutRecord>().back()), R"({"eof":true})");
  EXPECT_EQ(child_stdin_enqueue_lines(q, {"late"}, false), EnqueueResult::Closed);
  auto closed = child_stdin_send_line(q, "late");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "child stdin is closed");
  EXPECT_EQ(closed.error().code(), "noChild");
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_stdin agent=order bytes=3").size(), 5u);
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_stdin agent=order bytes=1").size(), 1u);
  // The writer logs its close after the pipe is shut, so the child may be gone first.
  ASSERT_TRUE(wait_for_line(logs, "tillerd.child_stdin_closed"));
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_stdin_closed agent=order dropped=0").size(), 1u);
}

TEST(StdinWriter, CloseAbandonsABlockedWriteAndCountsTheDropped) {
  IoThreads io;
  EventLog ev;
  DebugLines debug;
  LogCapture logs;
  auto spawn = fake_spawn("stuck", "start\n  stop-reading\n  emit {\"ready\":true}\n");
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(ev.wait_count<StdoutRecord>(1));
  auto& q = *(*child)->stdin_queue;
  // One line larger than the pipe keeps the writer inside a write.
  EXPECT_EQ(child_stdin_enqueue_lines(q, {std::string(1 << 20, 'x'), "q1", "q2"}, false), EnqueueResult::Queued);
  // Once the writer has taken the big line it is inside its write.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(q.shared()->mu);
    return q.shared()->lines.size() == 2;
  }));
  child_stdin_close_request(q);
  ASSERT_TRUE(wait_for_line(logs, "tillerd.child_stdin_closed"));
  EXPECT_EQ(logs.matching("DEBUG tillerd.child_stdin_closed agent=stuck dropped=2").size(), 1u);
  EXPECT_TRUE(logs.matching("tillerd.child_stdin_write").empty()) << "an abandoned write is not an error";
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.counts().lines, 0u);
  child_signal(**child, SIGKILL);
  ASSERT_TRUE(ev.wait_exit());
}

TEST(StdinWriter, ChildExitingDuringAWriteEndsTheWriterOnce) {
  IoThreads io;
  EventLog ev;
  DebugLines debug;
  LogCapture logs;
  // The harness takes one line, then leaves without reading the rest.
  auto spawn = fake_spawn("gone", "once any\n  stop-reading\n  emit {\"bye\":true}\n  exit 4\n");
  auto child = child_spawn(io.io, spawn, ChildHooks{.events = ev.sender()});
  ASSERT_TRUE(child);
  auto& q = *(*child)->stdin_queue;
  EXPECT_EQ(child_stdin_enqueue_lines(q, {"first", std::string(4 << 20, 'y'), "after"}, false), EnqueueResult::Queued);
  ASSERT_TRUE(ev.wait_exit());
  ASSERT_TRUE(wait_for_line(logs, "tillerd.child_stdin_closed"));
  // The broken write is said once, unless the exit's close came first and
  // abandoned it.
  auto warn = logs.matching("tillerd.child_stdin_write");
  ASSERT_LE(warn.size(), 1u);
  if (!warn.empty()) {
    EXPECT_THAT(warn[0], HasSubstr("WARN tillerd.child_stdin_write agent=gone err=broken pipe"));
  }
  EXPECT_EQ(logs.matching("tillerd.child_stdin_closed").size(), 1u);
  auto exits = ev.all<ChildExit>();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].code, 4);
  ASSERT_TRUE(eventually([&] { return q.closed(); }));
  EXPECT_EQ(child_stdin_enqueue_lines(q, {"late"}, false), EnqueueResult::Closed);
}

}  // namespace
}  // namespace quorrin::child
