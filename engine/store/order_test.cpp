/*
 * Checks the key functions against exact key texts and against the properties a list relies on:
 * valid digits and strict ascending order.
 */
#include "engine/store/order.h"

#include <gtest/gtest.h>

namespace quorrin::store {
namespace {

using O = std::optional<std::string>;

// The rows cover the branches of order_midpoint. For "1" and "1V" the shared "1" is kept and half
// of 31 gives "F"; "z" with no upper bound has no digit above it, so the key grows to "zV".
TEST(OrderKeys, BetweenTable) {
  struct Case {
    O lo, hi;
    std::string want;
  } cases[] = {
      {{}, {}, "V"},       {"V", {}, "k"},     {{}, "V", "F"},     {"V", "k", "c"},   {"z", {}, "zV"},
      {"zz", {}, "zzV"},   {"1", "2", "1V"},   {"y", "z", "yV"},   {"1", "1V", "1F"}, {{}, "1", "0V"},
      {"1", "2V", "2"},    {{}, "0V", "0F"},   {"a", "a1", "a0V"},
  };
  for (const auto& c : cases) {
    auto k = order_key_between(c.lo, c.hi);
    ASSERT_TRUE(k) << c.lo.value_or("-") << " " << c.hi.value_or("-");
    EXPECT_EQ(*k, c.want) << c.lo.value_or("-") << " " << c.hi.value_or("-");
    EXPECT_TRUE(order_key_digits(*k));
    if (c.lo) {
      EXPECT_LT(*c.lo, *k);
    }
    if (c.hi) {
      EXPECT_LT(*k, *c.hi);
    }
  }
}

TEST(OrderKeys, Refusals) {
  EXPECT_EQ(order_key_between("V", "V").error(), OrderKeyError::OutOfOrder);
  EXPECT_EQ(order_key_between("k", "V").error(), OrderKeyError::OutOfOrder);
  // An empty string is a bad key, not a missing bound. The last text consists of bytes outside the
  // alphabet.
  for (std::string bad : {"0", "a0", "a-", "", "\xC3\xA9"})
    EXPECT_EQ(order_key_between(bad, std::nullopt).error(), OrderKeyError::InvalidKey) << bad;
  EXPECT_EQ(order_key_between(std::nullopt, "a0").error(), OrderKeyError::InvalidKey);
}

TEST(OrderKeys, AfterLast) {
  EXPECT_EQ(order_key_after_last({}).value(), "V");
  EXPECT_EQ(order_key_after_last({{"a", "z"}, {"b", "F"}}).value(), "zV");
  EXPECT_EQ(order_key_after_last({{"a", "z0"}, {"b", "F"}}).error(), OrderKeyError::InvalidKey);
  EXPECT_TRUE(order_key_after_last({{"a", "z"}, {"b", "F0"}}));  // only the greatest is checked
}

// Narrows the gap 200 times from alternating sides. The keys may grow longer, but room between
// them never runs out.
TEST(OrderKeys, RepeatedInsertsStayOrderedAndValid) {
  std::string lo = "V", hi = "W";
  for (int i = 0; i < 200; ++i) {
    std::string mid = *order_key_between(lo, hi);
    ASSERT_LT(lo, mid);
    ASSERT_LT(mid, hi);
    (i % 2 ? lo : hi) = mid;
  }
}

TEST(OrderKeys, Spread) {
  EXPECT_TRUE(order_keys_spread(0).empty());
  EXPECT_EQ(order_keys_spread(1), std::vector<std::string>{"V"});
  EXPECT_EQ(order_keys_spread(2), (std::vector<std::string>{"K", "e"}));
  EXPECT_EQ(order_keys_spread(3), (std::vector<std::string>{"F", "U", "j"}));
  // 61 is the most keys one digit can hold; 62 keys need two digits, with a step of 3844 / 63 =
  // 61.
  auto k61 = order_keys_spread(61);
  EXPECT_EQ(k61.front(), "1");
  EXPECT_EQ(k61.back(), "z");
  auto k62 = order_keys_spread(62);
  EXPECT_EQ(std::vector<std::string>(k62.begin(), k62.begin() + 3), (std::vector<std::string>{"0z", "1y", "2x"}));
  EXPECT_EQ(std::vector<std::string>(k62.end() - 3, k62.end()), (std::vector<std::string>{"x2", "y1", "z"}));
  // 3843 is the most for two digits, with a step of 1, so the first key is "01"; one more key
  // needs three digits.
  auto k3843 = order_keys_spread(3843);
  EXPECT_EQ(k3843[0], "01");
  EXPECT_EQ(k3843[1], "02");
  EXPECT_EQ(order_keys_spread(3844)[0].size(), 3u);
  for (uint64_t n : {2u, 62u, 3843u, 3844u, 10000u}) {
    auto keys = order_keys_spread(n);
    ASSERT_EQ(keys.size(), n);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(order_key_digits(keys[i])) << keys[i];
      if (i) {
        ASSERT_LT(keys[i - 1], keys[i]);
      }
    }
  }
}

TEST(OrderKeys, ThreadKey) {
  // Reads as "2" for not important, 11 value digits, "2" for a creation time, "61" for the byte of
  // "a", and the closing "V".
  EXPECT_EQ(thread_order_key(false, std::nullopt, 0, "a"), "2AzL8n0Y58m7261V");
  // A later time gives smaller digits and so sorts first; -1 gives larger ones than 0.
  EXPECT_EQ(thread_order_key(false, std::nullopt, 1, "a").substr(1, 11), "AzL8n0Y58m6");
  EXPECT_EQ(thread_order_key(false, std::nullopt, -1, "a").substr(1, 11), "AzL8n0Y58m8");
  EXPECT_LT(thread_order_key(true, std::nullopt, 0, "z"), thread_order_key(false, std::nullopt, 99, "a"));
  // With equal values the key that has a v1 order comes first, although its id is the greater one.
  EXPECT_LT(thread_order_key(false, 5, 0, "b"), thread_order_key(false, std::nullopt, 5, "a"));
  // The least value yields the largest number to encode, and the id byte is above the ASCII range.
  EXPECT_TRUE(order_key_digits(thread_order_key(false, INT64_MIN, 0, "\xff")));
}

}  // namespace
}  // namespace quorrin::store
