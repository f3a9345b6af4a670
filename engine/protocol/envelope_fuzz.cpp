// Feeds arbitrary bytes to the envelope reader; every readable envelope is
// written back and read again, which must give the same message. Bytes that
// read as a JSON value must also be passed over as the value of a member the
// envelope does not know (which is checked by its own walk, not the parser).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "engine/protocol/client_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (json::parse_value(text)) {
    std::string wrapped = "{\"x\":" + std::string(text) + ",\"v\":2,\"msg\":{\"type\":\"ping\"}}";
    if (!protocol::protocol_read_envelope(wrapped)) std::abort();
  }
  auto env = protocol::protocol_read_envelope(text);
  if (!env) {
    (void)env.error().line();
    return 0;
  }
  std::string again = json::to_text(*env);
  auto back = protocol::protocol_read_envelope(again);
  if (!back || json::to_text(*back) != again) std::abort();
  return 0;
}
