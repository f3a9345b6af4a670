#include "plugin/engine_link/ws_frames.h"

namespace quorrin::engine_link {

WsClientDecoder::Step WsClientDecoder::next() {
  if (ended_) return Failed{"ended"};
  for (;;) {
    net::WsFrameReader::Step s = reader_.next();
    if (auto* m = std::get_if<net::WsMessage>(&s)) return WsFrame{m->binary, std::move(m->data)};
    if (auto* c = std::get_if<net::WsControl>(&s)) {
      if (c->opcode == net::kWsPing) {
        ws_client_frame(out_, net::kWsPong, c->payload);
      } else if (c->opcode == net::kWsClose) {
        // Echo the code back, then the connection is over.
        ws_client_frame(out_, net::kWsClose, std::string_view(c->payload).substr(0, std::min<size_t>(c->payload.size(), 2)));
        ended_ = true;
        return PeerClose{};
      }
      continue;
    }
    if (auto* f = std::get_if<net::WsFault>(&s)) {
      ended_ = true;
      return Failed{std::string(net::ws_fault_text(*f))};
    }
    if (eof_) {
      ended_ = true;
      return Failed{"io: connection ended"};
    }
    return NeedMore{};
  }
}

}  // namespace quorrin::engine_link
