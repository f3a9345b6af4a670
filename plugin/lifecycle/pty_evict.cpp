#include "plugin/lifecycle/pty_evict.h"

#include <mutex>

#include "kit/log.h"
#include "plugin/pty/session.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/agent_place/terminal_sessions.h"

namespace quorrin::agents {

// The agent's terminal torn down: its subscriptions, its entry (under its
// session lock) and its program.
std::expected<void, std::string> pty_sessions_evict(AppState& st, const std::vector<std::string>& agents) {
  {
    auto subs = st.get<TerminalSessions>().pty_subscribers.lock();
    if (subs.poisoned())
      kit::warn("pty_subscribers").text(" eviction skipped — mutex poisoned (sessions still torn down)");
    else
      for (const auto& a : agents) subs->erase(a);
  }
  // Taken out under each key's session lock, closed once no lock is held:
  // a close waits for the program and its threads.
  std::vector<std::shared_ptr<pty::PtySession>> gone;
  for (const auto& a : agents) {
    auto lock = st.get<PlaceState>().session_locks.get(a);
    std::lock_guard held(*lock);
    auto g = st.get<TerminalSessions>().sessions.lock();
    if (g.poisoned()) return std::unexpected(std::string(kSessionsPoisoned));
    if (auto it = g->find(a); it != g->end()) {
      gone.push_back(it->second);
      g->erase(it);
    }
  }
  for (auto& s : gone) pty::pty_session_close(*s);
  return {};
}

}  // namespace quorrin::agents
