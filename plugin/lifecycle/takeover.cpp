#include "plugin/lifecycle/takeover.h"

#include "kit/log.h"
#include "plugin/proc/proctree.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::agents {

namespace {

// Whether the session is listed: none when the check itself failed (tmux
// could not run, or ssh lost the host).
std::optional<bool> takeover_session_exists(const transport::HostTransport& t, std::string_view session) {
  auto r = tmux::run_to_completion(transport::transport_tmux_command(t, tmux::tmux_has_session_args(session)));
  if (!r) return std::nullopt;
  if (r->code == 255 && std::holds_alternative<transport::Ssh>(t)) return std::nullopt;
  return r->code == 0;
}

}  // namespace

std::string_view takeover_outcome_word(TakeoverOutcome o) {
  switch (o) {
    case TakeoverOutcome::Killed: return "killed";
    case TakeoverOutcome::AlreadyGone: return "alreadyGone";
    case TakeoverOutcome::Unreachable: return "unreachable";
    case TakeoverOutcome::StillAlive: return "stillAlive";
  }
  return "stillAlive";
}

size_t agent_pane_process_tree(const transport::HostTransport& t, std::string_view session) {
  // Only where tmux runs beside the app are its panes' processes ours to see.
  std::vector<uint32_t> panes;
  if (std::holds_alternative<transport::Local>(t)) panes = tmux::tmux_list_pane_pids(t, session);
  return panes.empty() ? 0 : proc::proctree_children(panes).size();
}

TakeoverOutcome takeover_kill_terminal_session(const transport::HostTransport& t, std::string_view session,
                                               std::string_view agent_id) {
  // 1. What runs below the panes.
  size_t tree = agent_pane_process_tree(t, session);
  // 2.–3. The kill.
  auto kill = tmux::tmux_kill_session(t, session);
  if (!kill) {
    kit::warn("takeover.kill_failed").kv("agent", agent_id).kv("err", kill.error());
    auto exists = takeover_session_exists(t, session);
    return !exists || *exists ? TakeoverOutcome::StillAlive : TakeoverOutcome::AlreadyGone;
  }
  // 4. The tree sweep this platform cannot do.
  if (tree > 0) {
    kit::kit_warn_unsupported_once("proctree.sweep");
    kit::info("agent.tree_swept").kv("agent", agent_id).kv("tree", tree).kv("groups", 0).kv("pids", 0)
        .kv("outcome", "unreadable");
  }
  // 5. The verdict from a fresh look.
  const bool lost = *kill == tmux::SessionOpOutcome::TransportFailure;
  auto exists = takeover_session_exists(t, session);
  if (!exists) return lost ? TakeoverOutcome::Unreachable : TakeoverOutcome::StillAlive;
  if (lost) return TakeoverOutcome::Unreachable;
  if (!*exists) return *kill == tmux::SessionOpOutcome::Done ? TakeoverOutcome::Killed : TakeoverOutcome::AlreadyGone;
  return TakeoverOutcome::StillAlive;
}

}  // namespace quorrin::agents
