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

namespace quorrin::agents::browser {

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

bool pane_is(const std::optional<BrowserTab>& t, std::string_view agent_id, std::string_view tab_id) {
  return t && t->agent_id == agent_id && t->tab_id == tab_id;
}

std::string pane_text(const Call& call, std::string_view key) { return std::string(call.args.at(key).get_string()); }

PaneRect pane_rect(const bj::value& v) {
  const auto& o = v.get_object();
  return PaneRect{o.at("x").to_number<double>(), o.at("y").to_number<double>(), o.at("width").to_number<double>(),
                  o.at("height").to_number<double>()};
}

// A whole number that fits 32 signed bits; a fraction, even 1.0, is not one.
std::optional<int32_t> pane_i32(const bj::value& v) {
  if (v.is_int64() && v.get_int64() >= std::numeric_limits<int32_t>::min() &&
      v.get_int64() <= std::numeric_limits<int32_t>::max())
    return static_cast<int32_t>(v.get_int64());
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return static_cast<int32_t>(v.get_uint64());
  return std::nullopt;
}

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

CommandResult pane_reload(const Call& call) {
  const std::string agent = pane_text(call, "agentId"), tab = pane_text(call, "tabId");
  auto& b = call.state.get<BrowserState>();
  if (!browser_tab_is_shown(b, agent, tab)) return nullptr;
  browser_tab_clear_load_marks(b, agent, tab);
  if (auto w = browser_tab_webview(call.state, agent, tab)) (void)w->reload();
  std::optional<BrowserStatePayload> emit;
  {
    auto g = b.shown.lock();
    if (pane_is(*g, agent, tab)) emit = browser_tab_navigate(**g, (*g)->url);
  }
  if (emit) browser_emit_state(call.state, *emit);
  return nullptr;
}

CommandResult pane_history(const Call& call) {
  const std::string agent = pane_text(call, "agentId"), tab = pane_text(call, "tabId");
  auto delta = pane_i32(call.args.at("delta"));
  if (!delta)
    return std::unexpected(arg_invalid(call.inv.cmd, "delta", "expected an integer that fits in 32 signed bits"));
  if (*delta != 1 && *delta != -1) return std::unexpected(std::string("badDelta"));
  auto& b = call.state.get<BrowserState>();
  std::optional<BrowserStatePayload> emit;
  {
    auto g = b.shown.lock();
    if (pane_is(*g, agent, tab) && browser_tab_step(**g, *delta))
      emit = browser_tab_navigate(**g, (*g)->url);
  }
  if (!emit) return nullptr;
  pane_eval(call.state, agent, tab, "history.go(" + std::to_string(*delta) + ")", "browser.history_failed");
  browser_emit_state(call.state, *emit);
  return nullptr;
}

CommandResult pane_stop(const Call& call) {
  const std::string agent = pane_text(call, "agentId"), tab = pane_text(call, "tabId");
  if (!browser_tab_is_shown(call.state.get<BrowserState>(), agent, tab)) return nullptr;
  pane_eval(call.state, agent, tab, "window.stop()", "browser.stop_failed");
  // The page's stop ends its own loads; a navigation the browser still has
  // on its way to this tab ends too.
  if (auto w = browser_tab_webview(call.state, agent, tab)) (void)w->stop();
  return nullptr;
}

CommandResult pane_load_state(const Call& call) {
  const std::string agent = pane_text(call, "agentId"), tab = pane_text(call, "tabId");
  auto g = call.state.get<BrowserState>().shown.lock();
  if (!pane_is(*g, agent, tab)) return nullptr;
  return bj::object{{"committed", (*g)->committed}, {"loading", (*g)->loading}, {"failed", (*g)->load_failed}};
}

CommandResult pane_fullscreen_flag(const Call& call) {
  const std::string agent = pane_text(call, "agentId"), tab = pane_text(call, "tabId");
  const bool on = call.args.at("on").get_bool();
  std::string token;
  {
    auto g = call.state.get<BrowserState>().shown.lock();
    if (!pane_is(*g, agent, tab)) return nullptr;
    token = (*g)->fullscreen_token;
  }
  pane_eval(call.state, agent, tab, browser_fullscreen_script(token, on), "browser.fullscreen_flag_failed");
  return nullptr;
}

CommandResult pane_open(const Call& call) {
  const std::string project = pane_text(call, "projectId"), agent = pane_text(call, "agentId"),
                    tab = pane_text(call, "tabId"), url_text = pane_text(call, "url");
  const PaneRect bounds = pane_rect(call.args.at("bounds"));
  const bool navigate = call.args.at("navigate").get_bool();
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
  if (!url) return refuse("unknown", "unsafeScheme");
  // The app's own UI origin is always known here: it is the shell's.
  if (browser_url_same_origin(browser_own_origin(call.state), *url)) return refuse("unknown", "ownOrigin");
  const std::string host = browser_url_host_label(*url);
  if (auto known = browser_agent_require_known(call.state, project, agent); !known) return refuse(host, known.error());
  const std::string profile = browser_profile_select(call.state, project, agent);
  const Instant start = std::chrono::steady_clock::now();
  browser_agent_idle_sweeper_start(call.state);
  auto r = browser_tab_open_shown(call.state, agent, tab, *url, profile, bounds, navigate, start);
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

CommandResult pane_set_bounds(const Call& call) {
  const std::string agent = pane_text(call, "agentId");
  std::optional<std::string> tab;
  {
    auto g = call.state.get<BrowserState>().shown.lock();
    if (*g && (*g)->agent_id == agent) tab = (*g)->tab_id;
  }
  if (tab) browser_tab_bounds_apply(call.state, agent, *tab, pane_rect(call.args.at("bounds")), true);
  return nullptr;
}

}  // namespace

void browser_pane_commands_install(Dispatcher& d) {
  const ArgSpec agent{"agentId", ArgKind::Text}, tab{"tabId", ArgKind::Text};
  d.declare("browser_reload", RunOn::Main, {agent, tab}, pane_reload).returns("null");
  d.declare("browser_history", RunOn::Main, {agent, tab, {"delta", ArgKind::Number}}, pane_history).returns("null");
  d.declare("browser_stop", RunOn::Main, {agent, tab}, pane_stop).returns("null");
  d.declare("browser_load_state", RunOn::Main, {agent, tab}, pane_load_state)
      .returns("{ committed: boolean; loading: boolean; failed: boolean } | null");
  d.declare("browser_fullscreen_flag", RunOn::Main, {agent, tab, {"on", ArgKind::Bool}}, pane_fullscreen_flag)
      .returns("null");
  d.declare("browser_open", RunOn::AsyncBlocking,
            {{"projectId", ArgKind::Text}, agent, tab, {"url", ArgKind::Text}, {"bounds", ArgKind::CssRect},
             {"navigate", ArgKind::Bool}},
            pane_open, Dispatcher::Body::Blocking)
      .returns("null");
  d.declare("browser_set_bounds", RunOn::Main, {agent, {"bounds", ArgKind::CssRect}}, pane_set_bounds).returns("null");
  d.declare("browser_unload", RunOn::AsyncBlocking, {agent, {"reason", ArgKind::Text}},
            [](const Call& call) -> CommandResult {
              browser_agent_unload(call.state, pane_text(call, "agentId"), pane_text(call, "reason"));
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns("null");
  d.declare("browser_close_all", RunOn::AsyncBlocking, {agent},
            [](const Call& call) -> CommandResult {
              browser_agent_unload(call.state, pane_text(call, "agentId"), "agentClosed");
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns("null");
  d.declare("browser_unload_orphan", RunOn::AsyncBlocking, {},
            [](const Call& call) -> CommandResult {
              browser_unload_orphan(call.state);
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns("null");
}

}  // namespace quorrin::agents
