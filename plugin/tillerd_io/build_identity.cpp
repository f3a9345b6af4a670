#include "plugin/tillerd_io/build_identity.h"

#include <optional>

#include "engine/protocol/handshake.h"

namespace quorrin::tillerd_io {

namespace detail {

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
