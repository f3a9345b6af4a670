// The client side of WebSocket framing after the upgrade: masked client
// frames out, and a decoder of the engine's frames that is fed raw byte
// chunks and asked for the next complete message. Pings are answered and a
// close is replied to through the decoder's output, which the pump flushes.
// Beast does the upgrade; the frames are ours because the pump must decode
// from chunks another thread received, which Beast's stream cannot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/engine_link/conn_io.h"

namespace quorrin::engine_link {

inline constexpr uint64_t kWsMessageMax = 64ull << 20;

// Appends one final, masked client frame.
void ws_client_frame(std::string& out, uint8_t opcode, std::string_view payload);

class WsClientDecoder {
 public:
  struct NeedMore {};
  struct PeerClose {};
  struct Failed {
    std::string error;
  };
  using Step = std::variant<WsFrame, NeedMore, PeerClose, Failed>;

  void feed(std::string_view bytes) { buf_.append(bytes); }
  void end_of_input() { eof_ = true; }
  bool told_end() const { return eof_; }
  // Bytes received but not yet part of a whole message.
  size_t pending() const { return buf_.size() - at_; }
  // The next complete message; automatic replies go to output().
  Step next();
  // Frames the decoder wants written (pongs, the close reply).
  std::string& output() { return out_; }

 private:
  std::string buf_;
  size_t at_ = 0;
  bool eof_ = false;
  bool in_message_ = false;
  bool message_binary_ = false;
  std::string message_;
  std::string out_;
  bool ended_ = false;
};

}  // namespace quorrin::engine_link
