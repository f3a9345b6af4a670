// The build's identity, generated at build time from the source tree's git
// revision, so every program and page of one build names the same commit.
#pragma once

#include <string_view>

namespace quorrin::build_info {

// The build's short source revision: eight lower-case hex digits
// ("00000000" when the tree was not a git checkout).
std::string_view commit();

}  // namespace quorrin::build_info
