// What a tab's page reports, turned into its record: navigation requests
// (judged: only http, https, blob, data, about:blank and about:srcdoc, never
// the app's own UI origin), page loads (URL and history), titles (at most
// 200 characters), and the load signals (navigation starting, an error page,
// a navigation completed well or badly). Only the shown tab's changes reach
// the page, as "browser:state", once per change.
//
// Each report names its tab by agent id and tab id (the webview's key) and
// finds the record in `detained`, `offscreen`, then `shown`, one holder's
// lock at a time; then the URL and title memories are written; then, with
// no lock held, the event is emitted. The memories are kept by tab key, not
// by webview label, since two tabs of two agents may share one label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin/browser/browser_state.h"
#include "plugin/browser/browser_url.h"

namespace quorrin::agents::browser {

// Emits "browser:state"; a failure is logged (WARN browser.emit_failed).
void browser_emit_state(AppState& st, const BrowserStatePayload& p);

// The page-load rule: a finish while the load failed changes nothing
// (false), nor does the finish of the page a back or forward step leaves
// (`BrowserTab::stepping_to`), whose arrival then moves nothing between the
// lists; a finish takes the page's URL and ends loading; a start pushes
// the old URL onto `back` (or replaces it once after the record was made,
// or keeps it when it is the same text) and sets `loading` and
// `committed` (the shell's start is the document's commit).
bool browser_tab_apply_page_load(BrowserTab& t, PageLoadPhase phase, std::string_view url);
// The same, then the record's URL into `slot`.
bool browser_tab_page_load_update(PageLoadPhase phase, std::string_view url, std::optional<std::string>& slot,
                                  BrowserTab& t);
// Replaces a different title; the record's URL into `slot` either way.
bool browser_tab_title_update(std::string_view title, std::optional<std::string>& slot, BrowserTab& t);
// A fragment-only change of URL taken at once (no page load follows it).
bool browser_text_set_if_changed(std::string_view url, std::optional<std::string>& slot, BrowserTab& t);
// At most 200 characters, nothing appended.
std::string browser_title_clip(std::string_view title);

std::optional<std::string> browser_tab_url_by_key(BrowserState& b, std::string_view agent_id, std::string_view tab_id);
void browser_key_url_record(BrowserState& b, const std::string& key, const std::string& url);
void browser_key_title_record(BrowserState& b, const std::string& key, const std::string& url,
                              const std::string& title);

// The app's own UI origin, which no tab may load.
std::optional<ParsedUrl> browser_own_origin(AppState& st);

// The hooks of a tab's webview. `logging`: the pane's tabs log their
// denials, the agents' tabs do not.
bool browser_on_navigation(AppState& st, std::string_view agent_id, std::string_view tab_id, std::string_view url,
                           bool logging);
void browser_on_page_load(AppState& st, std::string_view agent_id, std::string_view tab_id, PageLoadPhase phase,
                          std::string_view url);
void browser_on_title_changed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                              std::string_view title);
void browser_on_navigation_starting(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                    bool cancelled);
// A stale signal (of the page before the app's last navigation) changes
// nothing; an error page marks the load failed.
void browser_on_content_loading(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                const platform::shell::ContentLoading& e);
// Something a tool waiting for a load reads changed: wakes `wait_load`.
void browser_load_changed(BrowserState& b);
void browser_on_navigation_completed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                     const platform::shell::NavigationCompleted& e);
// "navigationFailed" or "errorPage": marks the shown or offscreen tab (no
// longer loading; the shown one's state is emitted, which says so).
void browser_tab_mark_load_failed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                  std::string_view signal);
// The page's renderer ended: the tab is marked crashed (error "crashed" in
// its state) until its next navigation.
void browser_on_process_failed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                               const platform::shell::ProcessFailure& f);

enum class NavigationOutcome : uint8_t { ignored, answered, failed };
NavigationOutcome browser_navigation_classify(const platform::shell::NavigationCompleted& e);

// The page hooks of a tab's webview (`logging` for the pane's tabs): the
// navigation veto, page loads, titles and the load signals. They hold the
// state by address; the app's webviews end before its state does.
void browser_tab_page_hooks(platform::shell::WebviewHooks& h, AppState& st, std::string agent_id, std::string tab_id,
                            bool logging);

}  // namespace quorrin::agents::browser
