// Whether a working folder lies under a path: component by component as
// written, and again with both resolved through the file system (symbolic
// links followed), so that a folder reached through a link still matches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrin::registry {

// True when `dir` lies at or below `base`.
bool path_is_under(std::string_view dir, std::string_view base);
// The path resolved by the system; for a path whose end does not exist,
// the nearest existing ancestor resolved with the missing names appended.
// None when nothing resolves or a missing name is not a plain name.
std::optional<std::string> path_resolve_existing(std::string_view path);

}  // namespace quorrin::registry
