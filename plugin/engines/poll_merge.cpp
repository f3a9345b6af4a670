/*
 * Takes the rows of one state poll, reduces them to one activity and one session id per session
 * name, and writes what is new into the document. A cheap look under the document lock comes
 * first, so a poll without news never opens an edit. Afterwards the same rows decide which unheld
 * owner leases count as undriven. The document lock and the lease lock are never held together
 * here: the sweep copies the session names out before it turns to the leases.
 */
#include "plugin/engines/poll_merge.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "kit/log.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

namespace vz = quorrin::vuvudazid;

namespace {

// The poll's facts keyed by session name. A name missing from a map means the poll said nothing
// about it, which leaves the agent's stored value alone.
struct Tables {
  std::map<std::string, int64_t> activity;
  std::map<std::string, std::string> session_ids;
};

bool needs_session(const Tables& t, const std::string& name, const vz::Agent& a) {
  auto it = t.session_ids.find(name);
  return it != t.session_ids.end() && a.claude_session_id != it->second;
}

// True for a first activity or one at least a full step newer. With 10000 stored, 13599 is skipped
// and 13600 is taken; an older value gives a negative difference and never moves the time back.
bool needs_activity(const Tables& t, const std::string& name, const vz::Agent& a) {
  auto it = t.activity.find(name);
  if (it == t.activity.end()) return false;
  if (!a.last_active_at) return true;
  // Wide arithmetic: values far apart must neither overflow nor wrap.
  return static_cast<__int128>(it->second) - static_cast<__int128>(*a.last_active_at) >= kLastActiveStep;
}

void merge_facts(AppState& st, const std::vector<PolledSession>& polled, const Tables& t) {
  bool needed = false;
  {
    // Read even when poisoned: the edit below works on its own copy.
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& p : cell.doc.projects) {
      for (const auto& a : p.agents) {
        auto name = vz::agent_session_name(p.id, a.id);
        if (needs_session(t, name, a) || needs_activity(t, name, a)) {
          needed = true;
          break;
        }
      }
      if (needed) break;
    }
  }
  if (!needed) {
    if (std::getenv("QUORRIN_LOG_POLL"))
      kit::info("state_poll.persist_skipped")
          .kv("reason", "no-change")
          .kv("sessions", static_cast<int64_t>(polled.size()));
    return;
  }
  std::vector<std::string> stashed;
  bool changed = false;
  // The checks run again on the edit's own copy, because the document may have changed since the
  // lock above was released. If nothing is left to do, persist stays false.
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, vz::Failure> {
    for (auto& p : doc.projects)
      for (auto& a : p.agents) {
        auto name = vz::agent_session_name(p.id, a.id);
        if (needs_session(t, name, a)) {
          vz::chat_session_history_push(a, t.session_ids.at(name));
          stashed.push_back(a.id);
          changed = true;
        }
        if (needs_activity(t, name, a)) {
          a.last_active_at = t.activity.at(name);
          changed = true;
        }
      }
    persist = changed;
    return {};
  });
  // The stash lines are written only once the edit has succeeded, so the log never reports a
  // session id that was not kept.
  if (!r && changed) kit::warn("state_poll.persist_failed").kv("reason", "save").kv("err", r.error().chain());
  else if (r && changed)
    for (const auto& id : stashed) kit::info("gui.session_stash_polled").kv("agent", id);
}

void sweep_leases(AppState& st, const std::vector<PolledSession>& polled) {
  std::set<std::string> names;
  for (const auto& r : polled) names.insert(r.session);
  std::map<std::string, std::string> sessions;  // agent id -> session name
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    // The edit path may work from a poisoned document, but leases are not released on the strength
    // of one.
    if (cell.poisoned.load()) return;
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents) sessions[a.id] = vz::agent_session_name(p.id, a.id);
  }
  std::vector<std::string> released;
  {
    auto leases = st.get<PlaceState>().owner_leases.lock();
    for (auto& [id, lease] : *leases) {
      // A lease in use is passed over, and its counter is neither raised nor reset.
      if (lease.holds != 0) continue;
      auto s = sessions.find(id);
      // Any of three things counts as driven: an engine serves the agent, the document does not
      // list it, or its session is among the polled rows. A single such poll restarts the count,
      // so only three undriven polls in a row reach the limit.
      bool driven = (st.engine_link_serves && st.engine_link_serves(id)) || s == sessions.end() ||
                    names.contains(s->second);
      if (driven) lease.undriven_polls = 0;
      else if (lease.undriven_polls < std::numeric_limits<uint32_t>::max()) ++lease.undriven_polls;
    }
    for (auto it = leases->begin(); it != leases->end();) {
      if (it->second.undriven_polls >= kUndrivenPollsBeforeRelease) {
        released.push_back(it->first);
        it = leases->erase(it);  // the lease logs its own release
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : released) kit::info("agent.owner released").kv("agent", id).kv("reason", "undriven");
}

}  // namespace

void state_poll_merge(AppState& st, const std::vector<PolledSession>& polled) {
  Tables t;
  for (const auto& r : polled) {
    if (r.activity) {
      // Several rows may name the same session. The latest activity wins whatever the order,
      // whereas for session ids the last row wins.
      auto [it, fresh] = t.activity.emplace(r.session, *r.activity);
      if (!fresh && *r.activity > it->second) it->second = *r.activity;
    }
    if (r.claude_session_id) t.session_ids[r.session] = *r.claude_session_id;
  }
  try {
    if (!t.activity.empty() || !t.session_ids.empty()) merge_facts(st, polled, t);
  } catch (const std::exception& e) {
    // The poll answers the UI whatever happened here.
    kit::warn("state_poll.merge_failed").kv("err", std::string(e.what()));
  }
  // With no rows no session name would match, and idle leases would age on a poll that found
  // nothing at all, so an empty poll does not count.
  if (!polled.empty()) sweep_leases(st, polled);
}

}  // namespace quorrin::agents
