// What a shown name may hold, as tables: the characters refused, the clean
// form, and the escape sequences removed.
#include "base/text/shown.h"
#include "base/text/utf8.h"

#include <gtest/gtest.h>

namespace quorrin::text {
namespace {

TEST(ShownText, UnsafeCharactersAndTheCleanForm) {
  struct Case {
    std::string in;
    std::optional<size_t> unsafe_at;
    std::string clean;
  } cases[] = {
      {"plain name", std::nullopt, "plain name"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\x8F", std::nullopt, "caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\x8F"},  // é, em dash, RLM
      {std::string("\0x", 2), 0, "x"},
      {"line\nfeed", 4, "line feed"},
      {"a\r\nb\tc", 1, "a  b c"},
      {"\xE2\x80\xAE" "evil", 0, "evil"},                      // U+202E
      {"x\xE2\x80\xAA" "y\xE2\x81\xA6" "z\xE2\x81\xA9", 1, "xyz"},  // U+202A, U+2066, U+2069
      {"del\x7F!", 3, "del!"},
      {"c1\xC2\x9B" "2J \xC2\x85next", 2, "c12J  next"},  // U+009B, U+0085
      {"\x1B]0;owned\x07title \x1B[2Jhere", 0, "title here"},
      {"bell\x07", 4, "bell"},
      {"\xC2\xA0nbsp", std::nullopt, "\xC2\xA0nbsp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_unsafe_find(c.in), c.unsafe_at) << c.in;
    EXPECT_EQ(shown_text_clean(c.in), c.clean) << c.in;
    EXPECT_EQ(shown_unsafe_find(shown_text_clean(c.in)), std::nullopt) << c.in;
  }
}

// The same characters written out instead, so a name reads whole.
TEST(ShownText, TheEscapedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain caf\xC3\xA9 \xE2\x80\x8F\xC2\xA0", "plain caf\xC3\xA9 \xE2\x80\x8F\xC2\xA0"},
      {"z0x\nHost *\n  ProxyCommand touch pwned-nl\n#.conf", "z0x\\x0aHost *\\x0a  ProxyCommand touch pwned-nl\\x0a#.conf"},
      {std::string("\x1b]0;t\x07\r\t\0\x7f", 10), "\\x1b]0;t\\x07\\x0d\\x09\\x00\\x7f"},
      {"\xE2\x80\xAE" "cod.exe\xE2\x81\xA6\xE2\x81\xA9", "\\u202ecod.exe\\u2066\\u2069"},
      {"c1\xC2\x9B\xC2\x85", "c1\\u009b\\u0085"},
      // Bytes that begin no well-formed sequence: a lone byte, an overlong
      // form, a surrogate, a sequence cut off at the end.
      {"\xff\xfe" "a.conf", "\\xff\\xfea.conf"},
      {"\xc0\x8a" "b", "\\xc0\\x8ab"},
      {"s\xED\xA0\x80", "s\\xed\\xa0\\x80"},
      {"cut\xE2\x80", "cut\\xe2\\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(shown_text_escaped(in), out) << in;
    EXPECT_EQ(shown_unsafe_find(shown_text_escaped(in)), std::nullopt) << in;
    EXPECT_TRUE(utf8_valid(shown_text_escaped(in))) << in;
  }
}

TEST(ShownText, EscapeSequencesAreRemovedWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x1b[31mred\x1b[0m", "ared"},
      {"x\x1b]0;title\x07y", "xy"},
      {"x\x1b]52;c;abc\x1b\\y", "xy"},
      {"x\x1b]0;t\x1bQy", "xQy"},
      {"a\x1b(Bb", "ab"},
      {"a\x1b=b", "ab"},
      {"tail\x1b", "tail"},
      {"tail\x1b[12", "tail"},
      {"open \x1b]8;;https://hidden.test/\x1b\\https://shown.test/\x1b]8;;\x1b\\ now", "open https://shown.test/ now"},
      {"bell\x07 tab\t", "bell\x07 tab\t"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(terminal_escapes_strip(in), out) << in;
}

}  // namespace
}  // namespace quorrin::text
