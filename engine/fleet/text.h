// Small text helpers shared by the process probes and the child readers:
// decimal numbers and cuts on character boundaries. UTF-8 checks and Unicode
// white space are base/text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/space.h"
#include "base/text/digits.h"

namespace quorrin::fleet {

// Unicode white space and its trimming are base/text's.
using text::trim_unicode_space;
using text::trim_unicode_space_end;
using text::trim_unicode_space_start;
using text::unicode_space_len;
using text::unicode_space_suffix;

// An optional "+" then decimal digits, at most `max`; none for anything else
// (empty, a lone sign, another character, a value too large).
inline std::optional<uint64_t> unsigned_decimal(std::string_view s, uint64_t max = UINT64_MAX) {
  return text::decimal_value(s, max);
}

// Whether every byte is ASCII: a word at a time, the fast way past the
// common case before a full UTF-8 check.
bool ascii_only(std::string_view s);

// The longest prefix of `s` of at most `max` bytes that ends on a character
// boundary (s is valid UTF-8).
std::string_view utf8_cut(std::string_view s, size_t max);

}  // namespace quorrin::fleet
