// The desktop room's state: the shell's hook that lets the page load one
// local file through its asset route.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

struct DesktopState {
  // Lets the page of one window load one local file (a resolved path)
  // through the shell's asset route, until that page closes or reloads:
  // the address to load, or an error text. Installed by the app.
  std::function<std::expected<std::string, std::string>(const std::string& window, const std::string& path)>
      asset_grant;
};

// What the app hands the desktop room at set-up.
struct DesktopServices {
  std::function<std::expected<std::string, std::string>(const std::string& window, const std::string& path)>
      asset_grant;
};
inline void desktop_state_install(AppState& st, DesktopServices s) {
  st.get<DesktopState>().asset_grant = std::move(s.asset_grant);
}

}  // namespace quorrin::agents
