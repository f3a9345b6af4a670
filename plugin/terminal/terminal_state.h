// The terminal room's state: the agents whose terminal probe runs, the
// theme push to this machine's tmux server, whether its configuration was
// reloaded, the shell's clipboard picture for pastes, and the page's
// per-agent marks (split ratio, the agent on screen).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The shell's clipboard picture (installed by the app; none in tests that
  // give none).
  std::function<std::optional<platform::shell::ClipboardPicture>()> clipboard_picture;
  Poisonable<std::unordered_map<std::string, double>> split_ratios;
  // The agent the page last reported on screen. `reported` stays false
  // until the first report, which may name no agent at all.
  struct FocusReport {
    bool reported = false;
    std::optional<std::string> agent;
  };
  Poisonable<FocusReport> focused_agent;
};

// The agent's split ratio; a poisoned lock counts as not found.
std::optional<double> split_ratio_lookup(AppState& st, const std::string& agent_id);
// Forgets the agent's split ratio (a poisoned lock is logged and skipped).
void split_ratio_evict(AppState& st, std::string_view agent_id);

// What the app hands the terminal room at set-up.
struct TerminalServices {
  std::function<std::optional<platform::shell::ClipboardPicture>()> clipboard_picture;
};
inline void terminal_state_install(AppState& st, TerminalServices s) {
  st.get<TerminalState>().clipboard_picture = std::move(s.clipboard_picture);
}

}  // namespace quorrin::agents
