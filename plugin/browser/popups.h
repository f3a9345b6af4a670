// Window requests of the pane's tabs. Every window a tab's page asks for is
// decided here: a marker URL goes to its handler; without a requested size an
// http(s) URL is offered to the page as "browser:popup" (the UI opens a tab
// or not) and anything else is refused; with a size, an http(s) URL or
// exactly "about:blank" becomes a popup window: a webview labelled "popup-"
// + a process-wide counter, in the opener's profile and browsing context
// (same cookies and storage, the page keeps its opener), at the size asked
// for (clamped to the dock's page area; at most kPopupsPerTab of a tab at
// once), with no further windows of its own and only the navigations a tab
// may make. Nothing of a refused window reaches the network. An open popup
// is drawn over its agent's dock as a tab is (its frames as
// "browser:popup_frame" {label, ack, data}, its opening, title and closing
// as "browser:popup_window"), used there through the popup commands of
// view.h, and closed there.
//
// The popup registry (process-wide, registration order) knows each popup's
// profile, so a profile removal closes its popups; a profile being removed
// gets no new popup (the check and the registration are one hold of the
// registry lock, taken before `removing_profiles`). A popup leaves the
// registry when its webview goes, whatever ended it; it goes when the tab
// that opened it closes (the agent's unload, its removal).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/browser/browser_state.h"
#include "platform/shell/new_window.h"

namespace quorrin::agents::browser {

struct PopupEntry {
  std::string label, profile_id;
  bool operator==(const PopupEntry&) const = default;
};

// An open popup window: who opened it, its page's title (empty until the
// page reports one) and its size in logical pixels.
struct PopupWindow {
  std::string label, agent_id, tab_id, title;
  int64_t width = 0, height = 0;
};

// What a tab's handler knows about the tab.
struct PopupContext {
  AppState* st = nullptr;
  std::string agent_id, tab_id, profile_id;
};

// The tab's new-window hook; always answers (a popup is opened in it).
platform::shell::NewWindowAnswer browser_popup_on_new_window(const PopupContext& c,
                                                             platform::shell::NewWindowRequest req);
// The popup's webview is gone: its entry leaves the registry.
void browser_popup_on_window_closed(std::string_view label);
void browser_popup_registry_take(std::string_view label);
// Takes every entry of the profile out; their labels in registry order.
std::vector<std::string> browser_popup_registry_drain_profile(std::string_view profile_id);
// Closes the popups' webviews in order; a label without one is skipped.
void browser_popup_close_labels(AppState& st, const std::vector<std::string>& labels);

// At most this many popups of one tab are open at a time; more are refused.
inline constexpr size_t kPopupsPerTab = 4;
// Closes the open popups the agent's tab (every tab of the agent, without
// one) opened: they go with the tab that opened them.
void browser_popups_close_of(AppState& st, std::string_view agent_id, std::optional<std::string_view> tab_id,
                             std::string_view reason);

// What tests and the removal look at.
std::vector<PopupEntry> browser_popup_registry_entries();
std::optional<PopupWindow> browser_popup_window(std::string_view label);
// The agent's open popups, oldest first.
std::vector<PopupWindow> browser_popup_windows_of(std::string_view agent_id);
void browser_popup_resized(std::string_view label, int64_t width, int64_t height);
// The open popup's webview; none for a label that is no open popup.
std::shared_ptr<platform::shell::Webview> browser_popup_webview(AppState& st, std::string_view label);
// {label, agentId, tabId, title, width, height}
boost::json::object browser_popup_window_json(const PopupWindow& w);

}  // namespace quorrin::agents::browser
