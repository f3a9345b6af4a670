/*
 * Keeps each agent's browser tabs in one process-wide table, so that a page which lost its own
 * state can ask for them again. A sync checks the agent against the document, builds the new list
 * aside and then replaces the old one whole; a snapshot makes the same agent check and copies the
 * list out as JSON. The document's mutex is released before the table's is taken, so the two are
 * never held together and can't deadlock.
 */
#include "plugin/desktop/browser_tabs.h"

#include <boost/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kit/log.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

namespace bj = boost::json;

namespace {

struct StoredTab {
  std::string id, url, host, title;
  bool active = false;
};
// The mutex guards both maps, which are keyed by agent id and written together by a sync.
struct TabLists {
  std::mutex mu;
  std::map<std::string, std::vector<StoredTab>> tabs;
  std::map<std::string, std::string> projects;
};
TabLists& tab_lists() {
  // Allocated and never deleted, so no destructor at process exit can take the table from a
  // command still running.
  static TabLists* t = new TabLists;  // lives as long as the process
  return *t;
}

std::string host_of_url(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return {};
  std::string_view rest = url.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t cred = rest.rfind('@'); cred != std::string_view::npos) rest = rest.substr(cred + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool agent_known(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  for (const auto& p : cell.doc.projects)
    for (const auto& a : p.agents)
      if (a.id == agent_id) return true;
  return false;
}

std::string text_at(const bj::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

void browser_tabs_install(Dispatcher& d) {
  d.declare("browser_tabs_sync", RunOn::Main, {{"agentId", ArgKind::Text}, {"projectId", ArgKind::Text}, {"tabs", ArgKind::Tabs}}, [](const Call& call) -> CommandResult {
    const std::string agent(call.args.at("agentId").get_string());
    if (!agent_known(call.state, agent)) return std::unexpected(std::string("unknownAgent"));
    std::vector<StoredTab> tabs;
    for (const auto& v : call.args.at("tabs").get_array()) {
      const auto& o = v.get_object();
      const auto* active = o.if_contains("active");
      if (!active || !active->is_bool()) return std::unexpected(std::string("tabs: active must be a boolean"));
      // text_at turns a wrongly typed field into an empty string, which looks like a real empty
      // title, so the types are checked again below before the tab is kept.
      StoredTab t{text_at(o, "id"), text_at(o, "url"), "", text_at(o, "title"), active->get_bool()};
      for (std::string_view k : {"id", "url", "title"})
        if (!o.at(k).is_string()) return std::unexpected("tabs: " + std::string(k) + " must be a string");
      t.host = host_of_url(t.url);
      tabs.push_back(std::move(t));
    }
    auto& l = tab_lists();
    std::lock_guard lk(l.mu);
    l.tabs[agent] = std::move(tabs);
    l.projects[agent] = std::string(call.args.at("projectId").get_string());
    return nullptr;
  }).returns("null");
  d.declare("browser_tabs_snapshot", RunOn::Main, {{"agentId", ArgKind::Text}}, [](const Call& call) -> CommandResult {
    const std::string agent(call.args.at("agentId").get_string());
    if (!agent_known(call.state, agent)) return std::unexpected(std::string("unknownAgent"));
    bj::array tabs;
    {
      auto& l = tab_lists();
      std::lock_guard lk(l.mu);
      // An agent that has not synced yet gets an empty list, not an error.
      if (auto it = l.tabs.find(agent); it != l.tabs.end())
        for (const auto& t : it->second)
          tabs.push_back(bj::object{{"id", t.id}, {"url", t.url}, {"title", t.title}, {"active", t.active}});
    }
    // Held tabs are those of a native view the agent drives: none here.
    bj::array held;
    // Logged before the return, which moves both arrays out and would leave their sizes
    // meaningless.
    kit::debug("browser.tabs_snapshot").kv("agent", agent).kv("tabs", tabs.size()).kv("held", held.size());
    return bj::object{{"tabs", std::move(tabs)}, {"held", std::move(held)}};
  });
}

}  // namespace quorrin::agents
