// The terminal room's state: the agents whose terminal probe runs, the
// theme push to this machine's tmux server, whether its configuration was
// reloaded, and the shell's clipboard picture for pastes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/shell/app.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/poison.h"

namespace quorrin::agents {

struct TerminalState {
  Poisonable<std::unordered_set<std::string>> probe_agents;
  // This machine's tmux server follows the theme off the dispatcher's
  // thread: the theme still to push, whether a push runs, and the theme
  // last pushed with the server's socket it reached (a restarted server
  // has a new socket, so it is pushed again).
  struct ThemePushState {
    std::mutex mu;
    std::optional<bool> wanted;
    bool running = false;
    std::optional<std::pair<bool, std::string>> pushed;
  };
  std::shared_ptr<ThemePushState> theme_push = std::make_shared<ThemePushState>();
  std::atomic<bool> tmux_conf_reloaded{false};
  // The shell's clipboard picture (installed by the app; none in tests that
  // give none).
  std::function<std::optional<platform::shell::ClipboardPicture>()> clipboard_picture;
};

// What the app hands the terminal room at set-up.
struct TerminalServices {
  std::function<std::optional<platform::shell::ClipboardPicture>()> clipboard_picture;
};
inline void terminal_state_install(AppState& st, TerminalServices s) {
  st.get<TerminalState>().clipboard_picture = std::move(s.clipboard_picture);
}

}  // namespace quorrin::agents
