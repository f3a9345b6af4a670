#include "base/text/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorrin::text
