// The desktop room's state: the shell's hook that lets the page load one
// local file through its asset route.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorrin::agents {

struct DesktopState {
  // Lets the page load one local file (a resolved path) through the shell's
  // asset route; an error text when it cannot. Installed by the app.
  std::function<std::optional<std::string>(const std::string& path)> asset_scope_allow;
};

}  // namespace quorrin::agents
