/*
 * Checks the digests, the HMAC, the UUID form, the comparison and base64 against known answers,
 * fixed patterns and OpenSSL. The SHA-256 stream is run with both settings of its `plain` flag, so
 * the portable rounds are tested even where the processor has its own.
 */
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include <regex>
#include <set>

namespace quorrin::crypto {
namespace {

// Covers empty input, a message split across updates, and FNV-1a, which returns its seed for empty
// text; the static_assert also proves that it can run at compile time.
TEST(Crypto, KnownDigests) {
  EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.update("a");
  s.update("bc");
  EXPECT_EQ(s.finish(), sha256("abc"));
  EXPECT_EQ(hex_lower(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  static_assert(fnv1a64("") == 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

std::string reference_sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::span<const uint8_t>(md, len));
}

// Every length around the block and padding edges, in pieces of every
// shape, through both the processor's rounds and the portable ones, held
// against a reference implementation; and HMAC with keys shorter than,
// equal to and longer than a block (a long key is hashed first).
TEST(Crypto, Sha256AndHmacAgreeWithAReference) {
  std::mt19937_64 rng(7);
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::string data(5000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // 55 is the longest message whose padding fits in its own block (55 + 1 + 8 = 64), and 56 the
  // first to need another; 119 and 120 are the same edge one block later.
  for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 5000}) {
    std::string_view in(data.data(), n);
    const std::string want = reference_sha256(in);
    EXPECT_EQ(hex_lower(sha256(in)), want) << n;
    for (bool plain : {false, true}) {
      Sha256Stream s(plain);
      size_t at = 0, step = 1;
      while (at < n) {
        size_t take = std::min(step, n - at);
        s.update(in.substr(at, take));
        at += take;
        // Piece sizes run 1, 4, 13, 40, 24, 73 and so on, between 1 and 97, so updates both leave
        // a block part full and cross its end.
        step = step * 3 % 97 + 1;
      }
      EXPECT_EQ(hex_lower(s.finish()), want) << n << (plain ? " plain" : "");
    }
  }
  for (size_t klen : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key = data.substr(100, klen);
    std::string_view msg(data.data() + 1000, 777);
    unsigned char md[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), md, &len);
    EXPECT_EQ(hex_lower(hmac_sha256(key, msg)), hex_lower(std::span<const uint8_t>(md, len))) << klen;
  }
}

TEST(Crypto, UuidV4) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = uuid_v4();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  // A set drops repeats, so a full count means no two ids were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
}

}  // namespace
}  // namespace quorrin::crypto

namespace quorrin::crypto {
namespace {

TEST(Crypto, Base64OfEachTail) {
  // The last input is built with its length because it ends in a zero byte, and its high bytes
  // would show up any sign extension.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}})
    EXPECT_EQ(base64_encode(in), out) << in;
}

}  // namespace
}  // namespace quorrin::crypto
