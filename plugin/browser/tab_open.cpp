/*
 * Creates tab webviews, keeps the single offscreen slot and finds or revives the tab a tool call
 * names. Records move between three holders in the browser state: `shown`, `offscreen` and
 * `detained`. Webviews live apart from them in the shell's host and are looked up by a key made
 * from the agent and tab ids, so a record can outlast its webview. Resolving tries the holders in
 * turn and falls back to opening a remembered URL, with `view_lock` held throughout. Each holder's
 * own lock is held only briefly and dropped before webviews are created, parked or themed. The
 * theme code walks the same holders on its own thread.
 */
#include "plugin/browser/tab_open.h"

#include "plugin/browser/downloads.h"

#include <pthread.h>

#include <thread>

#include "kit/env.h"
#include "kit/log.h"
#include "plugin/agents/ids.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/markers.h"
#include "plugin/browser/page/page_scripts.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/view.h"

namespace quorrin::agents::browser {

namespace sh = platform::shell;

int64_t browser_took_ms(Instant start) {
  auto d = std::chrono::steady_clock::now() - start;
  // Part milliseconds are dropped: 1.9 ms reads as 1.
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A missing shell or webview host gives null just as an unknown tab does, so callers need a single
// check.
std::shared_ptr<sh::Webview> browser_tab_webview(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  if (!b.shell || !b.shell->webviews) return nullptr;
  return b.shell->webviews->find(browser_webview_key(agent_id, tab_id));
}

namespace {

bool no_init_scripts() {
  auto v = kit::kit_env_var("BROWSER_NO_INIT");
  // Exactly "1" turns the scripts off; "true" or an empty value leaves them on.
  return v && *v == "1";
}

}  // namespace

bool browser_theme_dark(BrowserState& b) {
  auto g = b.dark_theme.lock();
  return !g.poisoned() && *g;  // a poisoned flag reads as light
}

BrowserTab browser_tab_record_new(std::string_view agent_id, std::string_view tab_id, std::string_view profile_id,
                                  const ParsedUrl& url) {
  auto tokens = agents::uuid_v4_new();
  BrowserTab t;
  t.agent_id = std::string(agent_id);
  t.tab_id = std::string(tab_id);
  t.profile_id = std::string(profile_id);
  // The same three tokens are written into the page's script by `browser_tab_webview_options`, so
  // options must be built from the record that gets installed. With tokens from another record,
  // the page's markers would not match `key_nonce` and would be refused.
  t.key_nonce = tokens[0];
  t.fullscreen_token = tokens[1];
  t.agent_nonce = tokens[2];
  t.url = url.text;
  const bool blank = url.text == "about:blank";
  t.loading = !blank;
  t.committed = blank;
  return t;
}

sh::WebviewOptions browser_tab_webview_options(AppState& st, const BrowserTab& t,
                                               const std::optional<std::filesystem::path>& data_dir, bool dark,
                                               bool logging) {
  sh::WebviewOptions o;
  // The label is the key `browser_tab_webview` searches by; the two must stay the same or the
  // webview could not be found again.
  o.label = browser_webview_key(t.agent_id, t.tab_id);
  o.url = t.url;
  if (data_dir) o.user_data_dir = *data_dir;
  // Scripts off is a test's knob: the pane's tabs say so at each creation
  // (the agents' own stay quiet).
  if (!no_init_scripts()) o.init_script = browser_init_script(t.key_nonce, t.fullscreen_token, t.agent_nonce);
  else if (logging) kit::warn("browser.init_script_disabled").kv("reason", "QUORRIN_BROWSER_NO_INIT");
  o.background = sh::Rgba{255, 255, 255, 255};
  o.color_scheme = dark ? sh::ColorScheme::dark : sh::ColorScheme::light;
  o.visible = false;
  o.device_scale = st.get<BrowserState>().device_scale.load();
  // The hooks get the tab's ids rather than the record, because the record moves between holders
  // while the webview lives on.
  browser_tab_page_hooks(o.hooks, st, t.agent_id, t.tab_id, logging);
  browser_tab_frame_hook(o.hooks, st, t.agent_id, t.tab_id);
  browser_tab_download_hooks(o.hooks, st, t.agent_id, t.tab_id);
  // Where the platform has a page menu, its developer-tools entries go.
  o.hooks.context_menu = [label = browser_webview_label(t)](std::vector<sh::ContextMenuItem>& items) {
    if (size_t n = sh::context_menu_strip_devtools(items)) kit::debug("browser.context_menu").kv("label", label).kv("removed", n);
  };
  return o;
}

std::expected<void, std::string> browser_tab_open_webview(AppState& st, std::string_view agent_id,
                                                          std::string_view tab_id, const ParsedUrl& url,
                                                          std::string_view profile_id, Instant start) {
  auto& b = st.get<BrowserState>();
  const std::string host = browser_url_host_label(url);
  // Each way out of this function logs through here once, so every open has one line with its
  // outcome. The time counts from the caller's `start`, not from entry.
  auto line = [&](std::string_view outcome, std::optional<std::string_view> reason = std::nullopt,
                  std::optional<std::string_view> err = std::nullopt) {
    log::Line l(log::Level::info, "browser.open");
    l.kv("agent", agent_id).kv("tab", tab_id).kv("host", host).kv("outcome", outcome);
    if (reason) l.kv("reason", *reason);
    l.kv("took_ms", browser_took_ms(start));
    if (err) l.kv("err", *err);
  };
  // The refusals from here down to the data folder come before the offscreen slot is touched, so
  // they leave the current offscreen tab as it was.
  if (browser_profile_removing(b, profile_id)) {
    line("refused", "profileUnknown");
    return std::unexpected(std::string("profileUnknown"));
  }
  if (!b.shell || !b.shell->webviews || !b.shell->main_window || !b.shell->main_window()) {
    line("failed", "noMainWindow");
    return std::unexpected(std::string("noMainWindow"));
  }
  const bool dark = browser_theme_dark(b);
  auto data_dir = browser_profile_data_dir(st, profile_id);
  if (!data_dir) {
    line("failed", "storeUnavailable", data_dir.error());
    return std::unexpected(std::string("storeUnavailable"));
  }
  // Options and hooks must be built while `t` is whole: it is moved into the offscreen slot before
  // the webview is created.
  BrowserTab t = browser_tab_record_new(agent_id, tab_id, profile_id, url);

  sh::WebviewOptions o = browser_tab_webview_options(st, t, *data_dir, dark, false);
  AppState* s = &st;
  // The hook outlives this call, so it owns copies of the ids; the string views passed in may be
  // gone when a page asks for a window.
  o.hooks.new_window = [s, agent = t.agent_id, tab = t.tab_id](sh::NewWindowRequest req) {
    req.features.opener_webview.release();
    req.features.opener_environment.release();
    return browser_tab_new_window_handler(*s, agent, tab, req.url);
  };

  // The page reports from its first moment, before creation returns: the
  // record is the offscreen tab already, and the tab it displaces is kept
  // aside until the webview is there (put back if it cannot be made).
  std::optional<BrowserTab> displaced;
  {
    auto g = b.offscreen.lock();
    displaced = std::exchange(*g, std::move(t));
  }
  // Called without the offscreen lock, since page reports arriving during creation need that lock
  // to update the record.
  auto made = b.shell->webviews->create(std::move(o));
  if (!made) {
    {
      auto g = b.offscreen.lock();
      // The old tab goes back only if the slot still holds the record put there above. If nothing
      // was displaced, this empties the slot.
      if (*g && (*g)->agent_id == agent_id && (*g)->tab_id == tab_id) *g = std::exchange(displaced, std::nullopt);
    }
    // Still set only when the slot had changed hands meanwhile; the old tab then leaves as any
    // displaced tab does.
    if (displaced) browser_tab_detain_or_close(st, std::move(*displaced), false, true);
    line("failed", "createFailed", made.error());
    return std::unexpected(std::string("createFailed"));
  }
  (void)(*made)->hide();
  // Marked only after creation worked, so a failed attempt does not turn the next success into
  // "reopened".
  const bool reopened = browser_tab_mark_opened(b, agent_id, tab_id);
  if (displaced) browser_tab_detain_or_close(st, std::move(*displaced), false, true);
  // Must follow the detaining above, so that the displaced tab counts towards the capacity. With
  // t1 already warm and t2 just displaced, it is t1, the older, that can be evicted.
  browser_warm_cap_enforce(st);
  browser_offscreen_park(st, agent_id, tab_id);
  line(reopened ? "reopened" : "opened");
  return {};
}

void browser_offscreen_install(AppState& st, BrowserTab t) {
  auto& b = st.get<BrowserState>();
  // Copied first, because `t` is moved away before parking needs the ids.
  std::string agent = t.agent_id, tab = t.tab_id;
  std::optional<BrowserTab> displaced;
  {
    auto g = b.offscreen.lock();
    displaced = std::exchange(*g, std::move(t));
  }
  if (displaced) browser_tab_detain_or_close(st, std::move(*displaced), false, true);
  // The displaced tab may be one warm tab too many.
  browser_warm_cap_enforce(st);
  browser_offscreen_park(st, agent, tab);
}

void browser_offscreen_park(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto w = browser_tab_webview(st, agent_id, tab_id);
  if (!w) return;
  // A tab already parked is left alone: every tool call resolves it, and a
  // bounds change is a metrics change sent to its browser.
  const Bounds parked{0, 0, sh::kOffscreenWidth, sh::kOffscreenHeight};
  // Bounds that are not known compare as different, so such a webview is moved too.
  if (w->bounds() != parked) (void)w->set_bounds(parked);
  // Checked apart from the bounds: a tab made visible at exactly 0, 0, 1280 × 800 is hidden
  // without being moved.
  if (w->visible()) (void)w->hide();
}

// Tries shown, offscreen, detained, then the remembered URL. Only the last creates a webview and
// returns true; a dead offscreen record falls through to the later steps.
std::expected<bool, std::string> browser_tab_resolve_live(AppState& st, std::string_view agent_id,
                                                          std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  browser_agent_idle_sweeper_start(st);
  std::lock_guard view(b.view_lock);
  auto is = [&](const std::optional<BrowserTab>& t) { return t && t->agent_id == agent_id && t->tab_id == tab_id; };
  // The lock lives only for this condition, here and in the next check, so the bodies run without
  // it and may lock the holder again.
  if (is(*b.shown.lock())) return false;
  if (is(*b.offscreen.lock())) {
    if (browser_tab_webview(st, agent_id, tab_id)) {
      browser_offscreen_park(st, agent_id, tab_id);
      return false;
    }
    // Its webview is gone (its browser ended): the record is no live tab.
    // It goes as a closed tab does, and the tab is made again below from
    // where its page last was.
    std::optional<BrowserTab> dead;
    {
      auto g = b.offscreen.lock();
      // The lock was dropped since the first check, so the record is compared again before it is
      // taken.
      if (is(*g)) dead = std::exchange(*g, std::nullopt);
    }
    if (dead) {
      // Saved before the record goes, under the key the lookup further down uses, so the tab
      // reopens on its last page rather than an older address.
      if (!dead->url.empty()) browser_key_url_record(b, browser_tab_key(agent_id, tab_id), dead->url);
      browser_tab_close(st, *dead);
    }
  }
  bool detained = false;
  {
    auto g = b.detained.lock();
    for (const auto& d : *g) detained = detained || (d.tab.agent_id == agent_id && d.tab.tab_id == tab_id);
  }
  if (detained) {
    auto t = browser_detained_take(b, agent_id, tab_id);
    // The search and the take lock separately, so the tab can have left `detained` in between.
    if (!t) return std::unexpected(std::string("notLiveWebview"));
    // The old pane rectangle means nothing offscreen, where parking sets the size.
    t->bounds.reset();
    browser_offscreen_install(st, std::move(*t));
    return false;
  }
  const std::string key = browser_tab_key(agent_id, tab_id);
  std::optional<std::string> url = browser_tab_last_url(b, key);
  if (!url) {
    auto g = b.titles_by_label.lock();
    // Second source for the address: the first half of the entry kept with the tab's title.
    if (auto it = g->find(key); it != g->end()) url = it->second.first;
  }
  if (!url) return std::unexpected(std::string("notLiveWebview"));
  auto parsed = browser_url_validate(*url);
  if (!parsed) return std::unexpected(std::string("notLiveWebview"));
  // The profile is the agent's present one, not the one a dead record carried.
  const std::string profile = browser_agent_profile(st, agent_id);
  auto opened = browser_tab_open_webview(st, agent_id, tab_id, *parsed, profile, std::chrono::steady_clock::now());
  if (!opened) return std::unexpected(opened.error());
  return true;
}

// The flags are reset before the state is built, so the payload shows a fresh load. `t.url` is
// left alone: going from /one to /two, the payload and `last_state` say /two while the record
// still says /one.
BrowserStatePayload browser_tab_navigate(BrowserTab& t, std::string_view url) {
  t.loading = true;
  t.committed = false;
  t.load_failed = false;
  t.crashed = false;
  BrowserStatePayload p = browser_tab_state(t);
  p.url = std::string(url);
  t.last_state = p;
  return p;
}

std::optional<BrowserStatePayload> browser_offscreen_state(AppState& st, std::string_view agent_id,
                                                           std::string_view tab_id) {
  auto g = st.get<BrowserState>().offscreen.lock();
  if (*g && (*g)->agent_id == agent_id && (*g)->tab_id == tab_id) return browser_tab_state(**g);
  return std::nullopt;
}

void browser_webview_apply_theme(AppState& st, std::string_view agent_id, std::string_view tab_id, bool dark) {
  const std::string label = browser_webview_label(agent_id, tab_id);
  const char* scheme = dark ? "dark" : "light";
  auto w = browser_tab_webview(st, agent_id, tab_id);
  if (!w) {
    kit::warn("browser.theme_applied").kv("outcome", "noWebview").kv("err", "no webview " + label);
    return;
  }
  std::string errs;
  if (auto r = w->set_background(sh::Rgba{255, 255, 255, 255}); !r) errs = "background: " + r.error();
  // Tried even if the background failed, so one warning can carry both: "background: x;
  // colorScheme: y".
  if (auto r = w->set_color_scheme(dark ? sh::ColorScheme::dark : sh::ColorScheme::light); !r)
    errs += (errs.empty() ? "" : "; ") + ("colorScheme: " + r.error());
  if (errs.empty()) kit::debug("browser.theme_applied").kv("label", label).kv("scheme", scheme).kv("outcome", "ok");
  else kit::warn("browser.theme_applied").kv("label", label).kv("scheme", scheme).kv("outcome", "failed").kv("err", errs);
}

void browser_theme_apply_all(AppState& st, bool dark) {
  auto& b = st.get<BrowserState>();
  if (!b.shell || !b.shell->main_window || !b.shell->main_window()) {
    kit::warn("browser.theme").kv("outcome", "windowThemeFailed").kv("err", "noMainWindow");
  } else if (b.shell->window_theme) {
    // A window that refuses the theme is only logged; the tabs below still get it.
    if (auto r = b.shell->window_theme(dark); !r) kit::warn("browser.theme").kv("outcome", "windowThemeFailed").kv("err", r.error());
  }
  // The tabs are the live records; shields keep their own look.
  std::vector<std::pair<std::string, std::string>> tabs;
  // Ids are copied out so that no holder stays locked during the webview calls that follow.
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g) tabs.emplace_back((*g)->agent_id, (*g)->tab_id);
  }
  {
    auto g = b.detained.lock();
    for (const auto& d : *g) tabs.emplace_back(d.tab.agent_id, d.tab.tab_id);
  }
  uint64_t views = 0;
  for (const auto& [agent, tab] : tabs) {
    // Records without a webview are skipped here, which avoids a `noWebview` warning for each and
    // keeps them out of `views`.
    if (!browser_tab_webview(st, agent, tab)) continue;
    browser_webview_apply_theme(st, agent, tab, dark);
    ++views;
  }
  kit::info("browser.theme").kv("dark", dark).kv("views", views).kv("reason", "appTheme");
}

// The flag is stored before anything else, so a tab created from now on already has the new theme
// while the thread updates the existing ones.
void browser_theme_set(AppState& st, bool dark) {
  *st.get<BrowserState>().dark_theme.lock() = dark;
  auto& bg = st.background;
  {
    std::lock_guard lk(bg.mu);
    // During shutdown the theme stays stored but no thread starts. The check and the count share
    // one lock, so `stop` cannot be set between them under that mutex.
    if (bg.stop) return;
    ++bg.live;
  }
  // Counted among the state's threads, so the state outlives it.
  std::thread([s = &st, dark] {
    ::pthread_setname_np(::pthread_self(), "browser-theme");
    browser_theme_apply_all(*s, dark);
    // Held through the notify: a waiter on this mutex cannot go on, and perhaps destroy the state,
    // until `notify_all` has returned.
    std::lock_guard lk(s->background.mu);
    --s->background.live;
    s->background.cv.notify_all();
  }).detach();
}

}  // namespace quorrin::agents::browser
