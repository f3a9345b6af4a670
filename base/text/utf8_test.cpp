#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include "base/text/ascii.h"

namespace quorrin::text {
namespace {

TEST(Utf8, ValidAndLossy) {
  const std::string fffd = "\xEF\xBF\xBD";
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

TEST(Ascii, TrimAndCase) {
  EXPECT_EQ(trim_ascii("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii(""), "");
  EXPECT_EQ(ascii_lower("Git.EXE \xC3\x89"), "git.exe \xC3\x89");  // non-ASCII bytes untouched
  EXPECT_TRUE(ascii_iequals("TrUe", "true"));
  EXPECT_FALSE(ascii_iequals("true", "true "));
}

}  // namespace
}  // namespace quorrin::text
