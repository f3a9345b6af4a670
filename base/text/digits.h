// Decimal numbers as outputs, headers and file names write them: ASCII
// digits only, no white space, no sign but an optional leading "+".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorrin::text {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is one or more ASCII digits and nothing else.
constexpr bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// The value of `s` when it is one or more ASCII digits worth at most `max`;
// none for an empty text, any other character, or a larger value.
constexpr std::optional<uint64_t> digits_value(std::string_view s, uint64_t max = UINT64_MAX) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > max / 10 || (v == max / 10 && d > max % 10)) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// As `digits_value`, with one "+" allowed in front ("+" alone is none).
constexpr std::optional<uint64_t> decimal_value(std::string_view s, uint64_t max = UINT64_MAX) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return digits_value(s, max);
}

}  // namespace quorrin::text
