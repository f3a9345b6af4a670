// WebSocket framing after the upgrade: the reader of client frames and the
// header of server frames. The engine frames its messages itself (Beast
// does the upgrade) so that the connection's writer can send every frame
// that is queued in one write instead of one write per frame.
//
// The reader applies the rules a server must: client frames are masked, no
// extension bits, control frames are whole and short, continuations belong
// to a message, text is UTF-8, and a message has a size limit. A breach is
// answered with the close code that names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorrin::server {

inline constexpr uint8_t kWsText = 0x1;
inline constexpr uint8_t kWsBinary = 0x2;
inline constexpr uint8_t kWsClose = 0x8;
inline constexpr uint8_t kWsPing = 0x9;
inline constexpr uint8_t kWsPong = 0xA;

inline constexpr uint16_t kWsCloseProtocol = 1002;
inline constexpr uint16_t kWsCloseBadData = 1007;
inline constexpr uint16_t kWsCloseTooBig = 1009;

struct WsMessage {
  bool binary = false;
  std::string data;
};
struct WsControl {
  uint8_t opcode = kWsPing;  // ping, pong or close
  std::string payload;       // unmasked
};
using WsEvent = std::variant<WsMessage, WsControl>;

class WsFrameReader {
 public:
  explicit WsFrameReader(uint64_t message_max) : message_max_(message_max) {}

  // Takes the next bytes from the socket and appends every message and
  // control frame they complete. Returns 0, or the close code of a breach
  // (nothing more is read after one).
  uint16_t feed(std::string_view bytes, std::vector<WsEvent>& out);

 private:
  uint16_t parse(std::vector<WsEvent>& out);
  const uint64_t message_max_;
  std::string buf_;  // bytes not yet part of a complete frame
  size_t at_ = 0;    // parse position in buf_
  bool in_message_ = false;
  bool message_binary_ = false;
  std::string message_;
  uint16_t fault_ = 0;
};

// The header of one unmasked, final frame.
void ws_frame_header(std::string& out, uint8_t opcode, uint64_t payload_len);
// A whole close frame: the code (when given) and nothing else.
std::string ws_close_frame(uint16_t code);

}  // namespace quorrin::server
