#include "plugin/browser/pane_commands.h"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/tab_open.h"

namespace quorrin::agents::browser {

namespace sh = platform::shell;

namespace {

int64_t pane_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

bool pane_is(const std::optional<BrowserTab>& t, std::string_view agent_id, std::string_view tab_id) {
  return t && t->agent_id == agent_id && t->tab_id == tab_id;
}

// The displaced pane tab is retired and the line says it was replaced.
void pane_displace_shown(AppState& st) {
  auto& b = st.get<BrowserState>();
  auto old = browser_shown_take(b);
  if (!old) return;
  const std::string agent = old->agent_id;
  browser_tab_detain_or_close(st, std::move(*old), false, true);
  kit::info("browser.unload").kv("agent", agent).kv("reason", "replaced");
}

// Whether a live tab of the request may stand for it without loading.
bool pane_adoptable(const BrowserTab& t, std::string_view profile_id, bool navigate, const ParsedUrl& url) {
  return t.profile_id == profile_id && (!navigate || t.held || t.url == url.text);
}

}  // namespace

Bounds browser_bounds_round(const PaneRect& r) {
  return Bounds{pane_round(r.x), pane_round(r.y), pane_round(r.width), pane_round(r.height)};
}

void browser_bounds_apply(AppState& st, std::string_view agent_id, std::string_view tab_id, const PaneRect& r,
                          bool /*from_bounds_update*/) {
  auto& b = st.get<BrowserState>();
  const Bounds rounded = browser_bounds_round(r);
  std::optional<Bounds> before;
  {
    auto g = b.shown.lock();
    if (!pane_is(*g, agent_id, tab_id)) return;
    before = std::exchange((*g)->bounds, rounded);
  }
  if (before == rounded) return;
  auto w = browser_tab_webview(st, agent_id, tab_id);
  if (!w) return;
  if (rounded.width < 1 || rounded.height < 1) {
    (void)w->hide();
    return;
  }
  (void)w->set_bounds(rounded);
  (void)w->show();
  kit::debug("browser.bounds").kv("agent", agent_id).kv("width", rounded.width).kv("height", rounded.height);
}

std::string browser_fullscreen_script(std::string_view token, bool on) {
  std::string s = "window.dispatchEvent(new CustomEvent(";
  json::StringSink sink{s};
  json::write_string(sink, token);
  s += on ? ",{detail:true}));" : ",{detail:false}));";
  return s;
}

std::expected<void, std::string> browser_open_tab(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                                  const ParsedUrl& url, std::string_view profile_id,
                                                  const PaneRect& bounds, bool navigate, Instant start) {
  auto& b = st.get<BrowserState>();
  std::lock_guard view(b.view_lock);
  const std::string host = browser_url_host_label(url);
  auto open_line = [&](std::string_view outcome, std::optional<std::string_view> reason = std::nullopt,
                       std::optional<std::string_view> err = std::nullopt) {
    log::Line l(log::Level::info, "browser.open");
    l.kv("agent", agent_id).kv("tab", tab_id).kv("host", host).kv("outcome", outcome);
    if (reason) l.kv("reason", *reason);
    l.kv("took_ms", browser_took_ms(start));
    if (err) l.kv("err", *err);
  };
  if (browser_profile_removing(b, profile_id)) {
    open_line("refused", "profileUnknown");
    return std::unexpected(std::string("profileUnknown"));
  }

  // The tab is in the pane already: only the page may move.
  std::optional<BrowserStatePayload> shown_state;
  bool navigation_needed = false;
  {
    auto g = b.shown.lock();
    if (pane_is(*g, agent_id, tab_id) && (*g)->profile_id == profile_id) {
      navigation_needed = navigate && !(*g)->held && (*g)->url != url.text;
      shown_state = browser_tab_state(**g);
    }
  }
  if (shown_state) {
    BrowserStatePayload payload = *shown_state;
    bool navigated = false;
    if (navigation_needed) {
      browser_tab_clear_load_marks(b, agent_id, tab_id);
      if (auto w = browser_tab_webview(st, agent_id, tab_id))
        if (auto r = w->navigate(url.text); !r) kit::warn("browser.navigate_failed").kv("agent", agent_id).kv("err", r.error());
      // A change of fragment only loads nothing, and no load event would
      // end a loading mark: the tab keeps its flags and shows the URL.
      const bool fragment_only = browser_url_fragment_only_change(shown_state->url, url.text);
      auto g = b.shown.lock();
      if (*g) {
        if (fragment_only) {
          payload = browser_tab_state(**g);
          payload.url = url.text;
        } else {
          payload = browser_tab_navigate(**g, url.text);
        }
        navigated = true;
      }
    }
    browser_bounds_apply(st, agent_id, tab_id, bounds, false);
    auto parsed = url_parse(payload.url);
    const std::string reopened_host = parsed ? browser_url_host_label(*parsed) : host;
    browser_emit_state(st, payload);
    kit::info("browser.open")
        .kv("agent", agent_id)
        .kv("tab", tab_id)
        .kv("host", reopened_host)
        .kv("outcome", "reopened")
        .kv("navigated", navigated)
        .kv("took_ms", browser_took_ms(start));
    return {};
  }

  // A live webview of the tab kept hidden: detained, or the offscreen one.
  std::optional<BrowserTab> adopt;
  bool from_detained = false;
  if (auto d = browser_detained_take(b, agent_id, tab_id)) {
    if (pane_adoptable(*d, profile_id, navigate, url)) {
      adopt = std::move(d);
      from_detained = true;
    } else {
      browser_tab_detain_or_close(st, std::move(*d), true, false);
    }
  }
  if (!adopt) {
    std::optional<BrowserTab> off;
    {
      auto g = b.offscreen.lock();
      if (pane_is(*g, agent_id, tab_id)) off = std::exchange(*g, std::nullopt);
    }
    if (off) {
      if (pane_adoptable(*off, profile_id, navigate, url)) adopt = std::move(off);
      else browser_tab_detain_or_close(st, std::move(*off), true, false);
    }
  }
  if (adopt) {
    pane_displace_shown(st);
    adopt->bounds.reset();  // hidden at whatever size it had; placed below
    BrowserStatePayload payload = browser_tab_state(*adopt);
    const bool loading = adopt->loading;
    {
      auto g = b.shown.lock();
      *g = std::move(*adopt);
    }
    browser_warm_cap_enforce(st);
    browser_bounds_apply(st, agent_id, tab_id, bounds, false);
    browser_emit_state(st, payload);
    if (from_detained)
      kit::info("browser.detain_adopt")
          .kv("agent", agent_id)
          .kv("tab", tab_id)
          .kv("host", host)
          .kv("loading", loading)
          .kv("took_ms", browser_took_ms(start));
    else
      open_line("reopened");
    return {};
  }

  // A new webview. The pane's tab goes first; one its agent holds stays
  // live as the offscreen tab so the agent keeps working in it.
  if (auto old = browser_shown_take(b)) {
    const std::string agent = old->agent_id;
    if (old->agent_id == agent_id && old->tab_id == tab_id) {
      // The same tab under another profile: its webview has the label the
      // new one takes, so it cannot stay live beside it.
      browser_tab_detain_or_close(st, std::move(*old), true, false);
    } else if (old->held) {
      if (auto w = browser_tab_webview(st, old->agent_id, old->tab_id)) {
        (void)w->set_bounds(Bounds{0, 0, 0, 0});
        (void)w->hide();
      }
      old->bounds.reset();
      browser_offscreen_install(st, std::move(*old));
      browser_warm_cap_enforce(st);
    } else {
      browser_tab_detain_or_close(st, std::move(*old), false, true);
    }
    kit::info("browser.unload").kv("agent", agent).kv("reason", "replaced");
  }
  if (!b.shell || !b.shell->webviews || !b.shell->main_window || !b.shell->main_window()) {
    open_line("failed", "noMainWindow");
    return std::unexpected(std::string("noMainWindow"));
  }
  const bool dark = browser_theme_dark(b);
  auto data_dir = browser_profile_data_dir(st, profile_id);
  if (!data_dir) {
    open_line("failed", "storeUnavailable", data_dir.error());
    return std::unexpected(std::string("storeUnavailable"));
  }
  auto tokens = tab_tokens_new();
  const Bounds rounded = browser_bounds_round(bounds);
  BrowserTab t;
  t.bounds = rounded;
  t.agent_id = std::string(agent_id);
  t.tab_id = std::string(tab_id);
  t.profile_id = std::string(profile_id);
  t.key_nonce = tokens[0];
  t.fullscreen_token = tokens[1];
  t.agent_nonce = tokens[2];
  t.url = url.text;
  const bool blank = url.text == "about:blank";
  t.loading = !blank;
  t.committed = blank;
  {
    auto g = b.titles_by_label.lock();
    if (auto it = g->find(browser_tab_key(agent_id, tab_id)); it != g->end() && it->second.first == url.text)
      t.title = it->second.second;
  }
  const BrowserStatePayload payload = browser_tab_state(t);
  t.last_state = payload;

  sh::WebviewOptions o = browser_tab_webview_options(st, t, *data_dir, dark, true);
  const bool sized = rounded.width >= 1 && rounded.height >= 1;
  o.bounds = Bounds{rounded.x, rounded.y, std::max<int64_t>(rounded.width, 0), std::max<int64_t>(rounded.height, 0)};
  o.visible = sized;
  // The page reports from its first moment, before creation returns: the
  // record is in the pane already, and leaves it when no webview came.
  {
    auto g = b.shown.lock();
    *g = std::move(t);
  }
  browser_download_marks_clear(b);
  auto made = b.shell->webviews->create(std::move(o));
  if (!made) {
    {
      auto g = b.shown.lock();
      if (pane_is(*g, agent_id, tab_id)) g->reset();
    }
    open_line("failed", "createFailed", made.error());
    return std::unexpected(std::string("createFailed"));
  }
  if (!sized) (void)(*made)->hide();
  const bool seen_before = browser_tab_mark_opened(b, agent_id, tab_id);
  browser_warm_cap_enforce(st);
  browser_emit_state(st, payload);
  open_line(seen_before ? "reopened" : "opened");
  return {};
}

}  // namespace quorrin::agents::browser

namespace quorrin::agents {

namespace bj = boost::json;
using namespace browser;
using platform::shell::arg_invalid;

namespace {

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
    if (pane_is(*g, agent, tab) && browser_tab_history_step((*g)->back, (*g)->forward, (*g)->url, *delta))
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
  auto r = browser_open_tab(call.state, agent, tab, *url, profile, bounds, navigate, start);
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
  if (tab) browser_bounds_apply(call.state, agent, *tab, pane_rect(call.args.at("bounds")), true);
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
