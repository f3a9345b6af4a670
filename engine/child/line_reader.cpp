#include "engine/child/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/os/os.h"
#include "base/text/utf8.h"
#include "engine/fleet/text.h"

namespace quorrin::child {

namespace {

constexpr size_t kKeepLimit = 65536;  // a line buffer larger than this is not kept
constexpr size_t kStartCapacity = 8192;

}  // namespace

LineFramer::LineFramer(uint64_t max_len) : max_len_(max_len) { reset_line_buffer(); }

void LineFramer::reset_line_buffer() {
  std::string fresh;
  if (max_len_ > 0) fresh.reserve(static_cast<size_t>(std::min<uint64_t>(max_len_, kStartCapacity)));
  line_.swap(fresh);
}

void LineFramer::begin() {
  if (line_.capacity() > kKeepLimit) reset_line_buffer();
  line_.clear();
  truncated_ = false;
}

LineResult LineFramer::finish_line() {
  LineResult r;
  r.kind = LineKind::Line;
  bool valid = fleet::ascii_only(line_) || text::utf8_valid(line_);
  if (line_.size() <= kKeepLimit) {
    // Short lines are copied so the buffer's allocation is kept.
    r.text = valid ? std::string(line_) : text::utf8_lossy(line_);
    line_.clear();
  } else {
    // Long lines hand the buffer over instead of copying it.
    r.text = valid ? std::move(line_) : text::utf8_lossy(line_);
    reset_line_buffer();
  }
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
    uint64_t grow = std::max<uint64_t>(2 * static_cast<uint64_t>(line_.capacity()), need);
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
    : source_(source), framer_(max_len) {}

boost::asio::awaitable<LineResult> LineReader::next_line() {
  framer_.begin();
  while (true) {
    if (pos_ == fill_) {
      auto [ec, n] =
          co_await source_.async_read_some(boost::asio::buffer(buf_), boost::asio::as_tuple(boost::asio::use_awaitable));
      pos_ = fill_ = 0;
      if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return framer_.end_of_input();
      if (ec) {
        LineResult r;
        r.kind = LineKind::ReadError;
        r.error = to_std_error(ec);
        co_return r;
      }
      fill_ = n;
    }
    std::optional<LineResult> out;
    pos_ += framer_.feed(std::string_view(buf_.data() + pos_, fill_ - pos_), out);
    if (out) co_return std::move(*out);
  }
}

std::error_code to_std_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os::errno_code(ec.value());
  if (ec == boost::asio::error::operation_aborted) return std::make_error_code(std::errc::operation_canceled);
  return std::make_error_code(std::errc::io_error);
}

}  // namespace quorrin::child
