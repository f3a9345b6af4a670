#include "plugin/core/mosh_watchdog.h"

#include <boost/json/value.hpp>

#include <algorithm>

#include "kit/log.h"
#include "plugin/core/events.h"
#include "plugin/core/project_commands.h"

namespace quorrin::agents {

namespace {

namespace vz = vuvudazid;

// The agent's host is marked not reachable by mosh; the error text when the
// agent or its host cannot be found or the document not saved.
std::expected<void, std::string> mosh_mark_unreachable(AppState& st, const std::string& agent_id) {
  auto access = vz::vuvudazid_locate(st.vuvudazid_context());
  if (!access) return std::unexpected(access.error().message);
  auto edit = access->read_locked();
  if (!edit) return std::unexpected(edit.error().message);
  const vz::Vuvudazid before = edit->document();
  auto& doc = edit->document();
  std::optional<std::string> host_id;
  for (const auto& p : doc.projects)
    for (const auto& a : p.agents)
      if (a.id == agent_id) host_id = a.host_id;
  if (!host_id) return std::unexpected("agent " + agent_id + " has no host");
  auto h = std::ranges::find_if(doc.hosts, [&](const vz::Host& x) { return x.id == *host_id; });
  if (h == doc.hosts.end()) return std::unexpected("host not found for remote agent");
  if (h->mosh_reachable == false) return {};
  h->mosh_reachable = false;
  if (auto r = project_commit_or_restore(*edit, before); !r) return std::unexpected(r.error().message);
  return {};
}

}  // namespace

void host_mosh_watchdog(AppState& st, const pty::MoshWatch& watch, std::string_view reason) {
  const std::string& agent = watch.agent_id;
  kit::info("mosh.watchdog fallback").kv("reason", reason);
  if (auto r = mosh_mark_unreachable(st, agent); !r)
    kit::warn("mosh.watchdog").kv("agent", agent).text(" could not resolve attach meta: " + r.error());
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
  return pty::pty_mosh_watch(std::move(agent_id), [&st](const pty::MoshWatch& w, std::string_view reason) {
    host_mosh_watchdog(st, w, reason);
  });
}

}  // namespace quorrin::agents
