// Each agent's tab strip as the page keeps it, and what the native side
// folds into it. The page hands over an agent's tabs whenever they change
// (`browser_tabs_sync`: the list as sent, with each URL's host) and reads
// them back after a reload (`browser_tabs_snapshot`: the live titles of the
// shown and offscreen tabs, the URL each tab's page last reported, and the
// sorted ids of the tabs the agent holds). The tools' tab listing reads the
// same list.
//
// Also here: the one-step history move of a tab. (The end of an agent's
// turn among the engine's events is the engine link's
// `agent_event_is_result`, dispatch.h.)
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/browser/browser_state.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void browser_tabs_install(Dispatcher& d);

}  // namespace quorrin::agents

namespace quorrin::agents::browser {

struct McpTabJson {
  std::string id;
  bool active = false;
  std::string title, url;
};

// "unknownAgent" for an agent of no project; the list is stored as sent.
std::expected<void, std::string> browser_tabs_sync_apply(AppState& st, std::string_view agent_id,
                                                         std::string_view project_id, std::vector<McpTabJson> tabs);
// The agent's list with the live titles of its shown and offscreen tabs;
// any other keeps its recorded title.
std::vector<BrowserTabEntry> browser_tabs_snapshot_build(AppState& st, std::string_view agent_id);
std::optional<std::string> browser_tab_live_title(AppState& st, std::string_view agent_id, std::string_view tab_id);
// The title of the tab's webview wherever it is kept (shown, offscreen or
// detained); none when the tab has no webview.
std::optional<std::string> browser_tab_webview_title(AppState& st, std::string_view agent_id, std::string_view tab_id);
// The ids of the agent's live tabs it holds, in every holder.
std::set<std::string> browser_held_tab_set(AppState& st, std::string_view agent_id);
// One step back (delta below 0) or forward (above 0); false at the end of
// the list or for 0.
bool browser_tab_history_step(std::vector<std::string>& back, std::vector<std::string>& forward, std::string& url,
                              int32_t delta);
// The same on a tab, which then waits to arrive at that page
// (`BrowserTab::stepping_to`, see browser_tab_apply_page_load).
bool browser_tab_step(BrowserTab& t, int32_t delta);

}  // namespace quorrin::agents::browser
