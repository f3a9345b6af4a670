#include "plugin/tillerd_io/build_identity.h"

#include <optional>

#include "engine/protocol/handshake.h"

namespace quorrin::tillerd_io {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`.
std::optional<uint32_t> decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0] < 0x80 ? std::optional<uint32_t>(p[0]) : std::nullopt;
  uint32_t cp;
  if (len == 2 && (p[0] & 0xe0) == 0xc0) cp = p[0] & 0x1f;
  else if (len == 3 && (p[0] & 0xf0) == 0xe0) cp = p[0] & 0x0f;
  else if (len == 4 && (p[0] & 0xf8) == 0xf0) cp = p[0] & 0x07;
  else return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return std::nullopt;
    cp = cp << 6 | (p[i] & 0x3f);
  }
  return cp;
}

size_t lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  return 0;
}

}  // namespace

namespace detail {

std::string_view trim_unicode_space(std::string_view s) {
  auto bytes = [&](size_t i) { return reinterpret_cast<const unsigned char*>(s.data()) + i; };
  // From the front: whole sequences while they are white space.
  while (!s.empty()) {
    size_t len = lead_length(*bytes(0));
    if (len == 0 || len > s.size()) break;
    auto cp = decode(bytes(0), len);
    if (!cp || !is_white_space(*cp)) break;
    s.remove_prefix(len);
  }
  // From the back: find where the last sequence starts.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (*bytes(start) & 0xc0) == 0x80) --start;
    size_t len = s.size() - start;
    if (lead_length(*bytes(start)) != len) break;
    auto cp = decode(bytes(start), len);
    if (!cp || !is_white_space(*cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

uint64_t build_number_of(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) return 0;
  }
  return v;
}

}  // namespace detail

uint64_t codec_app_build_number() {
  // The app and the engine it ships come from one build: one build number.
  return detail::build_number_of(protocol::kBuildNumberText);
}

ChannelClass engine_channel_classify(std::string_view word) {
  std::string_view w = detail::trim_unicode_space(word);
  if (w == "stable" || w == "nightly" || w == "channels") return ChannelClass::Release;
  if (w == "dev" || w == "devpeer") return ChannelClass::Dev;
  return ChannelClass::Other;
}

}  // namespace quorrin::tillerd_io
