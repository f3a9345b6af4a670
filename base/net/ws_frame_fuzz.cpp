// Feeds arbitrary bytes to the frame reader of either role (the first
// byte chooses the role and the message limit, the second the size of the
// pieces): whole, cut into pieces, and read in place piece by piece. All
// must give the same messages and the same fault, every text message must
// be UTF-8, no message may pass the limit, and what came out, framed again
// by the other end's writer, must read back as the same events.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/net/ws_frame.h"
#include "base/text/utf8.h"

namespace {

using namespace quorrin::net;

constexpr uint64_t kLimits[] = {0, 1, 125, 126, 127, 65535, 65536, 1u << 20};

struct Outcome {
  std::vector<WsEvent> events;
  uint16_t code = 0;
};

bool closed(const std::vector<WsEvent>& events) {
  for (const auto& e : events)
    if (const auto* c = std::get_if<WsControl>(&e); c && c->opcode == kWsClose) return true;
  return false;
}

// Reading stops after a fault or a close frame, as both programs do.
Outcome run(WsRole role, std::string_view stream, uint64_t limit, size_t piece) {
  WsFrameReader r(role, limit);
  Outcome o;
  for (size_t at = 0; at < stream.size() && !o.code && !closed(o.events); at += piece)
    o.code = r.feed(stream.substr(at, piece), o.events);
  return o;
}

// The same, read in place as a socket reads: room larger than each read,
// only what the read wrote committed.
Outcome run_in_place(WsRole role, std::string_view stream, uint64_t limit, size_t piece) {
  WsFrameReader r(role, limit);
  Outcome o;
  for (size_t at = 0; at < stream.size() && !o.code && !closed(o.events); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    auto room = r.prepare(piece * 2);
    std::memcpy(room.data(), stream.data() + at, n);
    r.commit(n);
    o.code = r.feed({}, o.events);
  }
  return o;
}

bool same(const WsEvent& a, const WsEvent& b) {
  if (a.index() != b.index()) return false;
  if (const auto* m = std::get_if<WsMessage>(&a)) {
    const auto& n = std::get<WsMessage>(b);
    return m->binary == n.binary && m->data == n.data;
  }
  const auto& c = std::get<WsControl>(a);
  const auto& d = std::get<WsControl>(b);
  return c.opcode == d.opcode && c.payload == d.payload;
}

bool same_all(const std::vector<WsEvent>& a, const std::vector<WsEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t limit = kLimits[data[0] % std::size(kLimits)];
  const WsRole role = (data[0] >> 3) & 1 ? WsRole::client : WsRole::server;
  const size_t piece = 1 + data[1] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  Outcome whole = run(role, stream, limit, stream.size() + 1);
  Outcome cut = run(role, stream, limit, piece);
  // Where the reads end must not matter: a fault or a close frame stops
  // both runs at the same frame.
  if (whole.code != cut.code || !same_all(whole.events, cut.events)) std::abort();
  Outcome in_place = run_in_place(role, stream, limit, piece);
  if (whole.code != in_place.code || !same_all(whole.events, in_place.events)) std::abort();
  for (const auto& e : whole.events) {
    if (const auto* m = std::get_if<WsMessage>(&e)) {
      if (m->data.size() > limit) std::abort();
      if (!m->binary && !quorrin::text::utf8_valid(m->data)) std::abort();
    } else if (std::get<WsControl>(e).payload.size() > 125) {
      std::abort();
    }
  }
  // The other end's writer and this end's reader agree.
  const WsRole sender = role == WsRole::server ? WsRole::client : WsRole::server;
  std::string again;
  for (const auto& e : whole.events) {
    if (const auto* m = std::get_if<WsMessage>(&e)) {
      ws_frame(again, m->binary ? kWsBinary : kWsText, m->data, sender);
    } else {
      const auto& c = std::get<WsControl>(e);
      ws_frame(again, c.opcode, c.payload, sender);
    }
  }
  Outcome reread = run(role, again, limit, again.size() + 1);
  if (reread.code != 0 || !same_all(reread.events, whole.events)) std::abort();
  return 0;
}
