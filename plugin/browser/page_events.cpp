/*
 * Keeps a tab's record in step with what its webview reports: navigations, loads, titles, failures
 * and crashes. A hook finds the record by agent and tab id, changes it under the lock of the
 * holder it is in, and copies out the URL and, for the shown tab, a state payload. Once that lock
 * is released, the URL is recorded by tab key and the payload is emitted, so page events are not
 * sent from under a tab lock. A payload equal to the previous one is dropped. Load events and
 * marked failures also bump a counter that wakes those waiting on it.
 */
#include "plugin/browser/page_events.h"

#include <array>
#include <utility>

#include "kit/log.h"

namespace quorrin::agents::browser {

namespace {

enum class Holder : uint8_t { none, detained, offscreen, shown };

bool is_tab(const BrowserTab& t, std::string_view agent_id, std::string_view tab_id) {
  return t.agent_id == agent_id && t.tab_id == tab_id;
}

// Runs `f(tab, holder)` on the first record of the tab in `detained`,
// `offscreen`, then `shown`, each holder locked alone. A poisoned `shown`
// holds no tab here. Returns where it was found.
template <class F>
Holder tab_visit(BrowserState& b, std::string_view agent_id, std::string_view tab_id, F&& f) {
  {
    auto g = b.detained.lock();
    for (auto& d : *g)
      if (is_tab(d.tab, agent_id, tab_id)) {
        // The callback runs with this holder's lock held, so it must not lock a holder itself;
        // callers copy out what they need and act on it after the visit returns.
        f(d.tab, Holder::detained);
        return Holder::detained;
      }
  }
  {
    auto g = b.offscreen.lock();
    if (*g && is_tab(**g, agent_id, tab_id)) {
      f(**g, Holder::offscreen);
      return Holder::offscreen;
    }
  }
  auto g = b.shown.lock();
  if (!g.poisoned() && *g && is_tab(**g, agent_id, tab_id)) {
    f(**g, Holder::shown);
    return Holder::shown;
  }
  return Holder::none;
}

// The shown tab's payload when it differs from the last one it emitted;
// called under the lock of `shown`.
std::optional<BrowserStatePayload> shown_state_changed(BrowserTab& t) {
  BrowserStatePayload p = browser_tab_state(t);
  if (t.last_state && *t.last_state == p) return std::nullopt;
  // Remembered before the caller emits it: a caller that drops the returned payload would hide
  // this change from the page until the state differs again.
  t.last_state = p;
  return p;
}

}  // namespace

void browser_emit_state(AppState& st, const BrowserStatePayload& p) {
  // Without an events sink this initial error stands and is logged like a failed emit; callers are
  // not told of either.
  std::expected<void, std::string> r = std::unexpected(std::string("no page"));
  if (st.events) r = st.events->emit("browser:state", browser_state_payload_json(p));
  if (!r) kit::warn("browser.emit_failed").kv("agent", p.agent_id).kv("err", r.error());
}

bool browser_tab_apply_page_load(BrowserTab& t, PageLoadPhase phase, std::string_view url) {
  if (phase == PageLoadPhase::finished) {
    // A failed load's error page keeps the address that failed; its load
    // ends with the failure's own signal, which clears `loading`.
    if (t.load_failed) return false;
    // The page a back or forward step leaves may finish loading after the
    // step: that is not the tab's page, and taking its URL would make the
    // step's own arrival look like a new page (and drop the way forward).
    if (t.stepping_to && url != *t.stepping_to) return false;
    t.url = std::string(url);
    t.loading = false;
    return true;
  }
  // The first start after a step uses up its target, match or not. A match moves the address and
  // leaves back and forward alone; any other URL falls through and is handled as an ordinary load.
  if (t.stepping_to) {
    const bool arrived = url == *t.stepping_to;
    t.stepping_to.reset();
    if (arrived) {
      t.url = std::string(url);
      t.committed = true;
      t.loading = true;
      return true;
    }
  }
  // One-shot: the next new address takes the place of the current one without adding a back entry.
  if (t.replace_next) {
    t.replace_next = false;
    t.url = std::string(url);
  } else if (t.url != url) {
    // With back [A] and the tab on B, a start of C leaves back [A, B], the tab on C and forward
    // empty. A reload of B skips this branch, so it adds no entry and keeps the way forward.
    t.back.push_back(std::exchange(t.url, std::string(url)));
    t.forward.clear();
  }
  t.committed = true;
  t.crashed = false;
  t.loading = true;
  return true;
}

bool browser_tab_page_load_update(PageLoadPhase phase, std::string_view url, std::optional<std::string>& slot,
                                  BrowserTab& t) {
  bool changed = browser_tab_apply_page_load(t, phase, url);
  // Filled even when the event was not applied, so the caller records the address the tab kept,
  // not the one the event reported.
  slot = t.url;
  return changed;
}

bool browser_tab_title_update(std::string_view title, std::optional<std::string>& slot, BrowserTab& t) {
  bool changed = t.title != title;
  if (changed) t.title = std::string(title);
  slot = t.url;
  return changed;
}

bool browser_text_set_if_changed(std::string_view url, std::optional<std::string>& slot, BrowserTab& t) {
  // Just a move within the page, such as from /a to /a#b, is taken at once. A different page's
  // address waits for its load to start, so a navigation that never gets that far changes neither
  // the address nor the history.
  bool changed = browser_url_fragment_only_change(t.url, url);
  if (changed) t.url = std::string(url);
  slot = t.url;
  return changed;
}

std::string browser_title_clip(std::string_view title) {
  size_t chars = 0;
  for (size_t i = 0; i < title.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10 and are not counted, so the limit is in code
    // points and the cut falls before a lead byte. A title of 201 two-byte characters (402 bytes)
    // is cut at byte 400, never in the middle of one.
    if ((static_cast<unsigned char>(title[i]) & 0xc0) == 0x80) continue;
    if (chars == 200) return std::string(title.substr(0, i));
    ++chars;
  }
  return std::string(title);
}

std::optional<std::string> browser_tab_url_by_key(BrowserState& b, std::string_view agent_id, std::string_view tab_id) {
  std::optional<std::string> url;
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g && is_tab(**g, agent_id, tab_id)) return (*g)->url;
  }
  auto g = b.detained.lock();
  for (const auto& d : *g)
    if (is_tab(d.tab, agent_id, tab_id)) return d.tab.url;
  return std::nullopt;
}

void browser_key_url_record(BrowserState& b, const std::string& key, const std::string& url) {
  auto g = b.urls_by_label.lock();
  auto it = g->find(key);
  if (it == g->end()) g->emplace(key, url);
  else if (it->second != url) it->second = url;
}

void browser_key_title_record(BrowserState& b, const std::string& key, const std::string& url,
                              const std::string& title) {
  auto g = b.titles_by_label.lock();
  // An empty title removes the entry, so the map does not keep an older page's title for the tab.
  if (title.empty()) g->erase(key);
  else (*g)[key] = {url, title};
}

std::optional<ParsedUrl> browser_own_origin(AppState& st) {
  auto& b = st.get<BrowserState>();
  if (!b.shell || !b.shell->ui_origin) return std::nullopt;
  return url_parse(b.shell->ui_origin());
}

// Returns false to refuse the navigation: for a URL that does not parse, a scheme that is not
// allowed, or the app's own origin. These checks come before the tab's record is touched, so a
// refusal leaves it as it was. The logging switch affects the log lines, not the answer, and a tab
// found in no holder is still allowed to navigate.
bool browser_on_navigation(AppState& st, std::string_view agent_id, std::string_view tab_id, std::string_view url,
                           bool logging) {
  auto parsed = url_parse(url);
  if (!parsed || !browser_url_scheme_allowed(*parsed)) {
    if (logging)
      kit::info("browser.nav_denied")
          .kv("host", parsed && parsed->host && !parsed->host->empty() ? *parsed->host : std::string("unknown"))
          .kv("scheme", parsed ? parsed->scheme : std::string());
    return false;
  }
  if (browser_url_same_origin(browser_own_origin(st), *parsed)) {
    if (logging) kit::info("browser.nav_denied").kv("host", parsed->host.value_or("unknown")).kv("reason", "ownOrigin");
    return false;
  }
  auto& b = st.get<BrowserState>();
  std::optional<std::string> now;
  std::optional<BrowserStatePayload> emit;
  Holder at = tab_visit(b, agent_id, tab_id, [&](BrowserTab& t, Holder h) {
    // A tab that is not shown takes the same fragment change but emits nothing; its URL is still
    // recorded below.
    if (h != Holder::shown) {
      if (browser_url_fragment_only_change(t.url, url)) t.url = std::string(url);
      now = t.url;
      return;
    }
    if (browser_text_set_if_changed(url, now, t)) emit = shown_state_changed(t);
  });
  if (at != Holder::none && now) browser_key_url_record(b, browser_tab_key(agent_id, tab_id), *now);
  if (emit) browser_emit_state(st, *emit);
  return true;
}

void browser_on_page_load(AppState& st, std::string_view agent_id, std::string_view tab_id, PageLoadPhase phase,
                          std::string_view url) {
  auto& b = st.get<BrowserState>();
  std::optional<std::string> now;
  std::optional<BrowserStatePayload> emit;
  Holder at = tab_visit(b, agent_id, tab_id, [&](BrowserTab& t, Holder h) {
    bool changed = browser_tab_page_load_update(phase, url, now, t);
    if (h == Holder::shown && changed) emit = shown_state_changed(t);
  });
  if (at != Holder::none && now) browser_key_url_record(b, browser_tab_key(agent_id, tab_id), *now);
  // Runs even when the tab was not found or the event was not applied, so a wake says just that
  // something may have changed; a waiter has to look at the state again.
  browser_load_changed(b);
  if (emit) browser_emit_state(st, *emit);
}

void browser_on_title_changed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                              std::string_view title) {
  auto& b = st.get<BrowserState>();
  const std::string clipped = browser_title_clip(title);
  const std::string key = browser_tab_key(agent_id, tab_id);
  // Recorded even when the title equals the tab's present one, because the entry pairs the title
  // with a URL and the tab may have moved to another page with the same title.
  if (auto url = browser_tab_url_by_key(b, agent_id, tab_id)) browser_key_title_record(b, key, *url, clipped);
  std::optional<std::string> now;
  std::optional<BrowserStatePayload> emit;
  Holder at = tab_visit(b, agent_id, tab_id, [&](BrowserTab& t, Holder h) {
    bool changed = browser_tab_title_update(clipped, now, t);
    if (h == Holder::shown && changed) emit = shown_state_changed(t);
  });
  if (at != Holder::none && now) browser_key_url_record(b, key, *now);
  if (emit) browser_emit_state(st, *emit);
}

void browser_on_navigation_starting(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                    bool cancelled) {
  if (cancelled) return;
  bool cleared = false;
  tab_visit(st.get<BrowserState>(), agent_id, tab_id, [&](BrowserTab& t, Holder) {
    // A finished load is ignored while load_failed is set, so the flag has to go as the new
    // navigation starts or that navigation's own finish would be dropped. A cancelled start
    // returns above and keeps the failure, since no new page replaces the failed one.
    cleared = std::exchange(t.load_failed, false);
    t.crashed = false;
  });
  if (cleared)
    kit::debug("browser.load_failed_cleared")
        .kv("label", browser_webview_label(agent_id, tab_id))
        .kv("reason", "navigationStarting");
}

void browser_load_changed(BrowserState& b) {
  {
    // The counter changes under the mutex so that a waiter checking it under the same mutex cannot
    // miss the notification between its check and its sleep.
    std::lock_guard lk(b.load_mu);
    ++b.load_changes;
  }
  b.load_cv.notify_all();
}

void browser_on_content_loading(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                const platform::shell::ContentLoading& e) {
  // An earlier loader's signal says nothing of the navigation asked for.
  if (e.stale) return;
  if (e.is_error_page) return browser_tab_mark_load_failed(st, agent_id, tab_id, "errorPage");
}

// The order of the tests decides. Success wins outright, and 14, 17 and 18 are settled before the
// HTTP status is looked at. After that a status code, when present, decides alone: error 9 with
// 404 counts as answered, with 0 as failed. Without one, error 9 is failed, while 0 or 19 falls
// through to answered.
NavigationOutcome browser_navigation_classify(const platform::shell::NavigationCompleted& e) {
  const int s = static_cast<int>(e.web_error_status);
  if (e.is_success) return NavigationOutcome::answered;
  if (s == 14) return NavigationOutcome::ignored;
  if (s == 17 || s == 18) return NavigationOutcome::answered;
  if (e.http_status_code) return *e.http_status_code > 0 ? NavigationOutcome::answered : NavigationOutcome::failed;
  if ((s >= 1 && s <= 13) || s == 15 || s == 16) return NavigationOutcome::failed;
  return NavigationOutcome::answered;
}

void browser_on_navigation_completed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                     const platform::shell::NavigationCompleted& e) {
  if (e.stale) return;
  switch (browser_navigation_classify(e)) {
    case NavigationOutcome::ignored:
      return;
    case NavigationOutcome::failed:
      browser_tab_mark_load_failed(st, agent_id, tab_id, "navigationFailed");
      return;
    case NavigationOutcome::answered:
      break;
  }
  auto& b = st.get<BrowserState>();
  bool cleared = false;
  std::optional<std::string> now;
  std::optional<BrowserStatePayload> emit;
  Holder at = tab_visit(b, agent_id, tab_id, [&](BrowserTab& t, Holder h) {
    cleared = std::exchange(t.load_failed, false);
    // Loading ends here just for a tab marked failed, because its finished phase was ignored;
    // otherwise that phase clears the flag itself.
    if (cleared) {
      t.loading = false;
      if (h == Holder::shown) emit = shown_state_changed(t);
    }
    now = t.url;
  });
  if (at != Holder::none && now) browser_key_url_record(b, browser_tab_key(agent_id, tab_id), *now);
  if (cleared)
    kit::debug("browser.load_failed_cleared").kv("label", browser_webview_label(agent_id, tab_id)).kv("reason", "answered");
  if (emit) browser_emit_state(st, *emit);
}

void browser_tab_mark_load_failed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                  std::string_view signal) {
  kit::debug("browser.load_failed_signal").kv("label", browser_webview_label(agent_id, tab_id)).kv("signal", signal);
  auto& b = st.get<BrowserState>();
  std::optional<BrowserStatePayload> emit;
  // Looks in the shown and offscreen holders; for a tab in neither, the signal is logged and
  // waiters are woken, but no record changes.
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g && is_tab(**g, agent_id, tab_id)) {
      (*g)->load_failed = true;
      (*g)->loading = false;
      kit::debug("browser.load_failed").kv("agent", agent_id).kv("tab", tab_id).kv("failed", true);
      // The dock says so in place of the page.
      if (holder == &b.shown) emit = shown_state_changed(**g);
      break;
    }
  }
  browser_load_changed(b);
  if (emit) browser_emit_state(st, *emit);
}

void browser_on_process_failed(AppState& st, std::string_view agent_id, std::string_view tab_id,
                               const platform::shell::ProcessFailure& f) {
  if (f.kind != platform::shell::ProcessFailureKind::render_exited) return;
  std::optional<BrowserStatePayload> emit;
  tab_visit(st.get<BrowserState>(), agent_id, tab_id, [&](BrowserTab& t, Holder h) {
    // Stays set until a later navigation starts or an ordinary load start is applied. Loading is
    // cleared too, so the tab does not appear busy after its renderer has gone.
    t.crashed = true;
    t.loading = false;
    if (h == Holder::shown) emit = shown_state_changed(t);
  });
  if (emit) browser_emit_state(st, *emit);
}

void browser_tab_page_hooks(platform::shell::WebviewHooks& h, AppState& st, std::string agent_id, std::string tab_id,
                            bool logging) {
  namespace sh = platform::shell;
  // The hooks run after this function has returned, so they hold their own copies of the ids but a
  // bare pointer to the app state, which must outlive the webview's hooks. Members of h not
  // assigned here keep their values, so other hooks can be set before or after this call.
  AppState* s = &st;
  h.navigation = [s, agent_id, tab_id, logging](const std::string& url) {
    return browser_on_navigation(*s, agent_id, tab_id, url, logging);
  };
  h.page_load = [s, agent_id, tab_id](sh::PageLoadEvent phase, const std::string& url) {
    browser_on_page_load(*s, agent_id, tab_id, phase, url);
  };
  h.title = [s, agent_id, tab_id](const std::string& title) { browser_on_title_changed(*s, agent_id, tab_id, title); };
  h.navigation_starting = [s, agent_id, tab_id](const sh::NavigationStarting& e) {
    browser_on_navigation_starting(*s, agent_id, tab_id, e.cancel);
  };
  h.content_loading = [s, agent_id, tab_id](const sh::ContentLoading& e) {
    browser_on_content_loading(*s, agent_id, tab_id, e);
  };
  h.navigation_completed = [s, agent_id, tab_id](const sh::NavigationCompleted& e) {
    browser_on_navigation_completed(*s, agent_id, tab_id, e);
  };
  h.process_failed = [s, agent_id, tab_id](const sh::ProcessFailure& f) {
    browser_on_process_failed(*s, agent_id, tab_id, f);
  };
}

}  // namespace quorrin::agents::browser
