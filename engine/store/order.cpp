/*
 * Makes and reads the text keys that put records in order. Keys are turned into digit values from
 * 0 to 61, order_midpoint finds a digit list between two bounds, and the result is turned back
 * into text. The rest builds keys in bulk or from a thread's properties, with the same alphabet
 * and the same rule that a key ends in a digit other than 0, so that a further key can be placed
 * before it.
 */
#include "engine/store/order.h"

#include <algorithm>

namespace quorrin::store {

namespace {

// The ranges follow ASCII order, so comparing keys as bytes gives the same result as comparing
// their digits.
int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

std::string digits_text(const std::vector<uint8_t>& d) {
  std::string out;
  out.reserve(d.size());
  for (uint8_t v : d) out += kOrderAlphabet[v];
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> order_key_digits(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(key.size());
  for (char c : key) {
    int v = digit_of(c);
    if (v < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  // "a0" is the same fraction as "a", and no key fits between the two.
  if (out.back() == 0) return std::nullopt;
  return out;
}

std::vector<uint8_t> order_midpoint(const std::vector<uint8_t>& a, const std::vector<uint8_t>* b) {
  if (b && !b->empty()) {
    // Skips the digits both bounds share, reading a as padded with zeros, and solves the rest. For
    // "a" and "a1" the shared part is "a", the rest gives "0V", and the result is "a0V". With a <
    // b the bounds differ before b runs out.
    size_t n = 0;
    while (n < b->size() && (n < a.size() ? a[n] : 0) == (*b)[n]) ++n;
    if (n > 0) {
      std::vector<uint8_t> rest_a;
      if (a.size() > n) rest_a.assign(a.begin() + static_cast<ptrdiff_t>(n), a.end());
      std::vector<uint8_t> rest_b(b->begin() + static_cast<ptrdiff_t>(n), b->end());
      std::vector<uint8_t> out(b->begin(), b->begin() + static_cast<ptrdiff_t>(n));
      auto tail = order_midpoint(rest_a, &rest_b);
      out.insert(out.end(), tail.begin(), tail.end());
      return out;
    }
  }
  unsigned da = a.empty() ? 0 : a[0];
  // With no upper bound, 62 stands one past the highest digit. No bounds at all give (0 + 62) / 2
  // = 31, which is "V".
  unsigned db = (b && !b->empty()) ? (*b)[0] : 62;
  if (db - da > 1) return {static_cast<uint8_t>((da + db) / 2)};
  // The first digits are neighbours but b goes on, so its first digit alone is above a and below
  // b: "1" and "2V" give "2".
  if (b && b->size() >= 2) return {static_cast<uint8_t>(db)};
  // Otherwise keep a's first digit and go above the rest of a: "y" and "z" give "yV".
  std::vector<uint8_t> rest_a;
  if (a.size() > 1) rest_a.assign(a.begin() + 1, a.end());
  std::vector<uint8_t> out{static_cast<uint8_t>(da)};
  auto tail = order_midpoint(rest_a, nullptr);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::expected<std::string, OrderKeyError> order_key_between(const std::optional<std::string>& lower,
                                                             const std::optional<std::string>& upper) {
  std::vector<uint8_t> lo, hi;
  if (lower) {
    auto d = order_key_digits(*lower);
    if (!d) return std::unexpected(OrderKeyError::InvalidKey);
    lo = std::move(*d);
  }
  if (upper) {
    auto d = order_key_digits(*upper);
    if (!d) return std::unexpected(OrderKeyError::InvalidKey);
    hi = std::move(*d);
  }
  if (lower && upper && !(*lower < *upper)) return std::unexpected(OrderKeyError::OutOfOrder);
  return digits_text(order_midpoint(lo, upper ? &hi : nullptr));
}

// Scans the whole list because it is keyed by id, not by order key. Only the greatest key is
// validated.
std::expected<std::string, OrderKeyError> order_key_after_last(const OrderList& list) {
  const std::string* greatest = nullptr;
  for (const auto& [id, key] : list) {
    if (!greatest || *greatest < key) greatest = &key;
  }
  if (!greatest) return order_key_between(std::nullopt, std::nullopt);
  return order_key_between(*greatest, std::nullopt);
}

std::vector<std::string> order_keys_spread(uint64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  using u128 = unsigned __int128;
  // Finds the fewest digits d with 62^d > n, so that the step is at least 1. The product can pass
  // 64 bits for a very large n, hence the 128-bit type.
  unsigned d = 1;
  u128 s = 62;
  while (s <= n) {
    s *= 62;
    ++d;
  }
  u128 step = s / (static_cast<u128>(n) + 1);
  out.reserve(static_cast<size_t>(std::min<uint64_t>(n, 1u << 20)));
  std::string buf(d, '0');
  for (uint64_t i = 1; i <= n; ++i) {
    u128 v = step * i;
    for (unsigned k = d; k-- > 0;) {
      buf[k] = kOrderAlphabet[static_cast<size_t>(v % 62)];
      v /= 62;
    }
    // Dropping trailing zeros keeps the fraction and so the order: for n = 62 the step is 61 and
    // the last value, 3782, goes from "z0" to "z".
    size_t len = buf.find_last_not_of('0') + 1;
    out.emplace_back(buf, 0, len);
  }
  return out;
}

std::string thread_order_key(bool important, std::optional<int64_t> v1_order, int64_t created_at,
                             std::string_view id) {
  std::string out;
  out.reserve(14 + 2 * id.size());
  out += important ? '1' : '2';
  int64_t v = v1_order ? *v1_order : created_at;
  // Flips every bit but the sign bit, which reverses signed order: the greatest value becomes 0
  // and the least the 64-bit maximum. That maximum fits in 11 digits, and the fixed width makes
  // text order equal number order.
  uint64_t x = static_cast<uint64_t>(v) ^ 0x7FFFFFFFFFFFFFFFull;
  char digits[11];
  for (int k = 10; k >= 0; --k) {
    digits[k] = kOrderAlphabet[x % 62];
    x /= 62;
  }
  out.append(digits, 11);
  out += v1_order ? '1' : '2';
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : id) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  // The id's hex may end in 0, which would make the key invalid without this last digit.
  out += 'V';
  return out;
}

std::optional<ThreadKeyPosition> order_key_thread_position(std::string_view key) {
  // "1"|"2", 11 value digits, "1"|"2", the id's hex bytes, "V".
  if (key.size() < 14 || key.back() != 'V' || (key[0] != '1' && key[0] != '2')) return std::nullopt;
  if (key[12] != '1' && key[12] != '2') return std::nullopt;
  if ((key.size() - 14) % 2 != 0) return std::nullopt;
  for (char c : key.substr(13, key.size() - 14)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  // Eleven digits can exceed 64 bits, so the sum is wider and then checked.
  unsigned __int128 x = 0;
  for (char c : key.substr(1, 11)) {
    auto at = kOrderAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    x = x * 62 + at;
  }
  if (x > UINT64_MAX) return std::nullopt;
  ThreadKeyPosition out;
  // The same XOR undoes the one in thread_order_key. A key built from a creation time gives a
  // result with no position, which differs from giving no result.
  if (key[12] == '1') out.position = static_cast<int64_t>(static_cast<uint64_t>(x) ^ 0x7FFFFFFFFFFFFFFFull);
  return out;
}

}  // namespace quorrin::store
