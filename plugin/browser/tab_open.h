// Opening a tab's webview for an agent and finding the live webview a tool
// call acts on. A tab has a webview only while it is needed: resolving uses
// the pane's shown tab as it is, parks the agent's offscreen tab again,
// brings a detained tab back as the offscreen one, or creates a webview from
// the tab's remembered URL (http, https or about:blank only). A created
// webview starts hidden, becomes the offscreen tab and is parked at
// 1280 × 800, so the page has a real viewport for layout and capture.
//
// Outcome words: profileUnknown (the profile's store is being removed),
// noMainWindow, storeUnavailable, createFailed, notLiveWebview (nothing live
// and no usable URL), unsafeScheme (a URL that is not http, https or
// exactly "about:blank").
//
// The theme: every tab webview is made with the app's colour scheme and an
// opaque white background, and `browser_theme_apply_all` (the thread
// "browser-theme" that `claude_set_theme` starts) gives the main window and
// every tab the new one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/browser/browser_state.h"
#include "plugin/browser/browser_url.h"

namespace quorrin::agents::browser {

// The pane's rectangle as the page measured it, in logical pixels.
struct PaneRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A new webview's record: fresh page tokens, on `url` (about:blank starts
// committed, anything else loading).
BrowserTab browser_tab_record_new(std::string_view agent_id, std::string_view tab_id, std::string_view profile_id,
                                  const ParsedUrl& url);
// The webview of a tab record, hidden, on its URL: the profile's store (none:
// the default one), page scripts, page hooks, downloads, the context menu.
// The new-window hook is the caller's. `logging` for the pane's tabs: with
// QUORRIN_BROWSER_NO_INIT=1 (no page scripts) they warn
// "browser.init_script_disabled reason=QUORRIN_BROWSER_NO_INIT".
platform::shell::WebviewOptions browser_tab_webview_options(AppState& st, const BrowserTab& t,
                                                            const std::optional<std::filesystem::path>& data_dir,
                                                            bool dark, bool logging);

// The pane's tab opener: shows the agent's tab in the pane at `bounds`
// (logical pixels; rounded, halves away from zero, sizes below 0 as 0, a
// size under 1 hidden). Reuses the shown webview (navigating it only when
// `navigate`, the tab is not held and the URL text differs), adopts the
// tab's detained or held (offscreen) webview of the same profile when
// `navigate` is false, it is held or its URL text is the same, else closes
// it and creates one; the tab it displaces is parked as the held tab when
// held, else detained or closed. Its page's window requests are decided
// by popups.h. Emits the tab's "browser:state" and logs "browser.open" (or
// "browser.detain_adopt"). Takes `view_lock`. Refusals: profileUnknown,
// noMainWindow, storeUnavailable, createFailed.
std::expected<void, std::string> browser_tab_open_shown(AppState& st, std::string_view agent_id,
                                                        std::string_view tab_id, const ParsedUrl& url,
                                                        std::string_view profile_id, const PaneRect& bounds, bool navigate,
                                                        Instant start);
// Each value to the nearest whole number, halves away from zero; not a
// number is 0 and values past the 64-bit range saturate.
Bounds browser_bounds_round(const PaneRect& r);
// The pane's rectangle as the webview gets it: rounded, sizes below 0 as 0.
Bounds browser_pane_bounds_round(const PaneRect& r);

// Whole milliseconds since `start`, 0 when the clock reads earlier.
int64_t browser_took_ms(Instant start);
// The tab's webview in the shell, none when it has none.
std::shared_ptr<platform::shell::Webview> browser_tab_webview(AppState& st, std::string_view agent_id,
                                                              std::string_view tab_id);
bool browser_theme_dark(BrowserState& b);
// Creates the tab's webview on `url` in the profile's store and installs it
// as the offscreen tab (as `browser_offscreen_install` does); logs
// "browser.open". Called with `view_lock` held.
std::expected<void, std::string> browser_tab_open_webview(AppState& st, std::string_view agent_id,
                                                          std::string_view tab_id, const ParsedUrl& url,
                                                          std::string_view profile_id, Instant start);
// Makes `t` the offscreen tab; the tab it displaces is detained or closed,
// then the warm capacity is checked (`browser_warm_cap_enforce`).
void browser_offscreen_install(AppState& st, BrowserTab t);
// Hidden at 0, 0, 1280 × 800; a webview there already is not moved again.
void browser_offscreen_park(AppState& st, std::string_view agent_id, std::string_view tab_id);
// Whether a webview had to be created (true), or a refusal word. An
// offscreen record whose webview is gone (its browser ended) is closed and
// the tab made again from its URL.
std::expected<bool, std::string> browser_tab_resolve_live(AppState& st, std::string_view agent_id,
                                                          std::string_view tab_id);
// A navigation the app starts: marks the record loading and gives the state
// to emit. The caller holds the holder's lock and asks the webview to go.
BrowserStatePayload browser_tab_navigate(BrowserTab& t, std::string_view url);
// The offscreen tab's state when it is this tab; a hold tells it to the
// page.
std::optional<BrowserStatePayload> browser_offscreen_state(AppState& st, std::string_view agent_id,
                                                           std::string_view tab_id);
// A tab that leaves its holder: kept in `detained` (warm, or for a
// download in flight) or closed (holds.cpp).
void browser_tab_detain_or_close(AppState& st, BrowserTab t, bool force_close, bool warm);
// Closes the tab's webview; a held tab's release is told first.
void browser_tab_close(AppState& st, const BrowserTab& t);

void browser_webview_apply_theme(AppState& st, std::string_view agent_id, std::string_view tab_id, bool dark);
// The main window's theme and every tab's (never a shield's); logs
// "browser.theme".
void browser_theme_apply_all(AppState& st, bool dark);
// Stores the app's theme and starts the thread "browser-theme".
void browser_theme_set(AppState& st, bool dark);

}  // namespace quorrin::agents::browser
