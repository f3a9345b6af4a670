// A Windows command line and its arguments, by the rules Windows programs use
// to read their command line back (backslashes count only before a quote;
// "" inside quotes is one quote).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorrin::text {

// One argument as it goes on a command line: a plain word bare, any other
// (empty, blanks, quotes) in double quotes with the backslashes before a
// quote, and those at its end, doubled and each quote escaped.
std::string windows_arg_quote(std::string_view arg);

// A command line cut into its arguments, blanks and tabs between them.
std::vector<std::string> windows_args_split(std::string_view line);

}  // namespace quorrin::text
