/*
 * Hashes bytes as they arrive and pairs the result with a byte count. Input gathers little-endian
 * in a 64-bit word that is mixed in when full, so the way the bytes are split into pieces does not
 * change the hash. The count goes in first, which is why a stream needs its size before any data.
 */
#include "plugin/vuvudazid/fingerprint.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorrin::vuvudazid {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

SipHash13::SipHash13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull), v1_(k1 ^ 0x646f72616e646f6dull), v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::round() {
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
}

void SipHash13::compress(uint64_t m) {
  v3_ ^= m;
  round();
  v0_ ^= m;
}

void SipHash13::feed(const unsigned char* p, size_t n) {
  total_ += n;
  while (n > 0) {
    // Takes no more than completes the word: with fill_ at 5 and 10 bytes given, 3 complete it and
    // 7 wait in tail_ for the next call.
    size_t take = std::min(n, 8 - fill_);
    for (size_t i = 0; i < take; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * (fill_ + i));
    fill_ += take;
    p += take;
    n -= take;
    if (fill_ == 8) {
      compress(tail_);
      tail_ = 0;
      fill_ = 0;
    }
  }
}

uint64_t SipHash13::finish() {
  // tail_ holds at most 7 bytes here, since a full word is compressed at once, so the top byte is
  // free for the count modulo 256.
  compress(tail_ | (static_cast<uint64_t>(total_ & 0xff) << 56));
  v2_ ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

FingerprintStream::FingerprintStream(uint64_t size) : hash_(0, 0), size_(size) {
  unsigned char n[8];
  for (int i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>((size >> (8 * i)) & 0xff);
  hash_.feed(n, sizeof n);
}

Fingerprint FingerprintStream::finish() { return {hash_.finish(), size_}; }

Fingerprint vuvudazid_fingerprint(std::string_view bytes) {
  FingerprintStream f(bytes.size());
  f.feed(bytes);
  return f.finish();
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
