// WebSocket framing after the upgrade, for both ends of a connection. The
// frame header is read and written as one record (after the shape of
// Beast's own frame header), and the role decides the masking rule: a
// server requires every client frame masked, a client refuses a masked
// server frame. Both programs frame their messages themselves (Beast does
// the upgrade): the engine's writer sends every queued frame in one write,
// and the app's pump decodes chunks another thread received.
//
// The reader applies the rules either end must: no extension bits, control
// frames whole and short, continuations belong to a message, text is
// UTF-8, a message has a size limit. A breach is a fault; the engine
// answers it with its close code, the app ends the link with its text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorrin::net {

enum class WsRole : uint8_t { client, server };

inline constexpr uint8_t kWsContinuation = 0x0;
inline constexpr uint8_t kWsText = 0x1;
inline constexpr uint8_t kWsBinary = 0x2;
inline constexpr uint8_t kWsClose = 0x8;
inline constexpr uint8_t kWsPing = 0x9;
inline constexpr uint8_t kWsPong = 0xA;

inline constexpr uint16_t kWsCloseProtocol = 1002;
inline constexpr uint16_t kWsCloseBadData = 1007;
inline constexpr uint16_t kWsCloseTooBig = 1009;

struct WsFrameHeader {
  uint64_t len = 0;
  std::array<uint8_t, 4> key{};  // in wire order; used when `mask`
  uint8_t op = kWsText;
  bool fin = true;
  bool mask = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
};

enum class WsFault : uint8_t {
  none,
  reservedBits,          // an extension bit nobody agreed to
  unmaskedFrame,         // a client frame without a mask (server role)
  maskedFrame,           // a server frame with a mask (client role)
  badLength,             // a 64-bit length with its top bit set
  badControl,            // a fragmented or long control frame
  badOpcode,             // a data opcode that does not exist
  badControlOpcode,      // a control opcode that does not exist
  continuationOutside,   // a continuation without a message
  messageInside,         // a new message before the last one ended
  tooBig,                // past the reader's message limit
  badUtf8,               // a text message that is not UTF-8
  badClose,              // a close frame with half a code
};

// The close code a server answers a fault with, and the text a client ends with.
uint16_t ws_fault_close_code(WsFault f);
std::string_view ws_fault_text(WsFault f);

// A header at the front of `bytes`: `size` 0 while it is incomplete.
struct WsHeaderRead {
  size_t size = 0;
  WsFault fault = WsFault::none;
  WsFrameHeader fh;
};
// Reads one frame header with the rules of the end that receives it.
WsHeaderRead ws_read_header(std::string_view bytes, WsRole receiver);
// Appends a frame header (the key too when `fh.mask`).
void ws_write_header(std::string& out, const WsFrameHeader& fh);
// XORs `n` bytes with the key, the first of them at payload offset `offset`.
void ws_apply_mask(char* p, size_t n, const std::array<uint8_t, 4>& key, size_t offset = 0);

// The header of one unmasked, final frame: what a server writes in front
// of a payload it sends from elsewhere (the engine's batched writes).
void ws_frame_header(std::string& out, uint8_t opcode, uint64_t payload_len);
// Appends one whole final frame as `sender` writes it: a client's masked
// with a fresh random key.
void ws_frame(std::string& out, uint8_t opcode, std::string_view payload, WsRole sender);
// A whole close frame: the code (when given) and nothing else.
std::string ws_close_frame(uint16_t code, WsRole sender = WsRole::server);

struct WsMessage {
  bool binary = false;
  std::string data;
};
struct WsControl {
  uint8_t opcode = kWsPing;  // ping, pong or close
  std::string payload;       // unmasked
};
using WsEvent = std::variant<WsMessage, WsControl>;

// The reader of the frames one end receives. Bytes are appended as they
// arrive and complete messages and control frames taken out; nothing is
// read after a fault or a close frame.
class WsFrameReader {
 public:
  WsFrameReader(WsRole receiver, uint64_t message_max) : role_(receiver), message_max_(message_max) {}

  struct NeedMore {};
  using Step = std::variant<WsMessage, WsControl, NeedMore, WsFault>;

  void append(std::string_view bytes);
  // A socket's read straight into the reader, with no copy between: room
  // for `n` more bytes, then `commit` with what the read wrote (0 for a
  // read that failed). Nothing else may come between the two.
  std::span<char> prepare(size_t n);
  void commit(size_t n);
  // The next whole message or control frame, NeedMore, or the fault.
  Step next();
  // append, then every event the bytes complete; 0, or the close code of
  // a fault (the same again on every later call).
  uint16_t feed(std::string_view bytes, std::vector<WsEvent>& out);

  // Bytes received that are not yet part of a whole message.
  size_t pending() const { return buf_.size() - at_; }
  WsFault fault() const { return fault_; }
  bool closed() const { return closed_; }

 private:
  Step fail(WsFault f) {
    fault_ = f;
    return f;
  }
  void compact();

  WsRole role_;
  uint64_t message_max_;
  std::string buf_;  // bytes not yet part of a complete frame
  size_t at_ = 0;    // parse position in buf_
  size_t prepared_ = 0;  // the size of buf_ before the room `prepare` gave
  bool in_message_ = false;
  bool message_binary_ = false;
  std::string message_;
  WsFault fault_ = WsFault::none;
  bool closed_ = false;
};

}  // namespace quorrin::net
