// The names in the WSL distribution list ("wsl.exe -l -q"), one step at a
// time: each line with its NUL characters removed (the list may come as
// UTF-16 read as bytes) and Unicode white space trimmed; blank lines
// skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrin::agents {

// The lines of the list text not read yet.
struct DistroListCursor {
  std::string_view rest;
};

// The next name, or none when the lines are used up.
std::optional<std::string> distro_list_next_name(DistroListCursor& cursor);

}  // namespace quorrin::agents
