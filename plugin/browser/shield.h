// The shield over a held tab, and the user's take-over of it. While an agent
// holds the tab the browser pane shows, a second webview of the tab's
// profile, transparent and at the pane's bounds, covers it: a veil naming
// the agent's harness and a "Take over" button. The shield's page reaches
// the app only through marker URLs carrying the shield's nonce (a new nonce
// for every shield made): the app shortcuts as key markers, and the
// takeover marker on the user's own click, which releases the hold, marks
// the tab taken over (the agent's next browser action is refused with "Tab
// taken over by the user" until its next turn starts) and removes the
// shield.
//
// The shield follows the shown tab: a hold of the shown tab raises it, every
// bounds update of the pane creates, moves or dismisses it, and a release,
// an unload or the tab's webview closing drops it.
//
// This machine's shield is a separate page of the tab's Chromium, which the
// app does not draw: the dock draws the page's frames (view.h) and, over a
// held tab, its own veil with the same text and "Take over", which takes the
// tab back through `browser_tab_take_over`; the shield's page, bounds,
// markers and lifecycle are still those of the overlay.
//
// Locks: the hold and the inline creation run under `view_lock`; the lock of
// `shown` is held only to read or store, never while a webview is made,
// moved or closed. A creation asked for on the main thread runs on the
// thread "browser-shield-create", at most one per shield at a time.
#pragma once

#include <string>
#include <string_view>

#include "plugin/browser/browser_state.h"
#include "plugin/browser/tab_open.h"

namespace quorrin::agents::browser {



// The shield's webview in the shell: "browser-shield-" + the two ids with
// "%" and "-" escaped, so that no two tabs share one.
std::string browser_shield_key(std::string_view agent_id, std::string_view tab_id);
// The veil's line: "<harness display name> is working in this tab"
// ("Claude is working in this tab" for a Claude Code agent and for an
// agent the document does not know).
std::string browser_shield_working_text(AppState& st, std::string_view agent_id);

// Shows, moves or dismisses the tab's shield to match the pane; nothing for
// a tab the pane does not show. `deferred`: the caller is the main thread,
// so a shield to be made is made on "browser-shield-create". Without
// `deferred` the caller holds `view_lock`.
void browser_shield_sync(AppState& st, std::string_view agent_id, std::string_view tab_id, bool deferred);
// Forgets the shield's nonce on the tab's copies in `shown` and `offscreen`
// and closes the shield.
void browser_shield_drop(AppState& st, std::string_view agent_id, std::string_view tab_id);
// Closes the tab's shield webview, if there is one.
void browser_shield_close(AppState& st, std::string_view agent_id, std::string_view tab_id);
// The pane's rectangle for the shown tab: stored as its bounds, the shield
// synchronised, and the tab's webview shown there (hidden when it has no
// area) unless the rectangle is the one already applied. Nothing for a tab
// the pane does not show.
void browser_tab_bounds_apply(AppState& st, std::string_view agent_id, std::string_view tab_id,
                              const PaneRect& rect, bool deferred);

// The shield's new-window hook: always denied. Key markers are checked
// against the shown tab's shield nonce; the takeover marker takes the tab.
platform::shell::NewWindowAnswer browser_shield_new_window_handler(AppState& st, std::string_view agent_id,
                                                                   std::string_view tab_id, std::string_view url);
// The takeover marker of the tab's shield with its nonce.
void browser_takeover_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                    std::string_view nonce);
// The user takes the tab back: the hold released, the tab marked taken
// over, the shield dropped and the page told ("browser:hold", held false).
void browser_tab_take_over(AppState& st, std::string_view agent_id, std::string_view tab_id);

}  // namespace quorrin::agents::browser
