/*
 * Turns a failed mosh attach into a fallback: it looks up the agent's host in the document,
 * records that mosh does not reach it, drops the agent's session and emits an event. The steps are
 * independent, so a failed one is logged and the later ones still run. The document lock and the
 * sessions lock are taken one after the other, not nested.
 */
#include "plugin/core/mosh_watchdog.h"

#include <boost/json/value.hpp>

#include <algorithm>

#include "kit/log.h"
#include "plugin/core/events.h"
#include "plugin/transport/mosh.h"

namespace quorrin::agents {

namespace {

namespace vz = vuvudazid;

// The id of the agent's host.
std::expected<std::string, std::string> mosh_agent_host(AppState& st, const std::string& agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  for (const auto& p : cell.doc.projects)
    for (const auto& a : p.agents)
      if (a.id == agent_id) {
        if (!a.host_id) return std::unexpected("agent " + agent_id + " has no host");
        // A host_id may name a host that is no longer listed; that is an error here, so no flag is
        // written for an unknown host.
        if (std::ranges::none_of(cell.doc.hosts, [&](const vz::Host& h) { return h.id == *a.host_id; }))
          return std::unexpected(std::string("host not found for remote agent"));
        // Returned as a copy, so the caller can use it after the document lock is released.
        return *a.host_id;
      }
  return std::unexpected(std::string("agent not found"));
}

}  // namespace

void host_mosh_watchdog(AppState& st, const pty::MoshWatch& watch, std::string_view reason) {
  const std::string& agent = watch.agent_id;
  kit::info("mosh.watchdog fallback").kv("reason", reason);
  if (auto host = mosh_agent_host(st, agent); !host)
    kit::warn("mosh.watchdog").kv("agent", agent).text(" could not resolve attach meta: " + host.error());
  else
    transport::transport_mosh_persist_reachable(st.vuvudazid_context(), *host, false);
  // Keeps the session alive past its removal from the map, so that it can be closed after the
  // sessions lock is released.
  std::shared_ptr<pty::PtySession> gone;
  {
    auto g = st.sessions.lock();
    if (g.poisoned()) {
      kit::warn("mosh.watchdog").kv("agent", agent).text(" sessions mutex poisoned");
    } else if (auto it = g->find(agent); it != g->end()) {
      gone = it->second;
      g->erase(it);
    }
  }
  if (gone) pty::pty_session_close(*gone);
  kit::info("mosh.watchdog").kv("agent", agent).text(" flipped mosh_reachable=false, evicted hung session");
  if (st.events)
    if (auto e = emit_event(*st.events, "pty:mosh-fallback:" + agent, boost::json::value(nullptr)); !e)
      kit::warn("mosh.watchdog").kv("agent", agent).text(" fallback event not delivered: " + e.error());
}

pty::MoshWatch mosh_watch_for(AppState& st, std::string agent_id) {
  // The callback holds st by reference, so st must outlive the watch and its copies.
  return pty::pty_mosh_watch(std::move(agent_id), [&st](const pty::MoshWatch& w, std::string_view reason) {
    host_mosh_watchdog(st, w, reason);
  });
}

}  // namespace quorrin::agents
