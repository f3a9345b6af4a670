/*
 * Decodes base64 four characters at a time, packing each group into 24 bits and writing out up to
 * three bytes. A bad length, a foreign character or leftover bits that are not zero end the call
 * with an error text, and the bytes gathered so far are dropped.
 */
#include "base/text/base64.h"

#include <cstdint>

namespace quorrin::text {

std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid base64 length ") + std::to_string(text.size()));
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      size_t at = i + j;
      // Just the last `pad` positions count as padding; a "=" elsewhere, as in "=AAA", gets -1
      // from `value` and is refused.
      bool padding = at >= text.size() - pad;
      int v = padding ? 0 : value(text[at]);
      if (v < 0) return std::unexpected("invalid base64 byte at offset " + std::to_string(at));
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    bool last = i + 4 == text.size();
    size_t keep = last ? 3 - pad : 3;
    // Canonical: the bits the padding leaves over are zero.
    if (last && pad == 1 && (acc & 0xff) != 0) return std::unexpected(std::string("invalid base64 padding"));
    // "QQ==" packs to 0x410000 and gives "A"; "QR==" packs to 0x411000 and is refused.
    if (last && pad == 2 && (acc & 0xffff) != 0) return std::unexpected(std::string("invalid base64 padding"));
    for (size_t k = 0; k < keep; ++k) out.push_back(static_cast<char>(acc >> (16 - 8 * k) & 0xff));
  }
  return out;
}

}  // namespace quorrin::text
