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

// The page's fullscreen relay event with the tab's token.
std::string browser_fullscreen_script(std::string_view token, bool on);
}  // namespace quorrin::agents::browser
