// The client side of WebSocket framing after the upgrade, on base/net's
// codec in its client role: masked client frames out, and a decoder of the
// engine's frames that is fed raw byte chunks and asked for the next
// complete message. Pings are answered and a close is replied to through
// the decoder's output, which the pump flushes. Beast does the upgrade; the
// frames are ours because the pump must decode from chunks another thread
// received, which Beast's stream cannot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/net/ws_frame.h"
#include "plugin/engine_link/conn_io.h"

namespace quorrin::engine_link {

inline constexpr uint64_t kWsMessageMax = 64ull << 20;

// Appends one final, masked client frame.
inline void ws_client_frame(std::string& out, uint8_t opcode, std::string_view payload) {
  net::ws_frame(out, opcode, payload, net::WsRole::client);
}

class WsClientDecoder {
 public:
  struct NeedMore {};
  struct PeerClose {};
  struct Failed {
    std::string error;
  };
  using Step = std::variant<WsFrame, NeedMore, PeerClose, Failed>;

  void feed(std::string_view bytes) { reader_.append(bytes); }
  void end_of_input() { eof_ = true; }
  bool told_end() const { return eof_; }
  // Bytes received but not yet part of a whole message.
  size_t pending() const { return reader_.pending(); }
  // The next complete message; automatic replies go to output().
  Step next();
  // Frames the decoder wants written (pongs, the close reply).
  std::string& output() { return out_; }

 private:
  net::WsFrameReader reader_{net::WsRole::client, kWsMessageMax};
  bool eof_ = false;
  std::string out_;
  bool ended_ = false;
};

}  // namespace quorrin::engine_link
