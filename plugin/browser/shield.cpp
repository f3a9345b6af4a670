/*
 * Keeps a covering webview in step with a browser tab that an agent holds, and lets the user take
 * that tab back. Synchronisation reads the tab's stored state under the lock of `shown`, picks
 * dismiss, move or create, and acts once that lock is gone. The nonce stored on the tab ties the
 * parts together: it marks a shield as standing, and a takeover marker must carry it. It is stored
 * only after the webview exists and cleared before the webview is closed. Markers come back
 * through the new-window hook, which denies the window whatever it carried.
 */
#include "plugin/browser/shield.h"

#include <cmath>
#include <limits>

#include "kit/log.h"
#include "plugin/agents/ids.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/markers.h"
#include "plugin/browser/page/page_scripts.h"
#include "plugin/harness/descriptor.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::browser {

namespace sh = platform::shell;

namespace {

bool shield_is_tab(const std::optional<BrowserTab>& t, std::string_view agent_id, std::string_view tab_id) {
  return t && t->agent_id == agent_id && t->tab_id == tab_id;
}

// Null also when the shell or its webview host is gone, so a non-null answer tells the caller that
// both pointers were set.
std::shared_ptr<sh::Webview> shield_find(BrowserState& b, std::string_view key) {
  if (!b.shell || !b.shell->webviews) return nullptr;
  return b.shell->webviews->find(key);
}

int64_t shield_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // The largest int64 has no exact double, so this literal becomes 2^63. The test must be `>=`,
  // because casting 2^63 itself to int64_t is undefined.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Makes the webview without holding the lock of `shown`, so the tab may change meanwhile;
// everything decided from `at` is checked again afterwards. The nonce goes into the page's script
// first and onto the tab last.
void shield_create_inline(AppState& st, const std::string& agent_id, const std::string& tab_id, Bounds at) {
  auto& b = st.get<BrowserState>();
  const std::string nonce = agents::uuid_v4_simple();
  if (!b.shell || !b.shell->webviews || !b.shell->main_window || !b.shell->main_window()) {
    kit::info("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "failed");
    return;
  }
  sh::WebviewOptions o;
  o.label = browser_shield_key(agent_id, tab_id);
  o.url = std::string(kShieldInitialUrl);
  // The tab's own profile: the shield's page lives in the tab's browser.
  if (auto tab = b.shell->webviews->find(browser_webview_key(agent_id, tab_id))) {
    o.user_data_dir = tab->user_data_dir();
  } else {
    // Without a live tab webview the folder comes from the profile id of the shown tab. If the tab
    // is no longer shown the id stays empty, and if no folder results the option is left unset.
    std::string profile;
    if (auto g = b.shown.lock(); shield_is_tab(*g, agent_id, tab_id)) profile = (*g)->profile_id;
    if (auto dir = browser_profile_data_dir(st, profile); dir && *dir) o.user_data_dir = **dir;
  }
  o.init_script = browser_shield_script(nonce, browser_shield_working_text(st, agent_id));
  o.transparent = true;
  o.bounds = at;
  o.visible = true;
  // The shield's document is its only page.
  o.hooks.navigation = [](const std::string& url) { return url == kShieldInitialUrl; };
  // The hook runs long after this call returns, so it copies both ids and keeps a plain pointer to
  // the state, which must outlive the webview.
  AppState* s = &st;
  o.hooks.new_window = [s, agent_id, tab_id](sh::NewWindowRequest req) {
    req.features.opener_webview.release();
    req.features.opener_environment.release();
    return browser_shield_new_window_handler(*s, agent_id, tab_id, req.url);
  };
  if (auto made = b.shell->webviews->create(std::move(o)); !made) {
    kit::warn("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "create_failed").kv("err", made.error());
    kit::info("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "failed");
    return;
  }
  // A bounds update from the main thread while it was made found it pending
  // and did not wait: the shield follows the pane as it is now.
  bool keep = false;
  Bounds now;
  {
    auto g = b.shown.lock();
    auto& t = *g;
    // The same conditions that led to the creation, read again. If an update from {0, 0, 500, 400}
    // to {5, 5, 600, 450} arrived meanwhile, `now` takes the later rectangle and the new shield is
    // moved to it.
    if (shield_is_tab(t, agent_id, tab_id) && t->held && t->bounds && t->bounds->width > 0 && t->bounds->height > 0) {
      t->shield_nonce = nonce;
      keep = true;
      now = *t->bounds;
    }
  }
  if (keep) {
    auto w = shield_find(b, browser_shield_key(agent_id, tab_id));
    if (!w) {
      // Dismissed meanwhile: forget the nonce, so the next synchronisation
      // makes a new shield.
      auto g = b.shown.lock();
      if (shield_is_tab(*g, agent_id, tab_id) && (*g)->shield_nonce == nonce) (*g)->shield_nonce.reset();
      return;
    }
    if (now != at) (void)w->set_bounds(now);
    kit::info("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "shown");
    return;
  }
  // The pane moved on, or the hold ended, while the shield was made.
  browser_shield_close(st, agent_id, tab_id);
}

// Passes no bounds on: the thread synchronises afresh and reads whatever the pane has by then. A
// request that finds the label already in the set returns and leaves the work to the pending one.
void shield_create_deferred(AppState& st, const std::string& agent_id, const std::string& tab_id) {
  auto& b = st.get<BrowserState>();
  const std::string label = browser_shield_key(agent_id, tab_id);
  if (!b.shield_creations.lock()->insert(label).second) return;  // one is pending
  auto body = [s = &st, agent_id, tab_id, label] {
    auto& bs = s->get<BrowserState>();
    {
      std::lock_guard view(bs.view_lock);
      // `deferred` must be false here. With true, the call would come back to the function above,
      // find its own label still pending and make nothing.
      browser_shield_sync(*s, agent_id, tab_id, false);
    }
    bs.shield_creations.lock()->erase(label);
  };
  if (!browser_thread_start(st, "browser-shield-create", std::move(body))) {
    // Without this the label would stay pending and block every later deferred creation for the
    // tab.
    b.shield_creations.lock()->erase(label);
    kit::warn("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "deferred_failed").kv("reason", "threadSpawn");
  }
}

}  // namespace

Bounds browser_bounds_round(const PaneRect& r) {
  return Bounds{shield_round(r.x), shield_round(r.y), shield_round(r.width), shield_round(r.height)};
}

std::string browser_shield_key(std::string_view agent_id, std::string_view tab_id) {
  // The tab's key past its "browser-" prefix: the ids, escaped.
  return "browser-shield-" + browser_webview_key(agent_id, tab_id).substr(8);
}

std::string browser_shield_working_text(AppState& st, std::string_view agent_id) {
  auto kind = vuvudazid::HarnessKind::claude;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (const auto* a = vuvudazid::agent_find(cell.doc, agent_id)) kind = a->kind;
  }
  return std::string(harness::descriptor_for(kind).display_name()) + " is working in this tab";
}

void browser_shield_sync(AppState& st, std::string_view agent_id, std::string_view tab_id, bool deferred) {
  auto& b = st.get<BrowserState>();
  enum class Act { dismiss, move, create } act = Act::dismiss;
  Bounds at;
  {
    auto g = b.shown.lock();
    if (!shield_is_tab(*g, agent_id, tab_id)) return;
    const BrowserTab& t = **g;
    // A held tab at 640 by 480 without a nonce gets a shield, and with one has it moved. A width
    // of 0, missing bounds or no hold all leave the choice at dismiss.
    if (t.bounds && t.bounds->width > 0 && t.bounds->height > 0 && t.held) {
      act = t.shield_nonce ? Act::move : Act::create;
      at = *t.bounds;
    }
  }
  const std::string agent(agent_id), tab(tab_id);
  switch (act) {
    case Act::dismiss: browser_shield_drop(st, agent, tab); return;
    case Act::move:
      if (auto w = shield_find(b, browser_shield_key(agent, tab))) (void)w->set_bounds(at);
      return;
    case Act::create:
      if (deferred) shield_create_deferred(st, agent, tab);
      else shield_create_inline(st, agent, tab, at);
      return;
  }
}

void browser_shield_drop(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  // The two holders are locked one after the other, never together, and both are released before
  // the webview is closed.
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (shield_is_tab(*g, agent_id, tab_id)) (*g)->shield_nonce.reset();
  }
  browser_shield_close(st, agent_id, tab_id);
}

// Leaves the nonce alone, which suits a creation that was abandoned before storing one; use the
// drop when the tab may still carry it.
void browser_shield_close(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  const std::string key = browser_shield_key(agent_id, tab_id);
  if (!shield_find(b, key)) return;
  if (auto r = b.shell->webviews->close(key); !r) {
    kit::warn("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "close_failed").kv("err", r.error());
    return;
  }
  // A close that reports success may still leave the label resolving, so the outcome is looked up
  // rather than assumed.
  if (shield_find(b, key))
    kit::warn("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "close_pending").kv("detail", "label_still_resolves");
  else
    kit::info("browser.shield").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "hidden");
}

void browser_tab_bounds_apply(AppState& st, std::string_view agent_id, std::string_view tab_id,
                              const PaneRect& rect, bool deferred) {
  auto& b = st.get<BrowserState>();
  const Bounds at = browser_bounds_round(rect);
  bool same = false;
  {
    auto g = b.shown.lock();
    if (!shield_is_tab(*g, agent_id, tab_id)) return;
    // Compared before the new value is stored. A tab with no bounds yet compares unequal, so its
    // first rectangle is applied.
    same = (*g)->bounds == at;
    (*g)->bounds = at;
  }
  // Runs after the store, since it reads the stored bounds, and before the early return, since the
  // hold may have changed while the rectangle did not.
  browser_shield_sync(st, agent_id, tab_id, deferred);
  if (same) return;
  auto w = shield_find(b, browser_webview_key(agent_id, tab_id));
  if (!w) return;
  if (at.width < 1 || at.height < 1) {
    (void)w->hide();
  } else {
    // Sized first, then shown: its first frame is drawn at the pane's size,
    // never at the size it was parked at out of sight.
    (void)w->set_bounds(at);
    (void)w->show();
  }
  kit::debug("browser.bounds").kv("agent", agent_id).kv("width", at.width).kv("height", at.height);
}

platform::shell::NewWindowAnswer browser_shield_new_window_handler(AppState& st, std::string_view agent_id,
                                                                   std::string_view tab_id, std::string_view url) {
  auto parsed = url_parse(url);
  // An address that does not parse counts as no marker and is refused in the same way.
  BrowserMarker m = parsed ? browser_marker_parse(*parsed) : BrowserMarker(MarkerNone{});
  if (std::holds_alternative<MarkerNone>(m) || std::holds_alternative<MarkerMalformed>(m)) {
    kit::debug("browser.key_refused").kv("agent", agent_id).kv("tab", tab_id).kv("reason", "shieldMarker");
  } else if (const auto* k = std::get_if<KeyMarker>(&m)) {
    browser_shield_key_marker_handle(st, agent_id, tab_id, *k);
  } else if (const auto* n = std::get_if<NonceMarker>(&m); n && n->kind == NonceMarkerKind::takeover) {
    browser_takeover_marker_handle(st, agent_id, tab_id, n->nonce);
  }
  // Paint, trace, passkey and gesture markers mean nothing from a shield.
  return platform::shell::NewWindowAnswer::deny;
}

void browser_takeover_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                    std::string_view nonce) {
  auto& b = st.get<BrowserState>();
  // The shield's owner: the shown or offscreen copy of its tab while the
  // shield stands (a dropped shield has no nonce).
  std::optional<std::string> owner_nonce;
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (shield_is_tab(*g, agent_id, tab_id) && (*g)->shield_nonce) {
      owner_nonce = (*g)->shield_nonce;
      break;
    }
  }
  if (!owner_nonce) {
    kit::debug("browser.key_refused").kv("reason", "notLiveWebview");
    return;
  }
  // Reached only while a shield stands, so an earlier shield's nonce is refused here, while one
  // sent after the drop is refused above.
  if (*owner_nonce != nonce) {
    kit::debug("browser.key_refused").kv("reason", "badKeyNonce");
    return;
  }
  browser_tab_take_over(st, agent_id, tab_id);
}

// Checks no nonce itself; a caller acting on a page's marker must have checked it first. The page
// is told last, when the hold, the mark and the shield have been dealt with.
void browser_tab_take_over(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  browser_hold_release_record(st, agent_id, tab_id, std::nullopt);
  b.taken_over.lock()->insert(browser_tab_key(agent_id, tab_id));
  browser_shield_drop(st, agent_id, tab_id);
  kit::info("browser.hold").kv("agent", agent_id).kv("tab", tab_id).kv("outcome", "released").kv("reason", "takenOver");
  browser_emit_hold(st, agent_id, tab_id, false, std::nullopt);
}

}  // namespace quorrin::agents::browser
