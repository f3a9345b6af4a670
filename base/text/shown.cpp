/*
 * Finds, drops or spells out the characters a shown name must not hold, and strips terminal escape
 * sequences. One test of the bytes decides what is unsafe for the search, the clean form and the
 * escaped form, so the three agree.
 */
#include "base/text/shown.h"

#include "base/text/utf8.h"

namespace quorrin::text {

size_t shown_unsafe_len(std::string_view s, size_t i) {
  // A missing second or third byte reads as 0, outside the ranges below, so a sequence cut off at
  // the end is not matched.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) return 2;  // C1
  if (c == 0xe2) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && c2 >= 0xaa && c2 <= 0xae) return 3;  // U+202A..U+202E
    if (c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9) return 3;  // U+2066..U+2069
  }
  return 0;
}

std::optional<size_t> shown_unsafe_find(std::string_view s) {
  // Stepping by bytes gives no false match inside well-formed UTF-8: continuation bytes are 0x80
  // to 0xBF, and no test on the first byte takes those.
  for (size_t i = 0; i < s.size(); ++i)
    if (shown_unsafe_len(s, i) > 0) return i;
  return std::nullopt;
}

std::string shown_text_clean(std::string_view s) {
  // Sequences must go first: with just the ESC dropped as a control, "\x1b[2J" would leave "[2J"
  // in the name.
  const std::string t = terminal_escapes_strip(s);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    const size_t n = shown_unsafe_len(t, i);
    if (n == 0) {
      out.push_back(t[i++]);
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(t[i]);
    // A length of 2 means a C1 control, whose second byte equals its code point, so 0x85 is
    // U+0085.
    const bool space = (c >= 0x09 && c <= 0x0d) || (n == 2 && static_cast<unsigned char>(t[i + 1]) == 0x85);
    if (space) out.push_back(' ');
    i += n;
  }
  return out;
}

std::string shown_text_escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A byte that begins no well-formed sequence (a name the system gave
    // as bytes) is written as its escape, so what is shown stays text.
    const size_t len = utf8_sequence_len(s, i);
    if (len == 0) {
      const auto c = static_cast<unsigned char>(s[i++]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    const size_t n = shown_unsafe_len(s, i);
    if (n == 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    const auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[i + k])); };
    unsigned cp = b(0);
    if (n == 2) cp = ((cp & 0x1f) << 6) | (b(1) & 0x3f);
    if (n == 3) cp = ((cp & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (n == 1) {
      out += "\\x";
    } else {
      out += "\\u";
      out.push_back(kHex[(cp >> 12) & 15]);
      out.push_back(kHex[(cp >> 8) & 15]);
    }
    out.push_back(kHex[(cp >> 4) & 15]);
    out.push_back(kHex[cp & 15]);
    i += n;
  }
  return out;
}

std::string terminal_escapes_strip(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c != '\x1b') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= t.size()) break;
    char k = t[i + 1];
    if (k == '[') {
      // A CSI ends at its first byte from 0x40 to 0x7E: the "m" of "\x1b[31m".
      size_t j = i + 2;
      while (j < t.size() && !(t[j] >= 0x40 && t[j] <= 0x7E)) ++j;
      if (j >= t.size()) break;
      i = j + 1;
    } else if (k == ']') {
      size_t j = i + 2;
      bool done = false;
      while (j < t.size()) {
        if (t[j] == '\x07') {
          i = j + 1;
          done = true;
          break;
        }
        // Without a backslash after it just the ESC is taken, so "\x1b]0;t\x1bQy" leaves "Qy".
        if (t[j] == '\x1b') {
          // An ESC ends the string; its string terminator goes with it.
          i = (j + 1 < t.size() && t[j + 1] == '\\') ? j + 2 : j + 1;
          done = true;
          break;
        }
        ++j;
      }
      if (!done) break;
    } else if (k >= 0x20 && k <= 0x2F) {
      // Bytes from 0x20 to 0x2F are passed over and the next one ends the sequence, so "\x1b(B"
      // goes whole.
      size_t j = i + 2;
      while (j < t.size() && t[j] >= 0x20 && t[j] <= 0x2F) ++j;
      if (j >= t.size()) break;
      i = j + 1;
    } else {
      i += 2;
    }
  }
  return out;
}

}  // namespace quorrin::text
