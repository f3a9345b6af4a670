// What the app's window code is handed of the running app: the shell (its
// windows by label, its main thread, its events) and the plugin's state.
#pragma once

#include <memory>

#include "platform/shell/app.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

struct AppHandle {
  platform::shell::App* app = nullptr;
  std::shared_ptr<AppState> state;
  explicit operator bool() const { return app != nullptr; }
};

}  // namespace quorrin::agents
