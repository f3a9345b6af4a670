#include "plugin/tillerd_io/build_identity.h"

#include <optional>

#include "engine/protocol/handshake.h"
#include "base/text/digits.h"

namespace quorrin::tillerd_io {

namespace detail {

uint64_t build_number_of(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  return text::decimal_value(t).value_or(0);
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
