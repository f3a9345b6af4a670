/*
 * Sorts the agents that live on hosts into marker lists, tick by tick, from the rows of a poll.
 * The tick copies the agents under the document's lock and the failing hosts under the backoff's,
 * releasing each before it locks its own memory. That memory holds an agent's last status and the
 * first tick a host was seen failing, which is how a finish and a long outage are told. Callers
 * pass the time their poll began, and a tick older than the last is dropped.
 */
#include "plugin/engines/vornix.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/time/clock.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

namespace {

struct AgentRecord {
  std::string id, host_id;
  AgentActivity activity;
};

bool marked(AgentActivity a) { return a == AgentActivity::busy || a == AgentActivity::attention; }

}  // namespace

// The first row with the name decides. A state outside the three compared here, the empty one
// included, is other; absent means no row has the name.
AgentActivity agent_activity_of(const std::vector<PolledSession>& rows, const std::string& session_name) {
  for (const auto& r : rows) {
    if (r.session != session_name) continue;
    if (r.claude_state == "busy") return AgentActivity::busy;
    if (r.claude_state == "attention") return AgentActivity::attention;
    if (r.claude_state == "done") return AgentActivity::done;
    return AgentActivity::other;
  }
  return AgentActivity::absent;
}

std::string vornix_key(const std::string& agent_id) { return "quorrin-nightly-" + agent_id; }

void vornix_disabled_notice(const std::string& reason) {
  // One flag for the process: after the first notice a later call logs nothing, even with another
  // reason.
  static std::once_flag once;
  std::call_once(once, [&] { kit::debug("vornix.disabled").kv("reason", reason); });
}

std::optional<std::filesystem::path> vornix_dir_of(const platform::Environment& env, std::string_view system) {
  auto set = kit::kit_env_var_os(env, "VORNIX_DIR");
  std::filesystem::path dir = set && !set->empty() ? std::filesystem::path(*set) : std::filesystem::path("/tmp/vornix");
  if (system == "windows") {
    vornix_disabled_notice("windows");
    return std::nullopt;
  }
  return dir;
}

std::optional<std::filesystem::path> vornix_dir() {
  return vornix_dir_of(platform::process_environment(), platform::kDesktopSystem);
}

VornixLists vornix_tick(AppState& st, const std::vector<PolledSession>& rows, Clock::time_point tick) {
  const auto t0 = Clock::now();
  std::vector<AgentRecord> agents;
  {
    // A poisoned mutex is read as it is: the tick only observes.
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents)
        if (a.host_id)
          agents.push_back({a.id, *a.host_id, agent_activity_of(rows, vuvudazid::agent_session_name(p.id, a.id))});
  }
  std::map<std::string, bool> failing;
  {
    auto backoff = st.get<EnginesState>().poll_backoff.lock();
    for (const auto& [h, b] : *backoff) failing[h] = b.failures > 0;
  }
  VornixLists out;
  out.agents = agents.size();
  {
    auto vs = st.get<EnginesState>().vornix_state.lock();
    // An equal tick passes; an older one returns the agent count alone and leaves the memory as it
    // was.
    if (vs->last_tick && tick < *vs->last_tick) return out;
    vs->last_tick = tick;
    // emplace keeps the time of the first failing tick, so further failures do not restart the 120
    // s.
    for (const auto& [h, f] : failing)
      if (f) vs->unreachable_since.emplace(h, tick);
    // A host whose failures are back to 0, or that has no backoff entry, is timed afresh at its
    // next failure.
    std::erase_if(vs->unreachable_since, [&](const auto& e) {
      auto it = failing.find(e.first);
      return it == failing.end() || !it->second;
    });
    std::set<std::string> seen;
    for (const auto& r : agents) {
      seen.insert(r.id);
      auto key = vornix_key(r.id);
      auto u = vs->unreachable_since.find(r.host_id);
      if (u != vs->unreachable_since.end() && tick - u->second >= kVornixUnreachableAfter) {
        out.unreachable.push_back(key);
        // Skips the status update, so the next reachable tick compares with the status from before
        // the freeze. The id is already in seen, so it is not forgotten below.
        continue;
      }
      std::optional<AgentActivity> prev;
      if (auto it = vs->last_status.find(r.id); it != vs->last_status.end()) prev = it->second;
      switch (r.activity) {
        case AgentActivity::busy: out.active.push_back(key); break;
        case AgentActivity::attention:
          out.active.push_back(key);
          out.attention.push_back(key);
          break;
        default:
          out.cleared.push_back(key);
          // Done counts as finished after busy, attention or other; done again, back from absent
          // or at first sight does not.
          if (r.activity == AgentActivity::done && prev &&
              (marked(*prev) || *prev == AgentActivity::other))
            out.finished.push_back(key);
      }
      vs->last_status[r.id] = r.activity;
    }
    for (auto it = vs->last_status.begin(); it != vs->last_status.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      // An agent last seen busy or in attention still has its key marked, so it is cleared once
      // here before its status is erased.
      if (marked(it->second)) out.cleared.push_back(vornix_key(it->first));
      it = vs->last_status.erase(it);
    }
  }
  if (out.empty()) return out;
  // The export's output is off on Windows: no folder, nothing written.
  (void)vornix_dir();
  if (std::getenv("QUORRIN_LOG_POLL"))
    kit::info("vornix.tick")
        .kv("agents", static_cast<int64_t>(out.agents))
        .kv("markers", static_cast<int64_t>(out.active.size()))
        .kv("events", static_cast<int64_t>(out.finished.size()))
        .kv("dur_ms", time::ms_since(t0));
  return out;
}

}  // namespace quorrin::agents
