// Unicode white space (the White_Space property) in UTF-8 text, and
// trimming it: whole characters only, so a trimmed text stays on character
// boundaries, and bytes that are not well-formed never count as space.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorrin::text {

// Byte length of the white-space character starting at `s[i]`, 0 when the
// character there is not white space.
inline size_t unicode_space_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  if (c == 0xc2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;                 // U+0085, U+00A0
  if (c == 0xe1) return (b(1) == 0x9a && b(2) == 0x80) ? 3 : 0;                 // U+1680
  if (c == 0xe3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;                 // U+3000
  if (c == 0xe2) {
    unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c1 == 0x81 && c2 == 0x9f) return 3;                                      // U+205F
  }
  return 0;
}

// Length of the white space that ends `s` (whole characters only).
inline size_t unicode_space_suffix(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // A white-space character is 1 to 3 bytes; try each start.
    size_t found = 0;
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
      if (unicode_space_len(s, end - len) == len) {
        found = len;
        break;
      }
    }
    if (!found) break;
    end -= found;
  }
  return s.size() - end;
}

inline std::string_view trim_unicode_space_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = unicode_space_len(s, i);
    if (!n) break;
    i += n;
  }
  return s.substr(i);
}

inline std::string_view trim_unicode_space_end(std::string_view s) {
  return s.substr(0, s.size() - unicode_space_suffix(s));
}

inline std::string_view trim_unicode_space(std::string_view s) {
  return trim_unicode_space_end(trim_unicode_space_start(s));
}

}  // namespace quorrin::text
