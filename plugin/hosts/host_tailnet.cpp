/*
 * Ties the tailnet refresh to the running app: one state for the whole process, and callbacks that
 * read the hosts, tell the page, look for a link that is down and wake one. Links are gathered
 * under the map's mutex and used after it is released, so a link call never holds up the map.
 */
#include "plugin/hosts/host_tailnet.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "plugin/engine_link/client.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/events.h"

namespace quorrin::agents {

tailnet::TailnetShared& host_tailnet_shared() {
  static tailnet::TailnetShared sh;
  return sh;
}

tailnet::TailnetApp host_tailnet_app(AppState& st_ref) {
  tailnet::TailnetApp app;
  // The callbacks keep this pointer, so the AppState must outlive the returned TailnetApp.
  AppState* st = &st_ref;
  app.host_list = [st] {
    tailnet::TailnetHosts hosts;
    auto& cell = st->vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& h : cell.doc.hosts) hosts.emplace_back(h.id, h.alias);
    return hosts;
  };
  app.emit = [st](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
    if (!st->events) return std::unexpected(std::string("no page to tell"));
    return st->events->emit(event, payload);
  };
  // The hosts' links only: this PC's own is not among them.
  app.some_link_not_ready = [st] {
    if (!st->engine_hosts) return false;
    std::vector<engine_link::ClientRef> links;
    {
      std::lock_guard lk(st->engine_hosts->mu);
      for (const auto& [id, c] : st->engine_hosts->clients)
        if (c) links.push_back(c);
    }
    // With no links at all the answer is false.
    return std::ranges::any_of(links, [](const engine_link::ClientRef& c) { return !engine_link::engine_link_is_ready(*c); });
  };
  // A host that just became reachable: its link stops waiting to reconnect.
  app.wake = [st](const std::string& host_id, const std::string& reason) {
    if (!st->engine_hosts) return;
    engine_link::ClientRef link;
    {
      std::lock_guard lk(st->engine_hosts->mu);
      // A host with no entry leaves `link` empty, and nothing is kicked.
      if (auto it = st->engine_hosts->clients.find(host_id); it != st->engine_hosts->clients.end()) link = it->second;
    }
    if (link) (void)engine_link::engine_link_kick(*link, reason);
  };
  return app;
}

}  // namespace quorrin::agents
