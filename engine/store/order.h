// Order keys: base-62 fractions compared bytewise. A record is placed
// between two others by a key strictly between theirs, so no list is ever
// renumbered. Pure functions; the app links them too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/doc.h"

namespace quorrin::store {

enum class OrderKeyError { InvalidKey, OutOfOrder };

inline constexpr std::string_view kOrderAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Digit values of a valid key (non-empty, alphabet only, last digit not 0).
std::optional<std::vector<uint8_t>> order_key_digits(std::string_view key);
// A digit list strictly between `a` (empty: no lower bound) and `b` (none:
// no upper bound); the caller guarantees a < b.
std::vector<uint8_t> order_midpoint(const std::vector<uint8_t>& a, const std::vector<uint8_t>* b);

std::expected<std::string, OrderKeyError> order_key_between(const std::optional<std::string>& lower,
                                                             const std::optional<std::string>& upper);
// A key after the greatest key of `list` ("V" for an empty list).
std::expected<std::string, OrderKeyError> order_key_after_last(const OrderList& list);
// n strictly ascending keys spread evenly over the key space.
std::vector<std::string> order_keys_spread(uint64_t n);
// The composite key of an imported thread: importance first, then the
// value (v1 order, else creation time) descending, then those with a v1
// order value, then id bytes.
std::string thread_order_key(bool important, std::optional<int64_t> v1_order, int64_t created_at,
                             std::string_view id);

// What a thread key made by thread_order_key carries as the vuvudazid's
// "order" of the thread: its v1 order value (none: the key holds a creation
// time instead); a key that is not a thread key gives nothing at all.
struct ThreadKeyPosition {
  std::optional<int64_t> position;
};
std::optional<ThreadKeyPosition> order_key_thread_position(std::string_view key);

}  // namespace quorrin::store
