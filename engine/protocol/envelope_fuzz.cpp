// Feeds arbitrary bytes to the envelope reader; every readable envelope is
// written back and read again, which must give the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/write.h"
#include "engine/protocol/client_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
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
