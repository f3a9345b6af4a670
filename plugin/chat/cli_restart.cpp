/*
 * Brings the running agents of one harness on one device onto an updated CLI, in a detached thread
 * per (device, harness) pair. The entry in `cli_restart_targets` is both the version to reach and
 * the sign that a worker runs, so it is read, replaced and erased only under that map's lock. The
 * handoff writes the entry and starts the thread; the thread wires the restart worker to engine
 * links, the document and the respawn through lambdas.
 */
#include "plugin/chat/cli_restart.h"

#include <thread>

#include "kit/log.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/permission_mode.h"
#include "plugin/cli_converge/restart.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/release.h"
#include "plugin/harness/descriptor.h"
#include "plugin/chat/chat_state.h"

namespace quorrin::agents::chat {

namespace cc = quorrin::cli_converge;
namespace el = quorrin::engine_link;

namespace {

// Any kind other than codex or muse reads as "claude", a newly added one too.
std::string restart_kind_id(vz::HarnessKind k) {
  return k == vz::HarnessKind::codex ? "codex" : k == vz::HarnessKind::muse ? "muse" : "claude";
}

// The agent's link; the Claude restart also counts an agent that only a
// retiring client of the link still serves.
el::ClientRef restart_serving_link(AppState& st, const cc::RestartAgent& a, bool keep_retiring) {
  auto link = engine_link_ensure_for_agent(st, a.project_id, a.agent_id);
  if (!link || !*link) return nullptr;
  if (el::engine_link_has_agent(**link, a.agent_id) || el::engine_link_find_peer_owner(**link, a.agent_id)) return *link;
  if (keep_retiring) {
    // Walks a copy of the retiring list. A match still returns the current link, not the retiring
    // client.
    for (const auto& r : (*link)->retiring_clients.copy())
      if (r && el::engine_link_has_agent(*r, a.agent_id)) return *link;
  }
  return nullptr;
}

// Takes its strings by value because the thread outlives the handoff's caller. The lambdas borrow
// this frame's locals, which live until the worker call returns.
void restart_worker_run(AppState& st, std::string harness, std::optional<std::string> host_id) {
  const std::string device = host_id ? *host_id : std::string("local");
  const std::pair<std::string, std::string> key{device, harness};
  const bool claude = harness == "claude";
  cc::RestartServices s;
  s.target = [&]() -> std::optional<cc::CliVersion> {
    auto g = st.get<ChatState>().cli_restart_targets.lock();
    auto it = g->find(key);
    if (it == g->end()) return std::nullopt;
    return cc::cli_version_parse(it->second);
  };
  // Compares and erases under one lock. If the worker ends 1.2.0 while the entry already says
  // 1.3.0, this returns false and the entry stays; `force` erases whatever is there.
  s.finish = [&](const cc::CliVersion& t, bool force) {
    auto g = st.get<ChatState>().cli_restart_targets.lock();
    auto it = g->find(key);
    if (!force && (it == g->end() || it->second != cc::cli_version_text(t))) return false;
    if (it != g->end()) g->erase(it);
    return true;
  };
  s.served = [&] {
    std::vector<cc::RestartAgent> candidates;
    {
      // The document mutex covers only the gathering of candidates; links are looked up after it
      // is released. Agents of every harness on the device are listed, each with its kind.
      auto& cell = st.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      for (const auto& p : cell.doc.projects)
        for (const auto& a : p.agents)
          if (a.host_id == host_id) candidates.push_back({p.id, a.id, restart_kind_id(a.kind)});
    }
    std::vector<cc::RestartAgent> out;
    for (const auto& c : candidates)
      if (restart_serving_link(st, c, claude)) out.push_back(c);
    return out;
  };
  // No link or no ready report gives nullopt, which differs from an empty map: a report without
  // children.
  s.children = [&](const cc::RestartAgent& first) -> std::optional<std::map<std::string, cc::RestartChild>> {
    auto link = restart_serving_link(st, first, claude);
    if (!link) return std::nullopt;
    auto ready = el::engine_link_children_ready(*link);
    if (!ready) return std::nullopt;
    std::map<std::string, cc::RestartChild> out;
    for (const auto& [id, c] : *ready) out[id] = cc::RestartChild{c.busy, c.cli_version};
    return out;
  };
  // The first match names the reason, so an agent with both an open turn and a running shell
  // reports "turn".
  s.blocking = [&](const cc::RestartAgent& a) -> std::optional<std::string> {
    auto link = engine_link_for_agent(st, a.agent_id);
    if (!link) return std::nullopt;
    if (el::engine_link_agent_turn_open(*link, a.agent_id)) return "turn";
    if (el::engine_link_agent_workflow_running(*link, a.agent_id)) return "workflow";
    if (el::engine_link_agent_tasks_open(*link, a.agent_id)) return "task";
    if (el::engine_link_agent_shells_running(*link, a.agent_id)) return "shell";
    return std::nullopt;
  };
  s.release = [&](const cc::RestartAgent& a) {
    auto link = restart_serving_link(st, a, claude);
    if (!link) return std::string("not-running");
    // As long as any relaunch waits for the session to go.
    return el::release_outcome_word(el::engine_link_agent_release(*link, a.agent_id, chat_timings().release_wait));
  };
  s.respawn = [&](const cc::RestartAgent& a, const std::string& outcome) {
    // Any other outcome, "not-running" included, leaves the agent without a respawn.
    if (outcome != "released") return;
    (void)chat_permission_respawn(st, a.project_id, a.agent_id, claude ? "claude_cli_update" : "cli_converge_update");
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  try {
    cc::cli_restart_worker(harness, device, s, cc::RestartTimings::from_env());
  } catch (const std::exception& e) {
    kit::error("cli_converge.restart_crashed").kv("harness", harness).kv("device", device).kv("err", e.what());
    // A leftover entry would make each later handoff believe a worker still runs, and none would
    // start.
    auto g = st.get<ChatState>().cli_restart_targets.lock();
    g->erase(key);
  }
}

}  // namespace

void cli_restart_handoff(AppState& st, const std::string& harness, const std::optional<std::string>& host_id,
                         const std::string& version) {
  const std::pair<std::string, std::string> key{host_id ? *host_id : std::string("local"), harness};
  {
    auto g = st.get<ChatState>().cli_restart_targets.lock();
    // With 1.2.0 in work, a handoff of 1.3.0 only overwrites the value and returns; `fresh` is
    // true just for the call that must start the thread.
    auto [it, fresh] = g->insert_or_assign(key, version);
    if (!fresh) return;
  }
  try {
    // `st` is captured by reference, so it must outlive the detached thread.
    std::thread([&st, harness, host_id] { restart_worker_run(st, harness, host_id); }).detach();
  } catch (const std::system_error& e) {
    kit::warn("cli_converge.restart_thread_failed").kv("harness", harness).kv("err", e.what());
    auto g = st.get<ChatState>().cli_restart_targets.lock();
    g->erase(key);
  }
}

}  // namespace quorrin::agents::chat
