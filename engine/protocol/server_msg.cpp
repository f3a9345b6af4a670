#include "engine/protocol/server_msg.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log/log.h"
#include "base/text/utf8.h"

namespace quorrin::protocol {

namespace {

template <class S>
void write_envelope(S& s, std::optional<std::string_view> agent_id, const ServerMsg& msg) {
  s.append("{\"v\":2", 6);
  if (agent_id) {
    s.append(",\"agentId\":", 11);
    json::write_string(s, *agent_id);
  }
  protocol_write_msg(s, msg, true);
  s.put('}');
}

// The room to reserve for a message's text: only a hydrated batch, or an
// event carrying a large record's own text, is large enough for the
// growing steps to matter.
size_t text_size_hint(const ServerMsg& msg) {
  constexpr size_t kSmall = 128;
  if (const auto* h = std::get_if<server::Hydrated>(&msg)) return kSmall + 256 + h->records.size_hint();
  if (const auto* e = std::get_if<server::Event>(&msg)) {
    if (auto text = e->payload.text()) return kSmall + text->size();
  }
  return kSmall;
}

}  // namespace

std::string protocol_encode_envelope(std::optional<std::string_view> agent_id, const ServerMsg& msg) {
  // Most texts are written into a buffer this thread keeps, then copied out
  // at their exact size: one allocation per frame, and no room held idle in
  // the out-queues. Large ones are written in place into room reserved once.
  constexpr size_t kScratchKeep = 256 * 1024;
  size_t hint = text_size_hint(msg) + (agent_id ? agent_id->size() : 0);
  auto write_into = [&](std::string& text) {
    json::BufferSink s{text};
    write_envelope(s, agent_id, msg);
  };
  if (hint > kScratchKeep) {
    std::string out;
    out.reserve(hint);
    write_into(out);
    return out;
  }
  thread_local std::string scratch;
  scratch.clear();
  write_into(scratch);
  std::string out(scratch);
  if (scratch.capacity() > kScratchKeep) std::string().swap(scratch);
  return out;
}

void CappedBuffer::reserve_for(size_t n) {
  if (bytes_.capacity() - bytes_.size() >= n) return;
  uint64_t want = std::min<uint64_t>(limit_, std::max<uint64_t>(2 * uint64_t(bytes_.capacity()), bytes_.size() + n));
  // A fresh string reserved at the target: growing in place may round the
  // capacity up past the limit.
  std::string grown;
  grown.reserve(static_cast<size_t>(want));
  grown.append(bytes_);
  bytes_.swap(grown);
}

void CappedBuffer::append_slow(const char* p, size_t n) {
  written_ = n > std::numeric_limits<uint64_t>::max() - written_ ? std::numeric_limits<uint64_t>::max() : written_ + n;
  if (written_ > limit_) {
    if (bytes_.capacity() > 0 || !bytes_.empty()) std::string().swap(bytes_);
    return;
  }
  reserve_for(n);
  bytes_.append(p, n);
}

char* CappedBuffer::ensure(size_t n) {
  if (written_ <= limit_ && limit_ - written_ >= n) {
    in_scratch_ = false;
    reserve_for(n);
    mark_ = bytes_.size();
    bytes_.resize_and_overwrite(mark_ + n, [](char*, size_t size) { return size; });
    return bytes_.data() + mark_;
  }
  in_scratch_ = true;
  if (scratch_.size() < n) scratch_.resize(n);
  return scratch_.data();
}

void CappedBuffer::commit(char* end) {
  if (!in_scratch_) {
    size_t n = static_cast<size_t>(end - (bytes_.data() + mark_));
    bytes_.resize(mark_ + n);
    written_ += n;
    return;
  }
  // Past (or about to pass) the limit: counted, and kept only if it still fits.
  append(scratch_.data(), static_cast<size_t>(end - scratch_.data()));
}

EnvelopeOutcome protocol_write_envelope(std::string_view agent_id, const ServerMsg& msg, uint64_t limit) {
  CappedBuffer buf(limit);
  buf.reserve(text_size_hint(msg) + agent_id.size());
  write_envelope(buf, std::optional<std::string_view>(agent_id), msg);
  if (buf.written() > limit) return EnvelopeTooLarge{buf.written() - limit};
  if (!text::utf8_valid(buf.bytes())) {
    log::warn("tillerd.encode_failed").kv("err", "invalid utf-8 in envelope text");
    return EnvelopeFailed{};
  }
  return EnvelopeReady{buf.take()};
}

std::string_view server_msg_type(const ServerMsg& m) { return kServerMsgWords[m.index()]; }

}  // namespace quorrin::protocol
