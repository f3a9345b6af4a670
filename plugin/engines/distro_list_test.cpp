#include "plugin/engines/distro_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorrin::agents {
namespace {

std::vector<std::string> names(std::string_view text) {
  std::vector<std::string> out;
  DistroListCursor c{text};
  while (auto n = distro_list_next_name(c)) out.push_back(*n);
  EXPECT_FALSE(distro_list_next_name(c)) << "used up stays used up";
  return out;
}

TEST(DistroNameStep, LinesTrimmedBlankAndNulLinesSkipped) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names("alpha\r\nbeta\r\n"), (V{"alpha", "beta"}));
  EXPECT_EQ(names(""), V{});
  EXPECT_EQ(names(std::string_view("\n   \n\t\t\n\0\0\0\n  two words  \nlast", 30)), (V{"two words", "last"}));
  // Unicode white space at both ends goes, inside it stays.
  EXPECT_EQ(names("\u3000\u00a0Ubuntu\u2003Dev\u2029\u0085\n\u202f\n"), (V{"Ubuntu\u2003Dev"}));
  // UTF-16LE read as bytes gives the same names as UTF-8.
  std::string wide;
  for (char ch : std::string_view("Quorrin\r\nUbuntu-22.04\r\n")) {
    wide += ch;
    wide += '\0';
  }
  EXPECT_EQ(names(wide), (V{"Quorrin", "Ubuntu-22.04"}));
}

}  // namespace
}  // namespace quorrin::agents
