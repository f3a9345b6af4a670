/*
 * Reads and writes WebSocket frames in memory, with no socket of its own. Received bytes enter
 * WsFrameReader through append, or through prepare and then commit; next takes one frame at a time
 * from the unread part, has ws_read_header check it, unmasks the payload and joins fragments into
 * a message. The buffer, the read position at_, the fault and the closed flag are shared by these
 * calls, and a fault or a close ends the reading for good. Writing goes the other way, from
 * ws_frame through ws_write_header and ws_apply_mask onto the end of the caller's string.
 */
#include "base/net/ws_frame.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/crypto.h"
#include "base/text/utf8.h"

namespace quorrin::net {

// Gives 0 for no fault, which ws_close_frame turns into a close without a code.
uint16_t ws_fault_close_code(WsFault f) {
  switch (f) {
    case WsFault::none: return 0;
    case WsFault::tooBig: return kWsCloseTooBig;
    case WsFault::badUtf8: return kWsCloseBadData;
    default: return kWsCloseProtocol;
  }
}

std::string_view ws_fault_text(WsFault f) {
  switch (f) {
    case WsFault::none: return "";
    case WsFault::reservedBits: return "protocol: reserved bits set";
    case WsFault::unmaskedFrame: return "protocol: unmasked client frame";
    case WsFault::maskedFrame: return "protocol: masked server frame";
    case WsFault::badLength: return "protocol: bad frame length";
    case WsFault::badControl: return "protocol: bad control frame";
    case WsFault::badOpcode: return "protocol: unknown opcode";
    case WsFault::badControlOpcode: return "protocol: unknown control opcode";
    case WsFault::continuationOutside: return "protocol: continuation without message";
    case WsFault::messageInside: return "protocol: new message inside a message";
    case WsFault::tooBig: return "capacity: message too long";
    case WsFault::badUtf8: return "utf8";
    case WsFault::badClose: return "protocol: bad close frame";
  }
  // Reached only by a value that no case names.
  return "protocol";
}

// A result with size 0 and no fault means the header is not all there yet; fh may then be half
// filled and is not to be used. The payload need not have arrived.
WsHeaderRead ws_read_header(std::string_view bytes, WsRole receiver) {
  WsHeaderRead r;
  if (bytes.size() < 2) return r;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  WsFrameHeader& fh = r.fh;
  fh.fin = p[0] & 0x80;
  fh.rsv1 = p[0] & 0x40;
  fh.rsv2 = p[0] & 0x20;
  fh.rsv3 = p[0] & 0x10;
  fh.op = p[0] & 0x0F;
  fh.mask = p[1] & 0x80;
  auto fault = [&r](WsFault f) {
    r.fault = f;
    return r;
  };
  // These checks need only the first two bytes, so a bad frame is refused before its length or key
  // arrives.
  if (fh.rsv1 || fh.rsv2 || fh.rsv3) return fault(WsFault::reservedBits);
  // The role rule: what a client sends is masked, what a server sends is not.
  if (receiver == WsRole::server && !fh.mask) return fault(WsFault::unmaskedFrame);
  if (receiver == WsRole::client && fh.mask) return fault(WsFault::maskedFrame);
  uint64_t len = p[1] & 0x7F;
  size_t need = 2;
  // Lengths 126 and 127 announce a big-endian length of two or eight bytes. The bytes 126, 0x01,
  // 0x2C after the mask bit is removed give 0x012C, or 300.
  if (len == 126) {
    need = 4;
    if (bytes.size() < need) return r;
    len = (uint64_t(p[2]) << 8) | p[3];
  } else if (len == 127) {
    need = 10;
    if (bytes.size() < need) return r;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    if (len >> 63) return fault(WsFault::badLength);
  }
  const bool control = fh.op & 0x8;
  if (control) {
    if (!fh.fin || len > 125) return fault(WsFault::badControl);
    if (fh.op != kWsClose && fh.op != kWsPing && fh.op != kWsPong) return fault(WsFault::badControlOpcode);
  } else if (fh.op > kWsBinary) {
    return fault(WsFault::badOpcode);
  }
  if (fh.mask) {
    if (bytes.size() < need + 4) return r;
    std::memcpy(fh.key.data(), p + need, 4);
    need += 4;
  }
  fh.len = len;
  r.size = need;
  return r;
}

void ws_write_header(std::string& out, const WsFrameHeader& fh) {
  out.push_back(static_cast<char>((fh.fin ? 0x80 : 0) | (fh.rsv1 ? 0x40 : 0) | (fh.rsv2 ? 0x20 : 0) |
                                  (fh.rsv3 ? 0x10 : 0) | (fh.op & 0x0F)));
  const char m = fh.mask ? static_cast<char>(0x80) : 0;
  const uint64_t len = fh.len;
  // Picks the shortest form: 125 fits the second byte, 126 takes two more bytes, and 65536 takes
  // eight.
  if (len < 126) {
    out.push_back(static_cast<char>(m | static_cast<char>(len)));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  if (fh.mask) out.append(reinterpret_cast<const char*>(fh.key.data()), 4);
}

void ws_apply_mask(char* p, size_t n, const std::array<uint8_t, 4>& key, size_t offset) {
  // Word at a time: masking is on the path of every client send and every
  // message the engine receives.
  uint8_t m[8];
  // Eight is a multiple of the key's four bytes, so one word serves every step. With offset 5 it
  // starts at key[1], which lets a payload be masked in pieces. Applying the same mask twice
  // restores the bytes.
  for (int i = 0; i < 8; ++i) m[i] = key[(offset + static_cast<size_t>(i)) & 3];
  uint64_t m8;
  std::memcpy(&m8, m, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= m8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ m[i & 7]);
}

void ws_frame_header(std::string& out, uint8_t opcode, uint64_t payload_len) {
  WsFrameHeader fh;
  fh.op = opcode;
  fh.len = payload_len;
  ws_write_header(out, fh);
}

void ws_frame(std::string& out, uint8_t opcode, std::string_view payload, WsRole sender) {
  WsFrameHeader fh;
  fh.op = opcode;
  fh.len = payload.size();
  if (sender == WsRole::client) {
    fh.mask = true;
    uint64_t r = crypto::random_u64();
    std::memcpy(fh.key.data(), &r, 4);
  }
  ws_write_header(out, fh);
  // The string may already hold earlier frames, so only the payload just added is masked.
  const size_t base = out.size();
  out.append(payload);
  if (fh.mask) ws_apply_mask(out.data() + base, payload.size(), fh.key);
}

std::string ws_close_frame(uint16_t code, WsRole sender) {
  std::string f;
  if (code == 0) {
    ws_frame(f, kWsClose, {}, sender);
    return f;
  }
  // High byte first: 1002 is 0x03EA and goes out as 03 EA.
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  ws_frame(f, kWsClose, std::string_view(body, 2), sender);
  return f;
}

// ---- The reader

void WsFrameReader::append(std::string_view bytes) {
  if (fault_ != WsFault::none || closed_) return;
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  buf_.append(bytes);
}

// The span points into buf_, so it must be filled and committed before another call changes the
// buffer.
std::span<char> WsFrameReader::prepare(size_t n) {
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  prepared_ = buf_.size();
  // The room is not cleared: only what the read wrote is ever kept.
  buf_.resize_and_overwrite(prepared_ + n, [](char*, size_t size) { return size; });
  return {buf_.data() + prepared_, n};
}

void WsFrameReader::commit(size_t n) {
  // After a fault or a close nothing more is read: the bytes are dropped.
  const bool taken = fault_ == WsFault::none && !closed_;
  // Cuts off the room the read did not fill; a count above that room is clamped to it.
  buf_.resize(prepared_ + (taken ? std::min(n, buf_.size() - prepared_) : 0));
}

void WsFrameReader::compact() {
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  } else if (at_ > (1u << 16) && at_ * 2 > buf_.size()) {
    buf_.erase(0, at_);
    at_ = 0;
  }
}

WsFrameReader::Step WsFrameReader::next() {
  if (fault_ != WsFault::none) return fault_;
  for (;;) {
    if (closed_) return NeedMore{};
    const std::string_view avail(buf_.data() + at_, buf_.size() - at_);
    WsHeaderRead h = ws_read_header(avail, role_);
    if (h.fault != WsFault::none) return fail(h.fault);
    if (h.size == 0) {
      compact();
      return NeedMore{};
    }
    const WsFrameHeader& fh = h.fh;
    const bool control = fh.op & 0x8;
    // Control frames skip these checks and leave message_ alone, so they may come between the
    // fragments of a message.
    if (!control) {
      if (fh.op == kWsContinuation && !in_message_) return fail(WsFault::continuationOutside);
      if (fh.op != kWsContinuation && in_message_) return fail(WsFault::messageInside);
      const uint64_t so_far = fh.op == kWsContinuation ? message_.size() : 0;
      // Judged from the header, before the payload is buffered. Testing the frame's own length
      // first keeps a huge one out of the sum.
      if (fh.len > message_max_ || so_far + fh.len > message_max_) return fail(WsFault::tooBig);
    }
    // at_ has not moved, so the same header is read again once more bytes come.
    if (avail.size() - h.size < fh.len) {
      compact();
      return NeedMore{};
    }
    const size_t len = static_cast<size_t>(fh.len);
    std::string data(avail.data() + h.size, len);
    if (fh.mask) ws_apply_mask(data.data(), len, fh.key);
    at_ += h.size + len;

    if (control) {
      if (fh.op == kWsClose) {
        // A close body starts with a two-byte code, so a single byte is half a code.
        if (data.size() == 1) return fail(WsFault::badClose);
        closed_ = true;  // the peer is done; so is this reader
      }
      return WsControl{fh.op, std::move(data)};
    }
    if (fh.op != kWsContinuation) {
      in_message_ = true;
      message_binary_ = fh.op == kWsBinary;
      message_ = std::move(data);
    } else {
      message_ += data;
    }
    if (!fh.fin) continue;
    in_message_ = false;
    // Checked on the joined message, since a character may be split between two fragments.
    if (!message_binary_ && !text::utf8_valid(message_)) return fail(WsFault::badUtf8);
    WsMessage m{message_binary_, std::move(message_)};
    message_.clear();
    compact();
    return m;
  }
}

// Events read before a fault stay in out. A return of 0 means that more bytes are needed or that
// the peer has closed.
uint16_t WsFrameReader::feed(std::string_view bytes, std::vector<WsEvent>& out) {
  append(bytes);
  for (;;) {
    Step s = next();
    if (auto* m = std::get_if<WsMessage>(&s)) {
      out.push_back(std::move(*m));
    } else if (auto* c = std::get_if<WsControl>(&s)) {
      out.push_back(std::move(*c));
    } else if (auto* f = std::get_if<WsFault>(&s)) {
      return ws_fault_close_code(*f);
    } else {
      return 0;
    }
  }
}

}  // namespace quorrin::net
