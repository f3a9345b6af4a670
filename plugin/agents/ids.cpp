#include "plugin/agents/ids.h"

#include <cstdint>

#include "base/crypto/crypto.h"

namespace quorrin::agents {

std::string uuid_v4_simple() {
  uint8_t b[16];
  crypto::random_bytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return crypto::hex_lower(b);
}

std::array<std::string, 3> uuid_v4_new() {
  std::array<std::string, 3> out;
  for (auto& s : out) s = uuid_v4_simple();
  return out;
}

}  // namespace quorrin::agents
