/*
 * Checks, repairs and produces UTF-8. Validation, lossy repair and the length query share one
 * step, sequence_at, so they agree on what is well-formed. The UTF-16 converter writes through
 * utf8_append, which encodes the number it is given without checking it, so surrogates are joined
 * or replaced before that call.
 */
#include "base/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorrin::text {

namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the
// length of its longest ill-formed prefix (at least 1).
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t need;
  // Narrowed for four lead bytes: below A0 after E0, or below 90 after F0, the form would be
  // overlong; above 8F after F4 the value would pass U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    bool ok = i + k < s.size() && byte(i + k) >= (k == 1 ? lo : 0x80) && byte(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      // The k bytes before the failing one matched, so a caller skips those and reads the failing
      // byte afresh: E2 82 7A stops at k = 2 and the 7A survives.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

size_t utf8_sequence_len(std::string_view s, size_t i) {
  size_t bad = 0;
  return sequence_at(s, i, bad);
}

bool utf8_valid(std::string_view s) {
  size_t bad = 0;
  for (size_t i = 0; i < s.size();) {
    // ASCII runs, eight bytes at a time: large frames are mostly ASCII.
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A high bit in any of the eight bytes hands over to the sequence step for one character,
      // after which whole words are tried again.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t n = sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t bad = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  const size_t n = bytes.size() & ~size_t{1};
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
  };
  for (size_t i = 0; i < n; i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        // Passes the low half; the loop's own step passes the high one.
        i += 2;
        continue;
      }
    }
    // An unpaired high surrogate uses up just its own unit, so the unit after it is still decoded.
    utf8_append(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

size_t utf8_scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace quorrin::text
