// The built-in browser's state: the record of a live tab (`BrowserTab`), the
// three holders a live tab sits in (`shown`, the pane's tab; `offscreen`, the
// agent's hidden working tab parked at 1280 × 800; `detained`, tabs kept
// live after they were displaced), the side tables kept about tabs by
// webview label and by tab key, and the webviews the shell gives the tabs
// (`BrowserViews`, installed by the app). Reached as
// `state.get<BrowserState>()`.
//
// Every row has its own lock, held for one read or update; `view_lock` is
// taken first, around every creation, resolution, detention and closing of
// tab webviews, then the holders one at a time, never two at once. No page
// event is emitted and no webview is created, moved or closed while a
// holder's lock is held.
//
// A tab's webview label is "browser-" + agent id + "-" + tab id: one text for
// agent "a-b" tab "c" and agent "a" tab "b-c". So the label only names a tab
// in log lines: the shell knows each webview by a label with the ids'
// hyphens escaped (`browser_webview_key`), the memories of URLs and titles
// are kept by tab key (agent id, NUL, tab id), and a record is always
// found by its agent id and tab id.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/kernel/poison.h"
#include "plugin/browser/profile_store.h"
#include "plugin/vuvudazid/records.h"
#include "platform/shell/webview.h"

namespace quorrin::agents::browser {

using Instant = std::chrono::steady_clock::time_point;

using Bounds = platform::shell::WebviewBounds;
using PageLoadPhase = platform::shell::PageLoadEvent;

// The value of the page event "browser:state".
struct BrowserStatePayload {
  std::string agent_id, tab_id, url, title;
  std::optional<std::string> favicon;
  bool loading = false, can_go_back = false, can_go_forward = false;
  std::optional<std::string> error;
  bool operator==(const BrowserStatePayload&) const = default;
};

struct BrowserTab {
  std::optional<Bounds> bounds;
  std::string agent_id, tab_id, profile_id;
  std::string key_nonce, fullscreen_token, agent_nonce;
  std::vector<std::string> back, forward;  // most recent last
  std::string url;
  // A back or forward step the page has not arrived at yet: the end of the
  // document it leaves is not taken for the tab's page.
  std::optional<std::string> stepping_to;
  bool replace_next = true;
  std::string title;
  std::optional<std::string> shield_nonce;
  std::optional<BrowserStatePayload> last_state;
  std::optional<Instant> hold_changed_at, last_activity;
  bool held = false, loading = true, committed = false, load_failed = false;
  // Its page's renderer ended; until the next navigation.
  bool crashed = false;
};

struct DetainedTab {
  BrowserTab tab;
  bool kept_warm = false;  // false: kept only for a download in flight
};

// One tab of an agent as the page last reported it.
struct BrowserTabEntry {
  std::string id, title, url, host;
  bool active = false;
  bool operator==(const BrowserTabEntry&) const = default;
};

// The app's side of the shell the tabs need: its webviews (owned by the
// app, or by a test), whether the main window is there, the page's own
// origin, and the main window's theme. Set once, before any tab opens.
struct BrowserShell {
  platform::shell::WebviewHost* webviews = nullptr;
  std::function<bool()> main_window;
  std::function<std::string()> ui_origin;
  std::function<std::expected<void, std::string>(bool dark)> window_theme;
};

struct BrowserState {
  std::mutex view_lock;
  Poisonable<std::optional<BrowserTab>> shown;
  Poisonable<std::optional<BrowserTab>> offscreen;
  Poisonable<std::vector<DetainedTab>> detained;  // oldest first

  // Tab keys (agent id, NUL, tab id).
  Poisonable<std::set<std::string>> taken_over;
  Poisonable<std::set<std::string>> opened_once;
  // By webview label: pages with a non-empty title (url, title), and the
  // last URL seen, which reopens a tab.
  Poisonable<std::map<std::string, std::pair<std::string, std::string>>> titles_by_label;
  Poisonable<std::map<std::string, std::string>> urls_by_label;
  struct RemovingProfiles {
    std::set<std::string> deleting, removed;
  };
  Poisonable<RemovingProfiles> removing_profiles;
  // The retry thread of the profile stores that could not be deleted.
  std::shared_ptr<StoreSweepMark> store_sweep = std::make_shared<StoreSweepMark>();
  Poisonable<std::map<std::string, std::vector<BrowserTabEntry>>> tabs_by_agent;
  Poisonable<std::map<std::string, std::string>> project_by_agent;
  Poisonable<bool> dark_theme;
  // The window's device pixels per CSS pixel, which the tabs draw at.
  std::atomic<double> device_scale{1.0};
  // Counts the changes of the tabs' load flags, so a tool waiting for a
  // load wakes on each (`browser_load_changed`).
  std::mutex load_mu;
  std::condition_variable load_cv;
  uint64_t load_changes = 0;
  Poisonable<std::map<std::string, std::string>> hold_notes;
  // Agent id -> its turn ends seen, and each tab it acted on with the turn
  // count of its last such call.
  struct AgentTurnHolds {
    uint64_t turn = 0;
    std::map<std::string, uint64_t> tabs;
  };
  Poisonable<std::map<std::string, AgentTurnHolds>> turn_holds;
  // (agent id, tab id, "console" or "network") -> (generation, next sequence).
  Poisonable<std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, uint64_t>>>
      capture_cursors;
  Poisonable<std::set<std::string>> shield_creations;
  Poisonable<std::map<std::string, std::string>> downloads_in_flight;  // target path -> label
  Poisonable<std::set<std::string>> download_marks;
  // The idle sweeper's start, once per process.
  std::once_flag idle_sweeper_once;
  // The shell; none in tests without one.
  std::shared_ptr<BrowserShell> shell;
};

// What the app hands the browser room at set-up: its shell.
void browser_state_install(AppState& st, std::shared_ptr<BrowserShell> shell);

// ---- names ------------------------------------------------------------------

std::string browser_webview_label(std::string_view agent_id, std::string_view tab_id);
std::string browser_shield_label(std::string_view agent_id, std::string_view tab_id);
std::string browser_tab_key(std::string_view agent_id, std::string_view tab_id);
// The webview's label in the shell: the label with "%" and "-" of the two
// ids escaped, so that no two tabs share one.
std::string browser_webview_key(std::string_view agent_id, std::string_view tab_id);
inline std::string browser_webview_label(const BrowserTab& t) { return browser_webview_label(t.agent_id, t.tab_id); }

// ---- records ----------------------------------------------------------------

BrowserStatePayload browser_tab_state(const BrowserTab& t);
// The page event's JSON text, keys in their order.
std::string browser_state_payload_json(const BrowserStatePayload& p);

// ---- lookups ------------------------------------------------------------------

std::expected<void, std::string> browser_agent_require_known(AppState& st, std::string_view project_id,
                                                             std::string_view agent_id);
bool browser_agent_exists(AppState& st, std::string_view agent_id);
bool browser_tab_taken_over(BrowserState& b, std::string_view agent_id, std::string_view tab_id);
std::vector<BrowserTabEntry> browser_tabs_of_agent(BrowserState& b, std::string_view agent_id);
void browser_tab_touch_activity(BrowserState& b, std::string_view agent_id, std::string_view tab_id, Instant at);
std::optional<BrowserTab> browser_detained_take(BrowserState& b, std::string_view agent_id, std::string_view tab_id);
std::optional<std::string> browser_tab_last_url(BrowserState& b, std::string_view label);
bool browser_profile_removing(BrowserState& b, std::string_view profile_id);
// Notes the tab's webview as created; true when it had been before.
bool browser_tab_mark_opened(BrowserState& b, std::string_view agent_id, std::string_view tab_id);
bool browser_tab_is_shown(BrowserState& b, std::string_view agent_id, std::string_view tab_id);
void browser_tab_clear_load_marks(BrowserState& b, std::string_view agent_id, std::string_view tab_id);
// Takes the shown tab out; the download marks go with it.
std::optional<BrowserTab> browser_shown_take(BrowserState& b);
void browser_download_marks_clear(BrowserState& b);

// ---- profiles -----------------------------------------------------------------

// The agent's own profile when it names "default" or one that exists, else
// (only when it names none) the project's by the same rule, else "default".
std::string browser_profile_resolve(const std::optional<std::string>& agent_profile,
                                    const std::optional<std::string>& project_default,
                                    const std::vector<vuvudazid::BrowserProfile>& profiles);
std::string browser_profile_select(AppState& st, std::string_view project_id, std::string_view agent_id);
// The same for the first project that lists the agent.
std::string browser_agent_profile(AppState& st, std::string_view agent_id);
// base/browser/profiles/<the id's last path component, "default" when none>.
std::filesystem::path browser_profile_store_dir(const std::filesystem::path& base, std::string_view profile_id);
std::expected<std::filesystem::path, std::string> browser_local_data_dir(AppState& st);
// None for "default"; the profile's store folder otherwise.
std::expected<std::optional<std::filesystem::path>, std::string> browser_profile_data_dir(AppState& st,
                                                                                         std::string_view profile_id);
// The trimmed name (controls and bidi overrides dropped, as
// `text::shown_text_clean` does), or "profileNameEmpty", "profileNameTooLong" (over 40
// characters) or "profileNameTaken" ("default" or a name of `existing`,
// ASCII case ignored).
std::expected<std::string, std::string> browser_profile_name_check(std::string_view name,
                                                                   const std::vector<std::string>& existing);
std::expected<vuvudazid::BrowserProfile, std::string> browser_profile_create(vuvudazid::Vuvudazid& doc,
                                                                             std::string id, std::string_view name);

}  // namespace quorrin::agents::browser

namespace quorrin::agents {
using browser::BrowserState;
}
