/*
 * Checks how text is split into lines and which texts the decimal readers accept, each against
 * small inputs with their expected results.
 */
#include "base/text/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text/digits.h"

namespace quorrin::text {
namespace {

// Walks the iterator up to its end sentinel and copies each view into a string, so a whole result
// compares with a vector.
std::vector<std::string> all(std::string_view t) {
  std::vector<std::string> out;
  for (auto l : lines(t)) out.emplace_back(l);
  return out;
}

TEST(Lines, SplitsAtLineEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(all(""), V{});
  EXPECT_EQ(all("a"), V{"a"});
  EXPECT_EQ(all("a\n"), V{"a"});
  // The text is not empty, so a line begins; the "\n" ends it at once and nothing is left for a
  // second.
  EXPECT_EQ(all("\n"), V{""});
  EXPECT_EQ(all("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(all("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(all("a\r\r\n"), V{"a\r"});  // only the one before the line end goes
  // The first "\n" after "y" ends that line, the second ends an empty one.
  EXPECT_EQ(all("x\ny\n\n"), (V{"x", "y", ""}));
}

TEST(Digits, ReadsOnlyPlainDecimals) {
  struct Case {
    std::string_view text;
    uint64_t max;
    std::optional<uint64_t> digits, decimal;
  };
  // "65536" fails on its last digit: v is 6553, equal to 65535 / 10, and 6 is above 5.
  const Case cases[] = {
      {"0", UINT64_MAX, 0, 0},
      {"007", UINT64_MAX, 7, 7},
      {"+42", UINT64_MAX, std::nullopt, 42},
      {"+", UINT64_MAX, std::nullopt, std::nullopt},
      {"", UINT64_MAX, std::nullopt, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt, std::nullopt},
      {"65535", 65535, 65535, 65535},
      {"65536", 65535, std::nullopt, std::nullopt},
      {"5", 0, std::nullopt, std::nullopt},
      {"0", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digits_value(c.text, c.max), c.digits) << c.text;
    EXPECT_EQ(decimal_value(c.text, c.max), c.decimal) << c.text;
  }
  EXPECT_TRUE(all_digits("0123"));
  EXPECT_FALSE(all_digits(""));
  // `all_digits` has no allowance for a sign; only `decimal_value` takes the "+" off.
  EXPECT_FALSE(all_digits("+1"));
}

}  // namespace
}  // namespace quorrin::text
