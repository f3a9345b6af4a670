#include "engine/child/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

#include "base/os/os.h"
#include "base/text/utf8.h"
#include "engine/fleet/text.h"

namespace quorrin::child {

namespace {

// A line buffer grows from this size at least.
constexpr size_t kStartCapacity = 8192;

bool text_valid(std::string_view s) { return fleet::ascii_only(s) || text::utf8_valid(s); }

// Out of line, and asked for again after every suspension: a coroutine may
// resume on another thread, and the address of a thread_local must not be
// carried across. Left uninitialised: a page of it becomes resident only
// when a read reaches it, so a thread that only ever read short lines holds
// one page, not 64 KiB (every I/O thread gets one of these).
[[gnu::noinline]] char* thread_read_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[LineReader::kReadBuffer]);
  return buf.get();
}

}  // namespace

LineFramer::LineFramer(uint64_t max_len) : max_len_(max_len) {}

void LineFramer::reset_line_buffer() { std::string().swap(line_); }

void LineFramer::begin() {
  // What an oversize record kept is let go with the next line.
  if (truncated_) reset_line_buffer();
  line_.clear();
  truncated_ = false;
}

// The line's text takes the buffer with it: the framer keeps no memory
// between lines.
LineResult LineFramer::finish_line() {
  LineResult r;
  r.kind = LineKind::Line;
  r.text = text_valid(line_) ? std::move(line_) : text::utf8_lossy(line_);
  reset_line_buffer();
  return r;
}

size_t LineFramer::feed(std::string_view chunk, std::optional<LineResult>& out) {
  if (discarding_) {
    const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
    if (!lf) return chunk.size();
    discarding_ = false;
    return static_cast<size_t>(static_cast<const char*>(lf) - chunk.data()) + 1;
  }

  const void* lfp = std::memchr(chunk.data(), '\n', chunk.size());
  bool found = lfp != nullptr;
  size_t i = found ? static_cast<size_t>(static_cast<const char*>(lfp) - chunk.data()) : chunk.size();
  size_t consumed = found ? i + 1 : chunk.size();

  // A CR held from the last chunk: dropped when this chunk opens with the LF
  // it belonged to, otherwise put back in front.
  bool reinsert_cr = pending_cr_ && !(found && i == 0);
  pending_cr_ = false;
  size_t content = i;
  bool hold_cr = false;
  if (content > 0 && chunk[content - 1] == '\r') {
    --content;
    hold_cr = !found;
  }

  uint64_t total = line_.size() + content + (reinsert_cr ? 1 : 0);
  // A whole line in this chunk: its text is made straight from it.
  if (found && line_.empty() && !reinsert_cr && total <= max_len_) {
    std::string_view t(chunk.data(), content);
    LineResult r;
    r.kind = LineKind::Line;
    r.text = text_valid(t) ? std::string(t) : text::utf8_lossy(t);
    out = std::move(r);
    return consumed;
  }
  if (total > max_len_) {
    size_t room = static_cast<size_t>(max_len_ - line_.size());
    if (reinsert_cr && room > 0) {
      line_.push_back('\r');
      --room;
    }
    line_.append(chunk.data(), std::min(room, content));
    truncated_ = true;
    discarding_ = !found;
    LineResult r;
    r.kind = LineKind::Oversize;
    r.len = total;
    out = std::move(r);
    return consumed;
  }

  size_t need = line_.size() + content + (reinsert_cr ? 1 : 0);
  if (need > line_.capacity()) {
    uint64_t grow = std::max<uint64_t>({2 * static_cast<uint64_t>(line_.capacity()), need, kStartCapacity});
    line_.reserve(static_cast<size_t>(std::min<uint64_t>(max_len_, grow)));
  }
  if (reinsert_cr) line_.push_back('\r');
  line_.append(chunk.data(), content);
  pending_cr_ = hold_cr;
  if (found) out = finish_line();
  return consumed;
}

LineResult LineFramer::end_of_input() {
  if (discarding_) {
    discarding_ = false;
    return LineResult{};
  }
  if (!line_.empty() || pending_cr_) {
    pending_cr_ = false;
    return finish_line();
  }
  return LineResult{};
}

std::optional<std::string_view> LineFramer::truncated_prefix(size_t limit) const {
  if (!truncated_) return std::nullopt;
  return std::string_view(line_).substr(0, limit);
}

LineReader::LineReader(boost::asio::posix::stream_descriptor& source, uint64_t max_len)
    : source_(source), framer_(max_len) {
  boost::system::error_code ignored;
  source_.non_blocking(true, ignored);
}

void LineReader::frame(std::string_view chunk) {
  while (!chunk.empty()) {
    std::optional<LineResult> out;
    size_t used = framer_.feed(chunk, out);
    chunk.remove_prefix(used);
    if (!out) continue;
    if (out->kind == LineKind::Oversize) {
      // Taken now: the framer's head goes with the next line it starts.
      if (auto head = framer_.truncated_prefix(SIZE_MAX)) out->text.assign(*head);
    }
    pending_.push_back(std::move(*out));
    framer_.begin();
  }
}

// One read, framed whole into `pending_` before anything else runs on this
// thread, so the thread's buffer is free again when this returns; or the
// end of the input.
boost::asio::awaitable<void> LineReader::fill() {
  for (;;) {
    if (++reads_in_a_row_ > kReadsBeforeYield) {
      reads_in_a_row_ = 0;
      co_await boost::asio::post(source_.get_executor(), boost::asio::use_awaitable);
    }
    char* buf = thread_read_buffer();
    boost::system::error_code ec;
    size_t n = source_.read_some(boost::asio::buffer(buf, kReadBuffer), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      reads_in_a_row_ = 0;
      auto [wec] = co_await source_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec && wec != boost::asio::error::operation_aborted) ec = wec;
      else if (!source_.is_open()) ec = boost::asio::error::operation_aborted;
      else continue;
    }
    if (ec == boost::asio::error::eof || (!ec && n == 0)) {
      ended_ = true;
      LineResult end = framer_.end_of_input();
      if (end.kind == LineKind::Line) pending_.push_back(std::move(end));
      pending_.push_back(LineResult{});
      co_return;
    }
    if (ec) {
      ended_ = true;
      LineResult r;
      r.kind = LineKind::ReadError;
      r.error = to_std_error(ec);
      pending_.push_back(std::move(r));
      co_return;
    }
    frame(std::string_view(buf, n));
    if (!pending_.empty()) co_return;
  }
}

boost::asio::awaitable<LineResult> LineReader::next_line() {
  if (pending_.empty() && !ended_) co_await fill();
  if (pending_.empty()) co_return LineResult{};
  LineResult r = std::move(pending_.front());
  pending_.pop_front();
  co_return r;
}

boost::asio::awaitable<void> LineReader::next_batch(std::vector<LineResult>& out) {
  if (pending_.empty() && !ended_) co_await fill();
  if (pending_.empty()) {
    out.emplace_back();
    co_return;
  }
  pending_.take_all(out);
}

std::error_code to_std_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os::errno_code(ec.value());
  if (ec == boost::asio::error::operation_aborted) return std::make_error_code(std::errc::operation_canceled);
  return std::make_error_code(std::errc::io_error);
}

}  // namespace quorrin::child
