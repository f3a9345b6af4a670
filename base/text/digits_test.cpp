// The one decimal reader the engine and the app use, at its edges.
#include "base/text/digits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quorrin::text {
namespace {

// Runs both readers over one table, so that the two can differ only in how they take a leading
// "+".
TEST(Digits, TheReaderAtItsEdges) {
  struct Case {
    std::string_view in;
    uint64_t max;
    // What `digits_value` and `decimal_value` must give for `in`; the two columns part only at
    // "+42".
    std::optional<uint64_t> digits, decimal;
  };
  // The rows at a bound reach both halves of the overflow check. For "10000" with 9999, v is 1000
  // before the last digit, already above 9999 / 10 = 999; for "256" with 255, v is 25, equal to
  // 255 / 10, and the digit 6 is above 5. In 64 bits "18446744073709551626" would wrap to 10 and
  // "36893488147419103232" to 0, so a check made after the multiplication would let them through.
  const Case cases[] = {
      {"", UINT64_MAX, std::nullopt, std::nullopt},
      {"+", UINT64_MAX, std::nullopt, std::nullopt},
      {"0", UINT64_MAX, 0, 0},
      {"7", UINT64_MAX, 7, 7},
      // Zeros in front are decimal, never octal.
      {"010", UINT64_MAX, 10, 10},
      {"00000000000000000000000009999", 9999, 9999, 9999},
      {"+42", UINT64_MAX, std::nullopt, 42},
      {"++42", UINT64_MAX, std::nullopt, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt, std::nullopt},
      {"1\n", UINT64_MAX, std::nullopt, std::nullopt},
      {"12a", UINT64_MAX, std::nullopt, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt, std::nullopt},
      {"1.5", UINT64_MAX, std::nullopt, std::nullopt},
      // A digit of another script is no digit here.
      {"\xd9\xa1", UINT64_MAX, std::nullopt, std::nullopt},
      {"9999", 9999, 9999, 9999},
      {"10000", 9999, std::nullopt, std::nullopt},
      {"10004", 9999, std::nullopt, std::nullopt},
      {"99990", 9999, std::nullopt, std::nullopt},
      {"255", 255, 255, 255},
      {"256", 255, std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647, 2147483647},
      {"2147483648", 2147483647, std::nullopt, std::nullopt},
      {"4294967295", 4294967295, 4294967295, 4294967295},
      {"4294967296", 4294967295, std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807, 9223372036854775807},
      {"9223372036854775808", 9223372036854775807, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, 18446744073709551615ULL, 18446744073709551615ULL},
      // One past the widest value, and a value that wraps to a small one.
      {"18446744073709551616", UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551626", UINT64_MAX, std::nullopt, std::nullopt},
      {"36893488147419103232", UINT64_MAX, std::nullopt, std::nullopt},
      {"0", 0, 0, 0},
      {"1", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The bound is part of the trace because a text can stand in more than one row: "0" is read
    // with the widest bound and with 0.
    SCOPED_TRACE(std::string(c.in) + " max " + std::to_string(c.max));
    EXPECT_EQ(digits_value(c.in, c.max), c.digits);
    EXPECT_EQ(decimal_value(c.in, c.max), c.decimal);
  }
  // Called without a bound, unlike the rows above, so the default argument itself is tested.
  EXPECT_EQ(digits_value("18446744073709551615"), UINT64_MAX) << "the widest bound is the default";
}

}  // namespace
}  // namespace quorrin::text
