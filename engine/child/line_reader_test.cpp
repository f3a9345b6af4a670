/*
 * Checks LineFramer on hand-cut reads and LineReader on real pipes. The framer tables go through a
 * helper that drives begin, feed and end_of_input and turns the results into short words, so a
 * case is a list of reads and the words expected from them. The reader tests run a coroutine on a
 * local io_context: one takes single lines from a child process, the other whole batches from a
 * pipe.
 */
#include "engine/child/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/child/child_test_support.h"
#include "engine/fleet/spawn.h"

namespace quorrin::child {
namespace {

// Runs the framing over `reads` (each element one read of the pipe) the way
// LineReader does, and writes the results as words: L:<text>, O:<len>:<kept>, E.
std::vector<std::string> frame(uint64_t max_len, std::vector<std::string> reads) {
  LineFramer f(max_len);
  std::vector<std::string> out;
  size_t next = 0;
  std::string buf;
  size_t pos = 0;
  while (true) {
    f.begin();
    std::optional<LineResult> r;
    while (!r) {
      if (pos == buf.size()) {
        // Input left without an LF comes out here as a line, and the next round asks again and
        // gets End: "abc" gives L:abc, then E.
        if (next == reads.size()) {
          r = f.end_of_input();
          break;
        }
        // An element must not be empty: feed would take the empty chunk as proof that no LF
        // follows a held CR and put the CR back into the line.
        buf = reads[next++];
        pos = 0;
      }
      // feed stops after one result, so the rest of `buf` waits for the next round: of "a\r\nb\n"
      // the first call consumes 3 bytes and the second starts at "b".
      pos += f.feed(std::string_view(buf).substr(pos), r);
    }
    if (r->kind == LineKind::End) {
      out.push_back("E");
      return out;
    }
    if (r->kind == LineKind::Line) out.push_back("L:" + r->text);
    // The kept head has to be read before the next begin(), which drops it.
    if (r->kind == LineKind::Oversize)
      out.push_back("O:" + std::to_string(r->len) + ":" + std::string(*f.truncated_prefix(100)));
  }
}

TEST(LineFramer, Terminators) {
  // A CR at the end of a read is held until the next one: "\n" drops it, "x\n" puts it back as
  // "a\rx". A lone "\r" at the end of input still makes an empty line. The literal "\xFF" "A" is
  // split because the A would otherwise be read as a further hex digit.
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\r\nb\n"}, {"L:a", "L:b", "E"}},
      {{"a\r", "\nb\n"}, {"L:a", "L:b", "E"}},
      {{"a\r", "x\n"}, {"L:a\rx", "E"}},
      {{"a\rb\n"}, {"L:a\rb", "E"}},
      {{"abc"}, {"L:abc", "E"}},
      {{"abc\r"}, {"L:abc", "E"}},
      {{"\r"}, {"L:", "E"}},
      {{"\n"}, {"L:", "E"}},
      {{"ab", "c", "d\n", "\n"}, {"L:abcd", "L:", "E"}},
      {{}, {"E"}},
      {{"\xFF" "A\n"}, {"L:\xEF\xBF\xBD" "A", "E"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& r : c.reads) shown += "[" + r + "]";
    EXPECT_EQ(frame(1 << 20, c.reads), c.want) << shown;
  }
}

TEST(LineFramer, CapKeepsTheHeadAndSkipsTheRest) {
  // The length counts the record up to the end of the read that crossed the cap, not what is
  // skipped later: "abcdefg", "hij", "klm\n" reports 7. In "abc\r", "d\n" the total is 3 + 1 + 1 =
  // 5, and the one byte of room left goes to the CR.
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> want;
  } cases[] = {
      {{"abcd\n"}, {"L:abcd", "E"}},                           // exactly the cap is not oversize
      {{"abcdef\nxy\n"}, {"O:6:abcd", "L:xy", "E"}},
      {{"abc", "defgh\nz\n"}, {"O:8:abcd", "L:z", "E"}},
      {{"abcdefg", "hij", "klm\nok\n"}, {"O:7:abcd", "L:ok", "E"}},  // skipped across reads
      {{"abcdefg", "hij"}, {"O:7:abcd", "E"}},                   // end of file while skipping
      {{"abcd\r", "\n"}, {"L:abcd", "E"}},                        // the held CR of a CR LF does not count
      {{"abc\r", "d\n"}, {"O:5:abc\r", "E"}},                     // a held CR put back counts first
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& r : c.reads) shown += "[" + r + "]";
    EXPECT_EQ(frame(4, c.reads), c.want) << shown;
  }
}

TEST(LineFramer, BigLineBufferIsReleased) {
  LineFramer f(32u << 20);
  std::string big(1u << 20, 'x');
  std::optional<LineResult> r;
  f.begin();
  // Without an LF the whole chunk is consumed and buffered, but no result is set yet.
  size_t used = f.feed(big, r);
  EXPECT_EQ(used, big.size());
  EXPECT_FALSE(r);
  r = f.end_of_input();
  ASSERT_EQ(r->kind, LineKind::Line);
  EXPECT_EQ(r->text.size(), big.size());
  f.begin();
  // The line's text took the buffer with it, so only the capacity of a fresh empty string should
  // remain.
  EXPECT_LT(f.line_capacity(), 64u) << "a huge record must not pin its buffer";
}

// The real pipe: a fake harness writing records at and over the 32 MiB cap.
TEST(LineReader, RecordsUpToAndOverTheCapFromAChild) {
  // 32 MiB exactly: the first record fits, the second is one byte over.
  constexpr uint64_t cap = 33554432;
  fleet::ProcCommand cmd;
  cmd.program = QUORRIN_FAKE_HARNESS;
  cmd.args = {"--script",
              "start\n"
              "  record 33554432\n"
              "  emit {\"after\":1}\n"
              "  record 33554433\n"
              "  emit {\"after\":2}\n"
              "  raw tail-without-newline"};
  cmd.in = fleet::Stdio::null;
  cmd.out = fleet::Stdio::pipe;
  auto child = fleet::proc_spawn_locked(cmd);
  ASSERT_TRUE(child);
  boost::asio::io_context io;
  boost::asio::posix::stream_descriptor pipe(io, child->take_stdout().release());
  auto f = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        LineReader reader(pipe, cap);
        std::vector<std::string> got;
        while (true) {
          LineResult r = co_await reader.next_line();
          if (r.kind == LineKind::End) break;
          if (r.kind == LineKind::Line) {
            // Long lines are recorded by size, so a failure does not print 32 MiB of text.
            got.push_back(r.text.size() > 100 ? "line of " + std::to_string(r.text.size()) : r.text);
          } else if (r.kind == LineKind::Oversize) {
            got.push_back("oversize kept " + std::to_string(r.text.size()) + (r.len > cap ? " over" : " under"));
          } else {
            got.push_back("error");
            break;
          }
        }
        co_return got;
      },
      boost::asio::use_future);
  // The coroutine runs on this thread inside run(), so f.get() has to come after it; called
  // earlier, it would block forever.
  io.run();
  EXPECT_EQ(f.get(), (std::vector<std::string>{"line of 33554432", "{\"after\":1}", "oversize kept 33554432 over",
                                               "{\"after\":2}", "tail-without-newline"}));
  (void)child->wait();
}

// Everything one read brought comes out as one batch, a line split across
// writes is joined, and the end follows the last line; the reader keeps no
// buffer of its own between reads.
TEST(LineReader, OneReadIsOneBatch) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  boost::asio::io_context io;
  boost::asio::posix::stream_descriptor pipe(io, fds[0]);
  // Two whole records, the second ended by CR LF, and the start of a third that the later write
  // completes.
  const std::string first = "{\"a\":1}\n{\"b\":2}\r\n{\"c\":";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  auto f = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::vector<std::string>>> {
        LineReader reader(pipe, 1024);
        std::vector<std::vector<std::string>> batches;
        for (bool ended = false; !ended;) {
          std::vector<LineResult> batch;
          co_await reader.next_batch(batch);
          auto& words = batches.emplace_back();
          for (auto& r : batch) {
            words.push_back(r.kind == LineKind::Line ? r.text : r.kind == LineKind::End ? "E" : "?");
            // A read error ends the loop too; it shows as "?" and fails the comparison below.
            ended = ended || r.kind != LineKind::Line;
          }
          // Written only after the first batch is taken, so that batch cannot contain it. Closing
          // the write end gives the end of input; without it the loop would wait forever.
          if (batches.size() == 1) {
            const std::string rest = "3}\ntail";
            (void)!::write(fds[1], rest.data(), rest.size());
            ::close(fds[1]);
          }
        }
        co_return batches;
      },
      boost::asio::use_future);
  io.run();
  auto got = f.get();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // The later batches are joined into one list, so the test fixes the order of their results but
  // not how the reads divided them.
  std::vector<std::string> rest;
  for (size_t i = 1; i < got.size(); ++i) rest.insert(rest.end(), got[i].begin(), got[i].end());
  EXPECT_EQ(rest, (std::vector<std::string>{"{\"c\":3}", "tail", "E"}));
}

}  // namespace
}  // namespace quorrin::child
