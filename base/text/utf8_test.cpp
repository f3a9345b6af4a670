/*
 * Checks the UTF-8 functions and the ASCII helpers against literal bytes. Table rows pair an input
 * with its expected result, and a failure prints the input.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include "base/text/ascii.h"

namespace quorrin::text {
namespace {

TEST(Utf8, ValidAndLossy) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of replacements shows where decoding resumes. In ED A0 80 the A0 is out of range
  // after ED, so ED is replaced alone, then A0 and 80 each begin nothing: three in all. E2 82 is a
  // good start cut short and gives one.
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, fffd + fffd},                // overlong lead, stray continuation
      {"a\xED\xA0\x80z", false, "a" + fffd + fffd + fffd + "z"},  // encoded surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},   // above U+10FFFF
      {"\xE2\x82", false, fffd},                       // cut short at the end
      {"\xE2\x82z", false, fffd + "z"},                // one replacement for the whole prefix
      {"\xFF", false, fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, EncodeCodePointsAndUtf16) {
  std::string out;
  // One code point for each encoded length from one to four bytes, then the highest one allowed.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) utf8_append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(utf8_valid(out));

  const std::string fffd = "\xEF\xBF\xBD";
  // Inputs holding zero bytes are built with an explicit length, since a string made from the bare
  // literal would end at the first zero.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string("a\0\xE9\0", 4), "a\xC3\xA9"},
      {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},  // a pair: U+1F600
      {std::string("\x3D\xD8" "a\0", 4), fffd + "a"},                 // a high surrogate alone
      {std::string("\x00\xDEz\0", 4), fffd + "z"},                     // a low surrogate first
      {"\x3D\xD8", fffd},                                             // a pair cut at the end
      {std::string("b\0\x41", 3), "b"},                                // an odd last byte
  };
  for (const auto& c : cases) EXPECT_EQ(utf16le_to_utf8(c.in), c.out) << c.in;
}

TEST(Ascii, TrimAndCase) {
  EXPECT_EQ(trim_ascii("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii(""), "");
  EXPECT_EQ(ascii_lower("Git.EXE \xC3\x89"), "git.exe \xC3\x89");  // non-ASCII bytes untouched
  EXPECT_TRUE(ascii_iequals("TrUe", "true"));
  // A matching prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(ascii_iequals("true", "true "));
}

TEST(Ascii, HexValue) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  // The characters just outside the accepted ranges: '/' and ':' around the digits, '@' and 'G'
  // around A to F, '`' and 'g' around a to f.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'}) EXPECT_EQ(hex_value(c), -1) << int(c);
}

}  // namespace
}  // namespace quorrin::text
