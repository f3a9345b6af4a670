// Unicode lower case of UTF-8 text, for names that compare whatever their
// case (a repository's owner, a file listing's query).
#pragma once

#include <string>
#include <string_view>

namespace quorrin::text {

// `s` (ill-formed sequences as U+FFFD) with each character lowered through
// the C library's UTF-8 tables; ASCII letters only where the system has none.
std::string utf8_lower(std::string_view s);

}  // namespace quorrin::text
