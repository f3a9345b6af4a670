// Whether a program can be found on the program search path: in the folders
// of PATH, with the executable extensions of PATHEXT. Only yes or no; the
// current folder is not searched and nothing is started.
#pragma once

#include <string_view>

#include "platform/environment.h"
#include "platform/search_path.h"

namespace quorrin::kit {

// In the process's environment, by this platform's rules. Never fails.
bool kit_program_on_path(std::string_view name);
// In `env` (PATH and PATHEXT, their own names), by `rules`.
bool kit_program_on_path(std::string_view name, const platform::Environment& env,
                         const platform::SearchPathRules& rules);

}  // namespace quorrin::kit
