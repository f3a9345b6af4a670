// Framing of a child's output into lines. A line ends at LF (a CR right
// before it is dropped, also when the two arrive in different reads); a
// record longer than the cap is never held whole: its head (cap bytes) is
// kept, the rest skipped up to the next LF, and the caller is told
// Oversize. Lines come out as UTF-8 with invalid sequences replaced.
//
// LineFramer is the pure rule set, fed with chunks of buffered input; it
// holds memory only for a line that is split across reads. LineReader runs
// it over a pipe: each read goes into a buffer of the reading thread and is
// framed whole at once, so an idle reader holds no buffer, and everything
// one read brought can be taken as one batch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/container/fifo.h"

namespace quorrin::child {

enum class LineKind : uint8_t { Line, Oversize, End, ReadError };

struct LineResult {
  LineKind kind = LineKind::End;
  std::string text;        // Line: the line without its terminator; Oversize (from
                           // LineReader): the head that was kept
  uint64_t len = 0;        // Oversize: the bytes of the record seen so far
  std::error_code error;   // ReadError
};

class LineFramer {
 public:
  explicit LineFramer(uint64_t max_len);

  // Starts one next_line call.
  void begin();
  // Offers the buffered chunk (not empty). Returns how many of its bytes
  // were consumed; `out` is set when a result is complete.
  size_t feed(std::string_view chunk, std::optional<LineResult>& out);
  // The input ended during this call.
  LineResult end_of_input();

  // After an Oversize result: the first min(kept, limit) bytes of the record.
  std::optional<std::string_view> truncated_prefix(size_t limit) const;
  size_t line_capacity() const { return line_.capacity(); }

 private:
  LineResult finish_line();
  void reset_line_buffer();

  uint64_t max_len_;
  std::string line_;
  bool discarding_ = false;
  bool truncated_ = false;
  bool pending_cr_ = false;
};

class LineReader {
 public:
  // The reading thread's buffer: one read takes at most this much.
  static constexpr size_t kReadBuffer = 65536;
  // Reads in a row before the reader lets other work of its thread run.
  static constexpr int kReadsBeforeYield = 8;

  // Puts `source` in non-blocking mode: reads are tried at once and waited
  // for only when the pipe is empty.
  LineReader(boost::asio::posix::stream_descriptor& source, uint64_t max_len);

  // The next result; after End or ReadError the caller stops.
  boost::asio::awaitable<LineResult> next_line();
  // Results of the last read not taken yet, or the end seen: next_line
  // answers without reading.
  bool has_pending() const { return !pending_.empty() || ended_; }
  // Appends every result the next read brought (at least one); End or
  // ReadError, when it comes, is the last.
  boost::asio::awaitable<void> next_batch(std::vector<LineResult>& out);

 private:
  boost::asio::awaitable<void> fill();
  void frame(std::string_view chunk);

  boost::asio::posix::stream_descriptor& source_;
  LineFramer framer_;
  container::Fifo<LineResult> pending_;
  bool ended_ = false;
  int reads_in_a_row_ = 0;
};

// The operating system's error behind an asio error, for kind texts.
std::error_code to_std_error(const boost::system::error_code& ec);

}  // namespace quorrin::child
