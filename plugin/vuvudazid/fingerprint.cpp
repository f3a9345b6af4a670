#include "plugin/vuvudazid/fingerprint.h"

#include <cstring>
#include <string>

namespace quorrin::vuvudazid {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  Sip s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
        k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t j = 0; j < n % 8; ++j) last |= static_cast<uint64_t>(p[whole + j]) << (8 * j);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Fingerprint vuvudazid_fingerprint(std::string_view bytes) {
  std::string input(8, '\0');
  uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) input[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  input.append(bytes);
  return {siphash13(0, 0, input), n};
}

FingerprintSlot& last_seen_fingerprint() {
  static FingerprintSlot slot;
  return slot;
}

FingerprintSlot& ui_state_last_write() {
  static FingerprintSlot slot;
  return slot;
}

}  // namespace quorrin::vuvudazid
