/*
 * Computes SHA-256 and HMAC-SHA-256, draws random bytes from the kernel, and turns bytes into
 * base64, hex and UUID text. A stream gathers its input into 64-byte blocks and hands them to one
 * block function, the processor's own or the plain one; both advance the same eight-word state.
 * The one-shot hash and the HMAC are thin layers over that stream, which takes any number of
 * updates and is then finished once. Random numbers and UUIDs draw on random_bytes, which ends the
 * process rather than return without filling its buffer.
 */
#include "base/crypto/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quorrin::crypto {

// SHA-256 is all the engine needs of a crypto library (ids, file digests,
// the HMAC of its tokens); doing it here keeps a whole library and its
// start-up out of every process that links this one.
namespace {

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment serves the SHA instruction path, which reads four constants at a time with
// a load that faults on an unaligned address.
alignas(16) constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_blocks_plain(uint32_t* st, const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) |
             uint32_t{p[4 * i + 3]};
    // Each later word mixes those 16, 15, 7 and 2 places back, so w[16] comes from w[0], w[1],
    // w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
    st[5] += f;
    st[6] += g;
    st[7] += h;
  }
}

#if defined(__x86_64__)
// The processor's SHA instructions: four rounds per two instructions, and
// the message schedule in two more; several times the plain loop's speed
// on a large file.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_shani(uint32_t* st, const uint8_t* p, size_t blocks) {
  // Reverses the bytes within each 32-bit word: the message words are big-endian, the loads
  // little-endian.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(st));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xb1);                 // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1b);           // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);   // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xf0);        // CDGH
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
    for (int g = 0; g < 16; ++g) {
      // w is a ring of the last sixteen schedule words. At g = 4, slot 0 still holds W[0..3] and
      // is replaced by W[16..19].
      __m128i& cur = w[g & 3];
      if (g < 4) {
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      } else {
        // W[t-16] + s0(W[t-15]), then + W[t-7], then + s1(W[t-2]).
        __m128i m = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        // Joining the two newest slots one word in gives W[t-7] to W[t-4]; at g = 4 that is
        // W[9..12].
        m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(m, w[(g + 3) & 3]);
      }
      __m128i k = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * g)));
      // Two rounds turn the old ABEF into the new CDGH, so the result goes into state1 and the two
      // names trade roles; the second call trades them back. Each call reads just the low two
      // words of k, hence the shuffle that brings the upper two down.
      state1 = _mm_sha256rnds2_epu32(state1, state0, k);
      state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(k, 0x0e));
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1b);              // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xb1);           // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xf0);        // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);           // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(st), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(st + 4), state1);
}

bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Taken out of c before the next query overwrites it; the SHA bit itself is in b of leaf 7.
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using BlockFn = void (*)(uint32_t*, const uint8_t*, size_t);

BlockFn pick_blocks() {
#if defined(__x86_64__)
  if (cpu_has_sha()) return sha256_blocks_shani;
#endif
  return sha256_blocks_plain;
}

}  // namespace

namespace detail {

// The block function this processor runs, and the plain one, for tests
// that hold one against the other.
void sha256_blocks(uint32_t* state, const uint8_t* p, size_t blocks, bool plain) {
  // The processor is asked once, at the first call; the language makes this initialisation safe
  // across threads.
  static const BlockFn fast = pick_blocks();
  (plain ? sha256_blocks_plain : fast)(state, p, blocks);
}

}  // namespace detail

// Between calls `held` is 0 to 63, the bytes waiting in `buf` for a full block, while `total`
// counts every byte given, waiting ones included.
struct Sha256Stream::State {
  uint32_t h[8];
  uint8_t buf[64];
  size_t held = 0;
  uint64_t total = 0;
  bool plain = false;
};

Sha256Stream::Sha256Stream(bool plain) : st_(std::make_unique<State>()) {
  std::memcpy(st_->h, kSha256Init, sizeof kSha256Init);
  st_->plain = plain;
}

// Defined here because deleting State needs its full type, which the header only declares.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view data) {
  State& s = *st_;
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  s.total += n;
  // Waiting bytes come first in the message, so they are topped up and hashed before anything new.
  // With 10 held and 200 arriving, 54 fill the block, two blocks are hashed from the remaining
  // 146, and 18 are kept.
  if (s.held) {
    size_t take = std::min(n, 64 - s.held);
    std::memcpy(s.buf + s.held, p, take);
    s.held += take;
    p += take;
    n -= take;
    if (s.held < 64) return;
    detail::sha256_blocks(s.h, s.buf, 1, s.plain);
    s.held = 0;
  }
  // Whole blocks are hashed where they lie, without a copy through `buf`.
  if (n >= 64) {
    detail::sha256_blocks(s.h, p, n / 64, s.plain);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n) std::memcpy(s.buf, p, n);
  s.held = n;
}

Sha256 Sha256Stream::finish() {
  State& s = *st_;
  // Taken before the padding goes through update(), which would add it to `total`.
  const uint64_t bits = s.total * 8;
  uint8_t tail[72] = {0x80};
  // The 0x80 byte, zeros and the 8-byte length must end on a block edge. With 3 bytes held, pad is
  // 53 and 3 + 53 + 8 = 64; with 56 held the length no longer fits, so pad is 64 and the message
  // runs to 128. That is the longest tail, 72 bytes.
  const size_t pad = (s.held < 56 ? 56 : 120) - s.held;
  for (int i = 0; i < 8; ++i) tail[pad + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(std::string_view(reinterpret_cast<const char*>(tail), pad + 8));
  Sha256 out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[static_cast<size_t>(4 * i + j)] = static_cast<uint8_t>(s.h[i] >> (24 - 8 * j));
  return out;
}

Sha256 sha256(std::string_view data) {
  Sha256Stream s;
  s.update(data);
  return s.finish();
}

Sha256 hmac_sha256(std::string_view key, std::string_view data) {
  uint8_t k[64] = {};
  // A key longer than a block is replaced by its 32-byte digest; a shorter one is filled up with
  // the zeros already in k.
  if (key.size() > 64) {
    Sha256 d = sha256(key);
    std::memcpy(k, d.data(), d.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Sha256Stream inner;
  inner.update(std::string_view(reinterpret_cast<const char*>(pad), 64));
  inner.update(data);
  Sha256 in = inner.finish();
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Sha256Stream outer;
  outer.update(std::string_view(reinterpret_cast<const char*>(pad), 64));
  outer.update(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  return outer.finish();
}

// Straight from the kernel's generator: the library's generator keeps a
// state per thread that it frees only when the thread ends, so a thread
// still running at exit (a connection's pump) left it behind.
bool try_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from `done`. A signal just
  // means another try, and an empty `out` succeeds without a call.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void random_bytes(std::span<uint8_t> out) {
  if (!try_random_bytes(out)) {
    std::fputs("fatal: no random numbers available\n", stderr);
    std::abort();
  }
}

uint64_t random_u64() {
  uint8_t b[8];
  random_bytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xff would otherwise spread
    // ones over the bits of its neighbours.
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over still give four characters. "fo" makes v = 0x666f00, whose sextets
  // 25, 38 and 60 are "Zm8", and one "=" completes it.
  if (size_t rest = bytes.size() - i) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string uuid_v4() {
  uint8_t b[16];
  random_bytes(b);
  // The top four bits of byte 6 become the version, 4, and the top two of byte 8 become binary 10,
  // so that hex digit is 8, 9, a or b. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR, so a bit once set stays set and the loop runs its full
  // length wherever the texts differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Keeps the compiler from ending the loop at the first difference.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace quorrin::crypto
