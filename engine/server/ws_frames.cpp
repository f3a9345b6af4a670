/*
 * Turns a client's byte stream into whole messages and control frames, and builds the headers of
 * outgoing frames. Input gathers in a buffer across calls; the parser consumes complete frames
 * from it, unmasks them and joins fragments into one message. Control frames may arrive between
 * fragments and are handed on without disturbing the message being built. The first breach is
 * remembered, and later calls return it again without reading.
 */
#include "engine/server/ws_frames.h"

#include "base/text/utf8.h"

namespace quorrin::server {

uint16_t WsFrameReader::feed(std::string_view bytes, std::vector<WsEvent>& out) {
  if (fault_) return fault_;
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  buf_.append(bytes);
  fault_ = parse(out);
  // Erasing moves the unread tail to the front, so it waits until over 64 KiB is consumed and that
  // is more than half the buffer.
  if (at_ > (1u << 16) && at_ * 2 > buf_.size()) {
    buf_.erase(0, at_);
    at_ = 0;
  }
  return fault_;
}

uint16_t WsFrameReader::parse(std::vector<WsEvent>& out) {
  for (;;) {
    const size_t avail = buf_.size() - at_;
    // An incomplete frame leaves at_ unchanged, so the next feed reads its header again from the
    // start.
    if (avail < 2) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + at_);
    const bool fin = p[0] & 0x80;
    const uint8_t opcode = p[0] & 0x0F;
    if (p[0] & 0x70) return kWsCloseProtocol;  // no extension was agreed
    if (!(p[1] & 0x80)) return kWsCloseProtocol;  // a client must mask
    uint64_t len = p[1] & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (avail < 4) return 0;
      len = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) return 0;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) return kWsCloseProtocol;
      head = 10;
    }
    const bool control = opcode & 0x8;
    if (control && (!fin || len > 125)) return kWsCloseProtocol;
    if (!control && opcode > kWsBinary) return kWsCloseProtocol;
    if (control && opcode != kWsClose && opcode != kWsPing && opcode != kWsPong) return kWsCloseProtocol;
    if (!control) {
      if (opcode == 0 && !in_message_) return kWsCloseProtocol;
      if (opcode != 0 && in_message_) return kWsCloseProtocol;
      uint64_t so_far = opcode == 0 ? message_.size() : 0;
      // Judged from the header, before the payload has arrived. Testing len alone first keeps the
      // sum from wrapping. With a limit of 125 and 100 bytes held, a continuation of 26 is
      // refused.
      if (len > message_max_ || so_far + len > message_max_) return kWsCloseTooBig;
    }
    if (avail < head + 4 + len) return 0;
    const unsigned char* mask = p + head;
    const char* payload = buf_.data() + at_ + head + 4;
    std::string data(payload, static_cast<size_t>(len));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
    at_ += head + 4 + static_cast<size_t>(len);

    if (control) {
      if (opcode == kWsClose && data.size() == 1) return kWsCloseProtocol;
      out.push_back(WsControl{opcode, std::move(data)});
      // No fault is recorded here, so the caller has to stop feeding once it sees the close event.
      if (opcode == kWsClose) return 0;  // the peer is done; so is this reader
      continue;
    }
    if (opcode != 0) {
      in_message_ = true;
      message_binary_ = opcode == kWsBinary;
      message_ = std::move(data);
    } else {
      message_ += data;
    }
    if (!fin) continue;
    in_message_ = false;
    // Checked on the joined message, because a multi-byte character may be split between two
    // fragments.
    if (!message_binary_ && !text::utf8_valid(message_)) return kWsCloseBadData;
    out.push_back(WsMessage{message_binary_, std::move(message_)});
    message_.clear();
  }
}

void ws_frame_header(std::string& out, uint8_t opcode, uint64_t len) {
  out.push_back(static_cast<char>(0x80 | opcode));
  // The shortest length form is used: 125 fits in the second byte, 126 becomes the bytes 126, 0,
  // 126, and 65536 takes 127 and eight bytes, high byte first.
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
}

std::string ws_close_frame(uint16_t code) {
  std::string f;
  if (code == 0) {
    ws_frame_header(f, kWsClose, 0);
    return f;
  }
  ws_frame_header(f, kWsClose, 2);
  f.push_back(static_cast<char>(code >> 8));
  f.push_back(static_cast<char>(code & 0xFF));
  return f;
}

}  // namespace quorrin::server
