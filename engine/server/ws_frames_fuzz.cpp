// Feeds arbitrary bytes to the client frame reader twice: whole, and cut
// into pieces of a size the input chooses. Both must give the same messages
// and the same close code, every text message must be UTF-8 and no message
// may pass the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"
#include "engine/server/ws_frames.h"

namespace {

using namespace quorrin::server;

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

// The engine stops reading after a breach or a close frame; so does this.
Outcome run(std::string_view stream, uint64_t limit, size_t piece) {
  WsFrameReader r(limit);
  Outcome o;
  for (size_t at = 0; at < stream.size() && !o.code && !closed(o.events); at += piece)
    o.code = r.feed(stream.substr(at, piece), o.events);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t limit = kLimits[data[0] % std::size(kLimits)];
  const size_t piece = 1 + data[1] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  Outcome whole = run(stream, limit, stream.size() + 1);
  Outcome cut = run(stream, limit, piece);
  // Where the reads end must not matter: a breach or a close frame stops
  // both runs at the same frame.
  if (whole.code != cut.code || whole.events.size() != cut.events.size()) std::abort();
  for (size_t i = 0; i < whole.events.size(); ++i)
    if (!same(whole.events[i], cut.events[i])) std::abort();
  for (const auto& e : whole.events) {
    if (const auto* m = std::get_if<WsMessage>(&e)) {
      if (m->data.size() > limit) std::abort();
      if (!m->binary && !quorrin::text::utf8_valid(m->data)) std::abort();
    } else if (std::get<WsControl>(e).payload.size() > 125) {
      std::abort();
    }
  }
  return 0;
}
