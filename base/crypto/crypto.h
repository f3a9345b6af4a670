// Hashes, random numbers and ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorrin::crypto {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::string_view data);
Sha256 hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for files and streams.
class Sha256Stream {
 public:
  // `plain`: the portable rounds even where the processor has its own.
  explicit Sha256Stream(bool plain = false);
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  Sha256 finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// 64-bit FNV-1a.
constexpr uint64_t fnv1a64(std::string_view data, uint64_t seed = 0xcbf29ce484222325ull) {
  uint64_t h = seed;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Bytes from the system's CSPRNG; aborts if none can be had (never weak).
void random_bytes(std::span<uint8_t> out);
// The same for callers that can refuse their work instead: false (and
// `out` unusable) when the system gives none.
bool try_random_bytes(std::span<uint8_t> out);
uint64_t random_u64();

// Random UUID (version 4, variant 1) in lowercase 8-4-4-4-12 form.
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
std::string uuid_v4();

std::string hex_lower(std::span<const uint8_t> bytes);
inline std::string hex_lower(const Sha256& h) { return hex_lower(std::span<const uint8_t>(h)); }

// Compares without leaking where the texts differ (lengths may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorrin::crypto
