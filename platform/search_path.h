// How this platform lists the folders of its program search path (PATH) and
// the executable extensions of program files (PATHEXT).
#pragma once

#include <string>
#include <vector>

namespace quorrin::platform {

struct SearchPathRules {
  // Separates the entries of PATH and of PATHEXT.
  char list_separator;
  // Joins a folder and a file name.
  char dir_separator;
  // The extensions tried when PATHEXT is blank. An empty extension stands
  // for the bare name, which every name already "has".
  std::vector<std::string> default_extensions;
};

// This platform's rules. Windows: ';', '\', .COM .EXE .BAT .CMD. Linux has
// no executable extensions: ':', '/', and the bare name.
const SearchPathRules& search_path_rules();

}  // namespace quorrin::platform
