/*
 * Registers the handlers the page calls for the browser pane and turns their JSON arguments into
 * calls on the tab record and its webview. A `json_record` overload reads each argument struct
 * before its handler runs. The page-level handlers share one pattern: match the agent and tab
 * against the `shown` slot under its lock, copy out what is needed, release the lock, and only
 * then touch the webview or emit state. A tab that is not shown gets a null answer, not an error.
 * Opening checks the URL and the agent first and leaves the webview work to
 * `browser_tab_open_shown`.
 */
#include "plugin/browser/pane_commands.h"

#include <boost/json.hpp>

#include <limits>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/shield.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents::browser {

// The token is written as a JSON string literal, so quotes inside it cannot end the script's
// string early: token a"b with `on` false gives `new CustomEvent("a\"b",{detail:false})`. The
// `detail` value is what tells the page on from off.
std::string browser_fullscreen_script(std::string_view token, bool on) {
  std::string s = "window.dispatchEvent(new CustomEvent(";
  json::StringSink sink{s};
  json::write_string(sink, token);
  s += on ? ",{detail:true}));" : ",{detail:false}));";
  return s;
}

}  // namespace quorrin::agents::browser

namespace quorrin::agents {

namespace bj = boost::json;
using namespace browser;
using platform::shell::arg_invalid;

namespace {

// Call it with the slot's lock held. An empty slot matches nothing, so a true result also means
// the optional may be dereferenced.
bool pane_is(const std::optional<BrowserTab>& t, std::string_view agent_id, std::string_view tab_id) {
  return t && t->agent_id == agent_id && t->tab_id == tab_id;
}

// The step is kept as sent: a fraction, even 1.0, is refused below.
struct PaneHistoryArgs {
  std::string agent_id;
  std::string tab_id;
  bj::value delta;
};
constexpr auto json_record(std::type_identity<PaneHistoryArgs>) {
  return json::record<PaneHistoryArgs>("pane history", json::field("agentId", &PaneHistoryArgs::agent_id),
                                       json::field("tabId", &PaneHistoryArgs::tab_id),
                                       arg_field(json::field("delta", &PaneHistoryArgs::delta), ArgKind::Number));
}
struct PaneFlagArgs {
  std::string agent_id;
  std::string tab_id;
  bool on = false;
};
constexpr auto json_record(std::type_identity<PaneFlagArgs>) {
  return json::record<PaneFlagArgs>("pane flag", json::field("agentId", &PaneFlagArgs::agent_id),
                                    json::field("tabId", &PaneFlagArgs::tab_id), json::field("on", &PaneFlagArgs::on));
}
struct PaneOpenArgs {
  std::string project_id;
  std::string agent_id;
  std::string tab_id;
  std::string url;
  bj::value bounds;
  bool navigate = false;
};
constexpr auto json_record(std::type_identity<PaneOpenArgs>) {
  return json::record<PaneOpenArgs>("pane open", json::field("projectId", &PaneOpenArgs::project_id),
                                    json::field("agentId", &PaneOpenArgs::agent_id),
                                    json::field("tabId", &PaneOpenArgs::tab_id), json::field("url", &PaneOpenArgs::url),
                                    arg_field(json::field("bounds", &PaneOpenArgs::bounds), ArgKind::CssRect),
                                    json::field("navigate", &PaneOpenArgs::navigate));
}
struct PaneBoundsArgs {
  std::string agent_id;
  bj::value bounds;
};
constexpr auto json_record(std::type_identity<PaneBoundsArgs>) {
  return json::record<PaneBoundsArgs>("pane bounds", json::field("agentId", &PaneBoundsArgs::agent_id),
                                      arg_field(json::field("bounds", &PaneBoundsArgs::bounds), ArgKind::CssRect));
}
struct PaneUnloadArgs {
  std::string agent_id;
  std::string reason;
};
constexpr auto json_record(std::type_identity<PaneUnloadArgs>) {
  return json::record<PaneUnloadArgs>("pane unload", json::field("agentId", &PaneUnloadArgs::agent_id),
                                      json::field("reason", &PaneUnloadArgs::reason));
}
// The shown tab's load marks; null when the tab asked about is not shown.
struct PaneLoadState {
  bool committed = false;
  bool loading = false;
  bool failed = false;
};
constexpr auto json_record(std::type_identity<PaneLoadState>) {
  return json::record<PaneLoadState>("pane load state", json::field("committed", &PaneLoadState::committed),
                                     json::field("loading", &PaneLoadState::loading),
                                     json::field("failed", &PaneLoadState::failed));
}

// `v` must already be an object, since `get_object` does not check the kind; a missing or
// non-numeric member throws. Integers and fractions both convert, so a width of 640.6 beside a
// height of 400 is fine.
PaneRect pane_rect(const bj::value& v) {
  const auto& o = v.get_object();
  return PaneRect{o.at("x").to_number<double>(), o.at("y").to_number<double>(), o.at("width").to_number<double>(),
                  o.at("height").to_number<double>()};
}

// A whole number that fits 32 signed bits; a fraction, even 1.0, is not one.
std::optional<int32_t> pane_i32(const bj::value& v) {
  // 4294967296 is held as a signed 64-bit value, fails this range check, is not unsigned either,
  // and so ends as nullopt. Without the check the cast would turn it into 0.
  if (v.is_int64() && v.get_int64() >= std::numeric_limits<int32_t>::min() &&
      v.get_int64() <= std::numeric_limits<int32_t>::max())
    return static_cast<int32_t>(v.get_int64());
  // An unsigned value needs only the upper bound. The limit is cast to unsigned so both sides
  // compare in the same type.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return static_cast<int32_t>(v.get_uint64());
  return std::nullopt;
}

// Does nothing for a tab without a webview. The script's result is dropped, so an error inside the
// page is not reported here; `failed_event` names only the warning for a closed webview.
void pane_eval(AppState& st, std::string_view agent_id, std::string_view tab_id, std::string script,
               std::string_view failed_event) {
  auto w = browser_tab_webview(st, agent_id, tab_id);
  if (!w) return;
  // Handed over, never awaited: only a webview that has just closed refuses.
  if (w->closed()) {
    kit::warn(failed_event).kv("agent", agent_id).kv("err", std::string(platform::shell::kWebviewClosed));
    return;
  }
  (void)w->evaluate(std::move(script));
}

CommandResult pane_reload(const Call& call, AgentTabArgs a) {
  const std::string &agent = a.agent_id, &tab = a.tab_id;
  auto& b = call.state.get<BrowserState>();
  if (!browser_tab_is_shown(b, agent, tab)) return nullptr;
  // The marks are cleared before the reload is asked for; clearing afterwards could wipe marks the
  // new load had already set.
  browser_tab_clear_load_marks(b, agent, tab);
  if (auto w = browser_tab_webview(call.state, agent, tab)) (void)w->reload();
  std::optional<BrowserStatePayload> emit;
  {
    auto g = b.shown.lock();
    // The lock was not held during the webview calls, so the slot is matched again: another tab
    // may be shown by now, and then no state is emitted.
    if (pane_is(*g, agent, tab)) emit = browser_tab_navigate(**g, (*g)->url);
  }
  if (emit) browser_emit_state(call.state, *emit);
  return nullptr;
}

// The step is checked before the tab is looked up, so a bad one is refused even for a tab that is
// not shown: 1.0 or 4294967296 gives the argument error, 2 gives "badDelta". With no page in the
// wanted direction the answer is null and the page is not asked.
CommandResult pane_history(const Call& call, PaneHistoryArgs a) {
  const std::string &agent = a.agent_id, &tab = a.tab_id;
  auto delta = pane_i32(a.delta);
  if (!delta)
    return std::unexpected(arg_invalid(call.inv.cmd, "delta", "expected an integer that fits in 32 signed bits"));
  if (*delta != 1 && *delta != -1) return std::unexpected(std::string("badDelta"));
  auto& b = call.state.get<BrowserState>();
  std::optional<BrowserStatePayload> emit;
  {
    auto g = b.shown.lock();
    // The step comes first, so the URL read next is already the target's: going back from /two to
    // /one emits /one as loading. The match must stay on the left, as it guards the dereference.
    if (pane_is(*g, agent, tab) && browser_tab_step(**g, *delta))
      emit = browser_tab_navigate(**g, (*g)->url);
  }
  if (!emit) return nullptr;
  // The page moves through its own history, for example with `history.go(-1)`, instead of loading
  // the URL anew, which would add an entry and drop the forward ones.
  pane_eval(call.state, agent, tab, "history.go(" + std::to_string(*delta) + ")", "browser.history_failed");
  browser_emit_state(call.state, *emit);
  return nullptr;
}

// The record is neither changed nor emitted here, so its `loading` flag can still read true after
// the page has stopped.
CommandResult pane_stop(const Call& call, AgentTabArgs a) {
  const std::string &agent = a.agent_id, &tab = a.tab_id;
  if (!browser_tab_is_shown(call.state.get<BrowserState>(), agent, tab)) return nullptr;
  pane_eval(call.state, agent, tab, "window.stop()", "browser.stop_failed");
  // The page's stop ends its own loads; a navigation the browser still has
  // on its way to this tab ends too.
  if (auto w = browser_tab_webview(call.state, agent, tab)) (void)w->stop();
  return nullptr;
}

CommandResult pane_load_state(const Call& call, AgentTabArgs a) {
  // The lock is held until the answer is built, so the three marks belong to one tab at one
  // moment.
  auto g = call.state.get<BrowserState>().shown.lock();
  if (!pane_is(*g, a.agent_id, a.tab_id)) return nullptr;
  return answer_value(PaneLoadState{(*g)->committed, (*g)->loading, (*g)->load_failed});
}

CommandResult pane_fullscreen_flag(const Call& call, PaneFlagArgs a) {
  const std::string &agent = a.agent_id, &tab = a.tab_id;
  const bool on = a.on;
  std::string token;
  {
    auto g = call.state.get<BrowserState>().shown.lock();
    if (!pane_is(*g, agent, tab)) return nullptr;
    // Copied because the record may be replaced once the lock is released, while the script is
    // built after that.
    token = (*g)->fullscreen_token;
  }
  pane_eval(call.state, agent, tab, browser_fullscreen_script(token, on), "browser.fullscreen_flag_failed");
  return nullptr;
}

// The order of the checks decides the word returned: a `javascript:` URL from an unknown agent is
// "unsafeScheme", not "unknownAgent". No tab is opened until all three have passed.
CommandResult pane_open(const Call& call, PaneOpenArgs a) {
  const std::string &project = a.project_id, &agent = a.agent_id, &tab = a.tab_id, &url_text = a.url;
  const PaneRect bounds = pane_rect(a.bounds);
  const bool navigate = a.navigate;
  // `word` is logged before it is moved into the answer; the other way round would log an emptied
  // string.
  auto refuse = [&](std::string_view host, std::string word) -> CommandResult {
    kit::info("browser.open")
        .kv("agent", agent)
        .kv("tab", tab)
        .kv("host", host)
        .kv("outcome", "refused")
        .kv("reason", word)
        .kv("took_ms", 0);
    return std::unexpected(std::move(word));
  };
  auto url = browser_url_validate(url_text);
  // There is no parsed URL to take a host from at this point, hence the fixed label.
  if (!url) return refuse("unknown", "unsafeScheme");
  const std::string host = browser_url_host_label(*url);
  // The app's own UI origin is always known here: it is the shell's.
  if (browser_url_same_origin(browser_own_origin(call.state), *url)) return refuse(host, "ownOrigin");
  if (auto known = browser_agent_require_known(call.state, project, agent); !known) return refuse(host, known.error());
  const std::string profile = browser_profile_select(call.state, project, agent);
  // Taken after the checks and the profile choice, so a duration measured from it leaves them out.
  const Instant start = std::chrono::steady_clock::now();
  browser_agent_idle_sweeper_start(call.state);
  auto r = browser_tab_open_shown(call.state, agent, tab, *url, profile, bounds, navigate, start);
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

// The caller names only the agent, so the tab comes from the shown slot. If another agent's tab is
// shown, nothing moves and the answer is still null.
CommandResult pane_set_bounds(const Call& call, PaneBoundsArgs a) {
  const std::string& agent = a.agent_id;
  std::optional<std::string> tab;
  {
    auto g = call.state.get<BrowserState>().shown.lock();
    if (*g && (*g)->agent_id == agent) tab = (*g)->tab_id;
  }
  if (tab) browser_tab_bounds_apply(call.state, agent, *tab, pane_rect(a.bounds), true);
  return nullptr;
}

}  // namespace

// Handlers that may block are declared with `AsyncBlocking` and `Body::Blocking`, which keeps them
// off the main thread; the ones on `Main` must stay short.
void browser_pane_commands_install(Dispatcher& d) {
  d.declare("browser_reload", RunOn::Main, pane_reload).returns<void>();
  d.declare("browser_history", RunOn::Main, pane_history).returns<void>();
  d.declare("browser_stop", RunOn::Main, pane_stop).returns<void>();
  // Declared optional because the handler answers null for a tab that is not shown.
  d.declare("browser_load_state", RunOn::Main, pane_load_state).returns<std::optional<PaneLoadState>>();
  d.declare("browser_fullscreen_flag", RunOn::Main, pane_fullscreen_flag).returns<void>();
  d.declare("browser_open", RunOn::AsyncBlocking, pane_open, Dispatcher::Body::Blocking).returns<void>();
  d.declare("browser_set_bounds", RunOn::Main, pane_set_bounds).returns<void>();
  d.declare<PaneUnloadArgs>("browser_unload", RunOn::AsyncBlocking,
            [](const Call& call, PaneUnloadArgs a) -> CommandResult {
              // The reason is passed on as sent; it is not checked against a list of words here.
              browser_agent_unload(call.state, a.agent_id, a.reason);
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns<void>();
  d.declare<AgentIdArgs>("browser_close_all", RunOn::AsyncBlocking,
            [](const Call& call, AgentIdArgs a) -> CommandResult {
              // The same path as `browser_unload`, with the reason fixed so the page cannot choose
              // it.
              browser_agent_unload(call.state, a.agent_id, "agentClosed");
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns<void>();
  d.declare("browser_unload_orphan", RunOn::AsyncBlocking, {},
            [](const Call& call) -> CommandResult {
              browser_unload_orphan(call.state);
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns<void>();
}

}  // namespace quorrin::agents
