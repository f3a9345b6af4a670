/*
 * Lowers UTF-8 one code point at a time: ASCII directly, longer sequences decoded, mapped through
 * a C library locale and encoded again.
 */
#include "base/text/lower.h"

#include <locale.h>
#include <wctype.h>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace quorrin::text {

namespace {

locale_t utf8_locale() {
  // Made once and kept; if it fails it stays 0, and characters beyond ASCII pass unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string utf8_lower(std::string_view s) {
  // The decoding below trusts lead bytes and lengths, so ill-formed input must be replaced first.
  const std::string valid = utf8_valid(s) ? std::string(s) : utf8_lossy(s);
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
      ++i;
      continue;
    }
    const size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    char32_t cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3f);
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    utf8_append(out, cp);
    i += n;
  }
  return out;
}

}  // namespace quorrin::text
