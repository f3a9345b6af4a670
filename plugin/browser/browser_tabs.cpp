/*
 * Stores the tab list a page sends for an agent and answers with that list overlaid by what the
 * native webviews know. A sync validates the JSON, adds each URL's host and replaces the agent's
 * entry in `BrowserState`; a snapshot starts from that entry, then overlays live titles, last
 * reported URLs and held ids. The title and held lookups search the shared `shown`, `offscreen`
 * and `detained` holders, locking one at a time. The history helpers work apart from this, on a
 * tab's own back and forward stacks.
 */
#include "plugin/browser/browser_tabs.h"

#include <boost/json.hpp>

#include "kit/log.h"
#include "base/json/write.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/pane_commands.h"
#include "plugin/browser/view.h"
#include "plugin/browser/store_commands.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents::browser {

std::expected<void, std::string> browser_tabs_sync_apply(AppState& st, std::string_view agent_id,
                                                         std::string_view project_id, std::vector<McpTabJson> tabs) {
  // Refused before anything is written, so an unknown agent leaves both maps as they were.
  if (!browser_agent_exists(st, agent_id)) return std::unexpected(std::string("unknownAgent"));
  std::vector<BrowserTabEntry> entries;
  entries.reserve(tabs.size());
  for (auto& t : tabs) {
    // Taken before the entry is built, because building it moves `t.url` away.
    std::string host = browser_url_host(t.url);
    entries.push_back(BrowserTabEntry{std::move(t.id), std::move(t.title), std::move(t.url), std::move(host), t.active});
  }
  // The new list replaces the old one whole, with no merging by id; an empty `tabs` leaves the
  // agent with an empty list, not without an entry. Each lock lasts for one statement, so the two
  // are never held together.
  auto& b = st.get<BrowserState>();
  (*b.tabs_by_agent.lock())[std::string(agent_id)] = std::move(entries);
  (*b.project_by_agent.lock())[std::string(agent_id)] = std::string(project_id);
  return {};
}

// Detained tabs are not searched here, so a detained tab yields none. A webview whose title is
// empty still yields a value, the empty string.
std::optional<std::string> browser_tab_live_title(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g && (*g)->agent_id == agent_id && (*g)->tab_id == tab_id) return (*g)->title;
  }
  return std::nullopt;
}

std::optional<std::string> browser_tab_webview_title(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  if (auto t = browser_tab_live_title(st, agent_id, tab_id)) return t;
  // Reached after the lookup above has released its own locks, so `detained` is not locked on top
  // of them.
  auto g = st.get<BrowserState>().detained.lock();
  for (const auto& d : *g)
    if (d.tab.agent_id == agent_id && d.tab.tab_id == tab_id) return d.tab.title;
  return std::nullopt;
}

std::vector<BrowserTabEntry> browser_tabs_snapshot_build(AppState& st, std::string_view agent_id) {
  auto list = browser_tabs_of_agent(st.get<BrowserState>(), agent_id);
  // Only the local `list` is changed; the synced titles stay in the state.
  for (auto& e : list)
    if (auto title = browser_tab_live_title(st, agent_id, e.id)) e.title = std::move(*title);
  return list;
}

std::set<std::string> browser_held_tab_set(AppState& st, std::string_view agent_id) {
  auto& b = st.get<BrowserState>();
  // A set, so an id met in more than one holder is reported once.
  std::set<std::string> held;
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g && (*g)->agent_id == agent_id && (*g)->held) held.insert((*g)->tab_id);
  }
  auto g = b.detained.lock();
  for (const auto& d : *g)
    if (d.tab.agent_id == agent_id && d.tab.held) held.insert(d.tab.tab_id);
  return held;
}

// Only the sign of `delta` counts: -3 moves one step, like -1. With back [A, B], url C and forward
// empty, -1 gives back [A], url B, forward [C]; +1 then restores the start. The nearest page is at
// the end of each stack.
bool browser_tab_history_step(std::vector<std::string>& back, std::vector<std::string>& forward, std::string& url,
                              int32_t delta) {
  if (delta == 0) return false;
  auto& from = delta < 0 ? back : forward;
  auto& to = delta < 0 ? forward : back;
  // Checked before any move, so a refused step leaves both stacks and the url untouched.
  if (from.empty()) return false;
  // The current url must be saved before the next line overwrites it.
  to.push_back(std::move(url));
  url = std::move(from.back());
  from.pop_back();
  return true;
}

bool browser_tab_step(BrowserTab& t, int32_t delta) {
  if (!browser_tab_history_step(t.back, t.forward, t.url, delta)) return false;
  // `t.url` already names the destination here; a refused step leaves `stepping_to` alone.
  t.stepping_to = t.url;
  return true;
}

}  // namespace quorrin::agents::browser

namespace quorrin::agents {

namespace bj = boost::json;
using namespace browser;

namespace {

struct TabsSyncArgs {
  std::string agent_id;
  std::string project_id;
  // Kept as raw JSON; the sync handler checks and converts each element itself.
  bj::value tabs;
};
constexpr auto json_record(std::type_identity<TabsSyncArgs>) {
  return json::record<TabsSyncArgs>("tabs sync", json::field("agentId", &TabsSyncArgs::agent_id),
                                    json::field("projectId", &TabsSyncArgs::project_id),
                                    arg_field(json::field("tabs", &TabsSyncArgs::tabs), ArgKind::Tabs));
}

// What the page gets back for a tab; the host stored with the entry is left out.
struct SnapshotTab {
  std::string id;
  std::string url;
  std::string title;
  bool active = false;
};
constexpr auto json_record(std::type_identity<SnapshotTab>) {
  return json::record<SnapshotTab>("snapshot tab", json::field("id", &SnapshotTab::id),
                                   json::field("url", &SnapshotTab::url), json::field("title", &SnapshotTab::title),
                                   json::field("active", &SnapshotTab::active));
}
// An agent's tabs as the browser holds them, and those its agent holds.
struct TabsSnapshot {
  std::vector<SnapshotTab> tabs;
  std::vector<std::string> held;
};
constexpr auto json_record(std::type_identity<TabsSnapshot>) {
  return json::record<TabsSnapshot>("tabs snapshot", json::field("tabs", &TabsSnapshot::tabs),
                                    json::field("held", &TabsSnapshot::held));
}

}  // namespace

void browser_tabs_install(Dispatcher& d) {
  // The downloads and profiles the page manages.
  browser_store_commands_install(d);
  d.declare<TabsSyncArgs>("browser_tabs_sync", RunOn::Main,
            [](const Call& call, TabsSyncArgs a) -> CommandResult {
              std::vector<McpTabJson> tabs;
              for (const auto& v : a.tabs.get_array()) {
                const auto& o = v.get_object();
                // Types are checked before the `get_string` and `get_bool` calls below rely on
                // them. One bad tab rejects the whole sync, and the earlier list stays, since
                // nothing is stored until the loop ends.
                for (std::string_view k : {"id", "url", "title"})
                  if (!o.at(k).is_string()) return std::unexpected("tabs: " + std::string(k) + " must be a string");
                if (!o.at("active").is_bool()) return std::unexpected(std::string("tabs: active must be a boolean"));
                // Positional, in the member order id, active, title, url; swapping the last two
                // would still compile.
                tabs.push_back(McpTabJson{std::string(o.at("id").get_string()), o.at("active").get_bool(),
                                          std::string(o.at("title").get_string()), std::string(o.at("url").get_string())});
              }
              auto r = browser_tabs_sync_apply(call.state, a.agent_id, a.project_id, std::move(tabs));
              if (!r) return std::unexpected(r.error());
              return nullptr;
            })
      .returns<void>();
  d.declare<AgentIdArgs>("browser_tabs_snapshot", RunOn::Main, [](const Call& call, AgentIdArgs a) -> CommandResult {
     const std::string& agent = a.agent_id;
     // Asked here because the snapshot builder returns a plain list and has no way to report an
     // unknown agent.
     if (!browser_agent_exists(call.state, agent)) return std::unexpected(std::string("unknownAgent"));
     auto& b = call.state.get<BrowserState>();
     TabsSnapshot out;
     for (auto& e : browser_tabs_snapshot_build(call.state, agent)) {
       // The URL the tab's page last reported stands for the synced one.
       std::string url = browser_tab_last_url(b, browser_tab_key(agent, e.id)).value_or(e.url);
       out.tabs.push_back(SnapshotTab{e.id, std::move(url), e.title, e.active});
     }
     for (const auto& id : browser_held_tab_set(call.state, agent)) out.held.push_back(id);
     kit::debug("browser.tabs_snapshot").kv("agent", agent).kv("tabs", out.tabs.size()).kv("held", out.held.size());
     return answer_value(out);
   }).returns<TabsSnapshot>();
  // The pane's own commands: opening, placing, the page's controls, unloading.
  browser_pane_commands_install(d);
  // The dock's drawing of the shown tab and what a person does in it.
  browser_view_commands_install(d);
}

}  // namespace quorrin::agents
