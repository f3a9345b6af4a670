// UTF-8 checks for text that comes from the operating system (environment
// values, file names) and must be shown or compared as text, and the UTF-8
// encoders of code points and of UTF-16LE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorrin::text {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool utf8_valid(std::string_view s);

// The length of the well-formed sequence that starts at byte `i` of `s`
// (1 for ASCII), or 0 when the byte begins none.
size_t utf8_sequence_len(std::string_view s, size_t i);

// `s` with each ill-formed sequence (its longest ill-formed prefix) replaced
// by U+FFFD; well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view s);

// The Unicode scalar values of well-formed UTF-8 `s` (its bytes that do not
// continue a sequence): a title's length in characters.
size_t utf8_scalar_count(std::string_view s);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void utf8_append(std::string& out, char32_t cp);

// UTF-16LE bytes (what Windows programs print) as UTF-8: surrogate pairs
// joined, a lone surrogate as U+FFFD, an odd last byte dropped.
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace quorrin::text
