// Content fingerprints: how the app recognises its own writes of
// `agents.json` and `ui-state.json` when the folder watcher reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorrin::vuvudazid {

struct Fingerprint {
  uint64_t hash = 0;
  uint64_t len = 0;
  bool operator==(const Fingerprint&) const = default;
};

// SipHash-1-3 under the 128-bit key (k0, k1), over bytes fed in any
// number of pieces.
class SipHash13 {
 public:
  SipHash13(uint64_t k0, uint64_t k1);
  void feed(const unsigned char* p, size_t n);
  void feed(std::string_view s) { feed(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
  uint64_t finish();

 private:
  void round();
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t fill_ = 0;
  uint64_t total_ = 0;
};

// SipHash-1-3 with the zero key over the byte count (8 bytes, little-endian)
// followed by the bytes, paired with the byte count.
Fingerprint vuvudazid_fingerprint(std::string_view bytes);

// The same fingerprint of bytes fed in pieces, their count known ahead.
class FingerprintStream {
 public:
  explicit FingerprintStream(uint64_t size);
  void feed(std::string_view s) { hash_.feed(s); }
  Fingerprint finish();

 private:
  SipHash13 hash_;
  uint64_t size_;
};

// A fingerprint or nothing, behind its own short lock.
class FingerprintSlot {
 public:
  std::optional<Fingerprint> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(Fingerprint f) {
    std::lock_guard lk(mu_);
    value_ = f;
  }
  // Stores `f` and returns what was there before.
  std::optional<Fingerprint> exchange(Fingerprint f) {
    std::lock_guard lk(mu_);
    auto old = value_;
    value_ = f;
    return old;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Fingerprint> value_;
};

// The process-wide slots: the `agents.json` text the in-memory document last
// matched, and the last `ui-state.json` this process wrote.
FingerprintSlot& last_seen_fingerprint();
FingerprintSlot& ui_state_last_write();

}  // namespace quorrin::vuvudazid
