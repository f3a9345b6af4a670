// The browser pane's commands: the page shows an agent's tab in the pane
// (`browser_open`, which reuses the shown webview, adopts a detained or
// offscreen one of the tab, or creates one) and keeps it where the layout
// puts it (`browser_set_bounds`); it reloads, steps the history, stops, reads
// the load state and tells the page its fullscreen flag, each only for the
// tab in the pane; and it gives webviews back (`browser_unload` with the
// UI's reason word, `browser_close_all` for a closed agent,
// `browser_unload_orphan` after the page reloaded).
//
// Threads: the page-level commands and the bounds run on the main thread and
// take only the shown slot's lock, never across a call to the webviews;
// opening and unloading run on the blocking pool under `view_lock`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plugin/browser/browser_state.h"
#include "plugin/browser/browser_url.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void browser_pane_commands_install(Dispatcher& d);

}  // namespace quorrin::agents

namespace quorrin::agents::browser {

// The pane's rectangle as the page measured it, in logical pixels.
struct PaneRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Each value to the nearest whole number, halves away from zero; not a
// number is 0 and values past the 64-bit range saturate.
Bounds browser_bounds_round(const PaneRect& r);
// The shown tab of the agent and tab takes the rectangle as its bounds; its
// webview is hidden (width or height below 1) or shown there, unless the
// rectangle is the one it had.
void browser_bounds_apply(AppState& st, std::string_view agent_id, std::string_view tab_id, const PaneRect& r,
                          bool from_bounds_update);
// The page's fullscreen relay event with the tab's token.
std::string browser_fullscreen_script(std::string_view token, bool on);
// Shows the agent's tab in the pane (the body of `browser_open`, its
// request already checked); takes `view_lock`. Success, or "profileUnknown",
// "noMainWindow", "storeUnavailable" or "createFailed".
std::expected<void, std::string> browser_open_tab(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                                  const ParsedUrl& url, std::string_view profile_id,
                                                  const PaneRect& bounds, bool navigate, Instant start);

}  // namespace quorrin::agents::browser
