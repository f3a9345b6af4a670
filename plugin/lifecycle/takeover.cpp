#include "plugin/lifecycle/takeover.h"

#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::agents {

namespace {

// How many processes run below these ones on this machine.
size_t takeover_tree_size(const std::vector<uint32_t>& roots) {
  std::multimap<uint32_t, uint32_t> kids;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* e = ::readdir(proc)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that ends while it is read fails the read; it is skipped.
      auto read = fs::read_file("/proc/" + name + "/stat");
      if (!read) continue;
      const std::string& stat = *read;
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      uint32_t ppid = 0;
      rest >> state >> ppid;
      kids.emplace(ppid, static_cast<uint32_t>(std::stoul(name)));
    }
    ::closedir(proc);
  }
  std::set<uint32_t> seen;
  std::vector<uint32_t> todo = roots;
  while (!todo.empty()) {
    uint32_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = kids.equal_range(p);
    for (auto it = lo; it != hi; ++it)
      if (seen.insert(it->second).second) todo.push_back(it->second);
  }
  return seen.size();
}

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
  return panes.empty() ? 0 : takeover_tree_size(panes);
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
