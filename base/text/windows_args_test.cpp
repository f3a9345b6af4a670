#include "base/text/windows_args.h"

#include <gtest/gtest.h>

namespace quorrin::text {
namespace {

using Words = std::vector<std::string>;

TEST(WindowsArgs, QuotedWordsReadBackAsWritten) {
  const Words words = {"-d",   "Quorrin", "plain\\path", "with blank", "",
                       "a\"b", "tail\\",  "c:\\x y\\",   "q\\\"r",     "\ttab"};
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + windows_arg_quote(w);
  EXPECT_EQ(windows_args_split(line), words) << line;
  EXPECT_EQ(windows_arg_quote("plain"), "plain");
  EXPECT_EQ(windows_arg_quote("tail\\ x\\"), "\"tail\\ x\\\\\"");
  EXPECT_EQ(windows_arg_quote(""), "\"\"");
  EXPECT_EQ(windows_arg_quote("a\\\"b"), "\"a\\\\\\\"b\"");
}

TEST(WindowsArgs, SplitByTheReadingRules) {
  struct Case {
    std::string line;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"a\\\\b c\\", {"a\\\\b", "c\\"}},             // backslashes bare unless a quote follows
      {"\\\\\"a b\"", {"\\a b"}},                    // an even run halves, the quote opens
      {"\\\\\\\"a b", {"\\\"a", "b"}},               // an odd run halves, the quote is literal
      {"\"a \"\"b\"\" c\"", {"a \"b\" c"}},          // "" inside quotes is one quote
      {"x\"\"y", {"xy"}},                            // outside quotes it opens and closes
      {"\"open to the end", {"open to the end"}},
      {"\"\" z", {"", "z"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_args_split(c.line), c.words) << c.line;
}

}  // namespace
}  // namespace quorrin::text
