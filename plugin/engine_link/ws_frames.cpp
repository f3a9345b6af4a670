#include "plugin/engine_link/ws_frames.h"

#include <cstring>

#include "base/crypto/crypto.h"
#include "base/text/utf8.h"

namespace quorrin::engine_link {

void ws_client_frame(std::string& out, uint8_t opcode, std::string_view payload) {
  uint64_t n = payload.size();
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  uint8_t mask[4];
  uint64_t r = crypto::random_u64();
  std::memcpy(mask, &r, 4);
  out.append(reinterpret_cast<const char*>(mask), 4);
  size_t base = out.size();
  out.append(payload);
  char* p = out.data() + base;
  // Word at a time: masking is on the hot path of every send.
  uint64_t m8;
  uint8_t m[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&m8, m, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= m8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
}

WsClientDecoder::Step WsClientDecoder::next() {
  if (ended_) return Failed{"ended"};
  for (;;) {
    size_t avail = buf_.size() - at_;
    const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + at_);
    if (avail < 2) break;
    uint8_t b0 = p[0], b1 = p[1];
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0F;
    if (b0 & 0x70) return ended_ = true, Failed{"protocol: reserved bits set"};
    if (b1 & 0x80) return ended_ = true, Failed{"protocol: masked server frame"};
    uint64_t len = b1 & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    bool control = op & 0x8;
    if (control && (!fin || len > 125)) return ended_ = true, Failed{"protocol: bad control frame"};
    if (len > kWsMessageMax || message_.size() + len > kWsMessageMax) {
      return ended_ = true, Failed{"capacity: message too long"};
    }
    if (avail - head < len) break;
    std::string_view payload(buf_.data() + at_ + head, len);
    at_ += head + len;
    if (control) {
      if (op == 0x9) {
        ws_client_frame(out_, 0xA, payload);
      } else if (op == 0x8) {
        // Echo the code back, then the connection is over.
        ws_client_frame(out_, 0x8, payload.substr(0, std::min<size_t>(payload.size(), 2)));
        ended_ = true;
        return PeerClose{};
      } else if (op != 0xA) {
        return ended_ = true, Failed{"protocol: unknown control opcode"};
      }
      continue;
    }
    if (op == 0x0) {
      if (!in_message_) return ended_ = true, Failed{"protocol: continuation without message"};
      message_.append(payload);
    } else if (op == 0x1 || op == 0x2) {
      if (in_message_) return ended_ = true, Failed{"protocol: new message inside a message"};
      in_message_ = true;
      message_binary_ = op == 0x2;
      message_.assign(payload);
    } else {
      return ended_ = true, Failed{"protocol: unknown opcode"};
    }
    if (!fin) continue;
    in_message_ = false;
    if (!message_binary_ && !text::utf8_valid(message_)) return ended_ = true, Failed{"utf8"};
    WsFrame f{message_binary_, std::move(message_)};
    message_.clear();
    // Compact once the consumed prefix dominates, so the buffer stays small.
    if (at_ > 65536 && at_ * 2 > buf_.size()) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    return f;
  }
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  if (eof_) return ended_ = true, Failed{"io: connection ended"};
  return NeedMore{};
}

}  // namespace quorrin::engine_link
