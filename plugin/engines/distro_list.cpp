/*
 * Cuts the text of the distribution list into names, one per call. The cursor moves past a line
 * before that line is cleaned, so the next call resumes after it, and the text it views must
 * outlive it.
 */
#include "plugin/engines/distro_list.h"

namespace quorrin::agents {

namespace {

// The byte length of the White_Space character that starts `s`, 0 when it
// starts with another.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // A byte past the end reads as 0, which matches no trailing byte below, so a character cut short
  // is no space.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The same for the character that ends `s`.
size_t space_at_back(std::string_view s) {
  // The tail must be one whole space: for E2 80 83 at the end, lengths 1 and 2 give 0 and length 3
  // gives 3.
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}})
    if (s.size() >= len && space_at_front(s.substr(s.size() - len)) == len) return len;
  return 0;
}

}  // namespace

std::optional<std::string> distro_list_next_name(DistroListCursor& cursor) {
  while (!cursor.rest.empty()) {
    size_t nl = cursor.rest.find('\n');
    std::string_view line = cursor.rest.substr(0, nl);
    cursor.rest = nl == std::string_view::npos ? std::string_view() : cursor.rest.substr(nl + 1);
    std::string name;
    name.reserve(line.size());
    // NULs go before the trimming, as they would otherwise shield the white space at the ends.
    for (char c : line)
      if (c != '\0') name += c;
    std::string_view t = name;
    while (size_t n = space_at_front(t)) t.remove_prefix(n);
    while (size_t n = space_at_back(t)) t.remove_suffix(n);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace quorrin::agents
