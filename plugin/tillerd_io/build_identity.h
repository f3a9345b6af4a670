// The app's side of the build comparison with an engine: its own build
// number, and the class of a release-channel word.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/text/space.h"

namespace quorrin::tillerd_io {

// The app's build number, read from the built-in text; 0 when that text is
// not a number.
uint64_t codec_app_build_number();

enum class ChannelClass : uint8_t {
  Release = 0,  // "stable", "nightly", "channels"
  Dev = 1,      // "dev", "devpeer"
  Other = 2,    // every other word, the empty word included
};

// The class of a channel word, white space (in the Unicode sense) trimmed
// from both ends; letter case counts.
ChannelClass engine_channel_classify(std::string_view word);

namespace detail {

// `s` without the Unicode white space at either end.
using text::trim_unicode_space;

// A decimal build number: optional "+", digits only, no overflow; else 0.
uint64_t build_number_of(std::string_view text);

}  // namespace detail

}  // namespace quorrin::tillerd_io
