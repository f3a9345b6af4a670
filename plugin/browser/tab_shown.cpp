// The pane's tab opener (tab_open.h: browser_tab_open_shown).
#include "kit/log.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/popups.h"
#include "plugin/browser/tab_open.h"
#include "plugin/browser/shield.h"

namespace quorrin::agents::browser {

namespace sh = platform::shell;

namespace {

// The tab that leaves the pane: kept as the held tab when it is held (its
// agent works on in it), else detained or closed. The tab being opened
// (shown under another profile) is closed: its new webview takes its label.
void shown_displace(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  auto t = browser_shown_take(b);
  if (!t) return;
  // Copied before the branches below, since each one moves the record away and the log line at the
  // end still needs the id.
  const std::string agent = t->agent_id;
  // Its shield covered the pane it leaves.
  browser_shield_close(st, t->agent_id, t->tab_id);
  if (t->agent_id == agent_id && t->tab_id == tab_id) {
    browser_tab_detain_or_close(st, std::move(*t), true, false);
  } else if (t->held) {
    // A held tab keeps running off the pane, so its record gives up the pane's rectangle before it
    // moves to the offscreen slot.
    t->bounds.reset();
    browser_offscreen_install(st, std::move(*t));
  } else {
    browser_tab_detain_or_close(st, std::move(*t), false, true);
  }
  kit::info("browser.unload").kv("agent", agent).kv("reason", "replaced");
}

}  // namespace

// Rounds first, then raises a negative size to zero: a rounded width of -3 becomes 0, while the
// position is left as rounded.
Bounds browser_pane_bounds_round(const PaneRect& p) {
  Bounds r = browser_bounds_round(p);
  if (r.width < 0) r.width = 0;
  if (r.height < 0) r.height = 0;
  return r;
}

// Tries the cheapest source first: the tab already in the pane, then its detained webview, then
// its held offscreen one, and only then a new webview. A failure returns a short reason word; the
// details go to the log.
std::expected<void, std::string> browser_tab_open_shown(AppState& st, std::string_view agent_id,
                                                        std::string_view tab_id, const ParsedUrl& url,
                                                        std::string_view profile_id, const PaneRect& bounds, bool navigate,
                                                        Instant start) {
  auto& b = st.get<BrowserState>();
  // Held for the whole call, because the slots have their own short locks and a tab is in none of
  // them while it is being moved from one to another.
  std::lock_guard view(b.view_lock);
  const std::string host = browser_url_host_label(url);
  auto line = [&](std::string_view outcome, std::optional<std::string_view> reason = std::nullopt,
                  std::optional<std::string_view> err = std::nullopt) {
    auto l = kit::info("browser.open");
    l.kv("agent", agent_id).kv("tab", tab_id).kv("host", host).kv("outcome", outcome);
    if (reason) l.kv("reason", *reason);
    l.kv("took_ms", browser_took_ms(start));
    if (err) l.kv("err", *err);
  };
  // Checked before anything is displaced, so a refusal leaves the pane as it was.
  if (browser_profile_removing(b, profile_id)) {
    line("refused", "profileUnknown");
    return std::unexpected(std::string("profileUnknown"));
  }
  auto is_tab = [&](const BrowserTab& t) { return t.agent_id == agent_id && t.tab_id == tab_id; };

  // The tab is shown already, in this profile.
  std::optional<BrowserStatePayload> shown_payload;
  bool navigation_needed = false;
  {
    auto g = b.shown.lock();
    if (*g && is_tab(**g) && (*g)->profile_id == profile_id) {
      // With navigate set, a shown tab at /a asked for /b navigates if it is not held. A held tab
      // stays at /a, and only its bounds and state are sent again.
      navigation_needed = navigate && !(*g)->held && (*g)->url != url.text;
      shown_payload = browser_tab_state(**g);
    }
  }
  if (shown_payload) {
    bool navigated = false;
    if (navigation_needed) {
      browser_tab_clear_load_marks(b, agent_id, tab_id);
      if (auto w = browser_tab_webview(st, agent_id, tab_id)) {
        if (auto r = w->navigate(url.text); !r) kit::warn("browser.navigate_failed").kv("agent", agent_id).kv("err", r.error());
      }
      // A change of fragment only loads nothing, and no load event would
      // end a loading mark: the tab keeps its flags and shows the URL.
      const bool fragment_only = browser_url_fragment_only_change(shown_payload->url, url.text);
      // The lock was free during the navigation, so the slot is tested again. If it is empty, the
      // earlier snapshot is emitted and navigated stays false.
      auto g = b.shown.lock();
      if (*g) {
        if (fragment_only) {
          shown_payload = browser_tab_state(**g);
          shown_payload->url = url.text;
        } else {
          shown_payload = browser_tab_navigate(**g, url.text);
        }
        navigated = true;
      }
    }
    browser_tab_bounds_apply(st, agent_id, tab_id, bounds, false);
    std::string shown_host = host;
    // Logs the host of the page really shown, which can differ from the requested one when no
    // navigation took place. The requested host remains if the URL does not parse.
    if (auto u = url_parse(shown_payload->url)) shown_host = browser_url_host_label(*u);
    browser_emit_state(st, *shown_payload);
    kit::info("browser.open")
        .kv("agent", agent_id)
        .kv("tab", tab_id)
        .kv("host", shown_host)
        .kv("outcome", "reopened")
        .kv("navigated", navigated)
        .kv("took_ms", browser_took_ms(start));
    return {};
  }

  // A live webview of the tab kept aside: adopted when it can show what is
  // asked, else closed.
  auto reusable = [&](const BrowserTab& t) {
    // The profile must match in every case. A tab at /a asked for /b with navigate set is reusable
    // only when held; without navigate its current page is good enough.
    return t.profile_id == profile_id && (!navigate || t.held || t.url == url.text);
  };
  auto adopt = [&](BrowserTab t, bool detained) {
    // The pane has one slot, so its old tab must be moved out before the assignment below would
    // overwrite it. The loading flag and payload are read before the record is moved.
    shown_displace(st, agent_id, tab_id);
    const bool loading = t.loading;
    BrowserStatePayload p = browser_tab_state(t);
    *b.shown.lock() = std::move(t);
    browser_warm_cap_enforce(st);
    browser_tab_bounds_apply(st, agent_id, tab_id, bounds, false);
    browser_emit_state(st, p);
    if (detained) {
      kit::info("browser.detain_adopt")
          .kv("agent", agent_id)
          .kv("tab", tab_id)
          .kv("host", host)
          .kv("loading", loading)
          .kv("took_ms", browser_took_ms(start));
    } else {
      line("reopened");
    }
  };
  // Taking removes the record from the detained tabs, so both outcomes must pass it on: adopted
  // into the pane, or closed.
  if (auto d = browser_detained_take(b, agent_id, tab_id)) {
    if (reusable(*d)) {
      adopt(std::move(*d), true);
      return {};
    }
    browser_tab_detain_or_close(st, std::move(*d), true, false);
  }
  std::optional<BrowserTab> held;
  {
    auto g = b.offscreen.lock();
    // The exchange empties the slot; a plain move from the optional would leave it engaged with a
    // moved-from record. Another tab's record stays where it is.
    if (*g && is_tab(**g)) held = std::exchange(*g, std::nullopt);
  }
  if (held) {
    if (reusable(*held)) {
      adopt(std::move(*held), false);
      return {};
    }
    browser_tab_detain_or_close(st, std::move(*held), true, false);
  }

  // A new webview.
  shown_displace(st, agent_id, tab_id);
  // The pane is already empty here, so the failures below return with no tab shown. The callback
  // is tested for being set before it is called.
  if (!b.shell || !b.shell->webviews || !b.shell->main_window || !b.shell->main_window()) {
    line("failed", "noMainWindow");
    return std::unexpected(std::string("noMainWindow"));
  }
  bool dark = false;
  {
    auto g = b.dark_theme.lock();
    // A poisoned lock counts as not dark rather than failing the open.
    dark = !g.poisoned() && *g;
  }
  auto data_dir = browser_profile_data_dir(st, profile_id);
  if (!data_dir) {
    line("failed", "storeUnavailable", data_dir.error());
    return std::unexpected(std::string("storeUnavailable"));
  }
  BrowserTab t = browser_tab_record_new(agent_id, tab_id, profile_id, url);
  t.bounds = browser_bounds_round(bounds);
  {
    auto g = b.titles_by_label.lock();
    // A remembered title is used only if it was stored for this same URL, so another page's title
    // is not shown.
    if (auto it = g->find(browser_tab_key(agent_id, tab_id)); it != g->end() && it->second.first == url.text)
      t.title = it->second.second;
  }
  const Bounds at = browser_pane_bounds_round(bounds);
  // Needs at least one unit each way: 300 by 0 creates the webview hidden. The record keeps the
  // rounded bounds, the webview gets the ones clamped at zero.
  const bool visible = t.bounds->width >= 1 && t.bounds->height >= 1;
  sh::WebviewOptions o = browser_tab_webview_options(st, t, *data_dir, dark, true);
  o.bounds = at;
  o.visible = visible;
  // Built while the record still has its ids, as it is moved into the shown slot below. The hook
  // keeps a pointer to the app state, which must outlive the webview.
  o.hooks.new_window = [c = PopupContext{&st, t.agent_id, t.tab_id, t.profile_id}](sh::NewWindowRequest req) {
    return browser_popup_on_new_window(c, std::move(req));
  };
  BrowserStatePayload p = browser_tab_state(t);
  t.last_state = p;
  // The page reports from its first moment: the record is the shown tab
  // before the webview is made, and goes again if it cannot be.
  *b.shown.lock() = std::move(t);
  // The slot's lock ended with the statement above, so page events can reach the record while the
  // webview is being made.
  auto made = b.shell->webviews->create(std::move(o));
  if (!made) {
    {
      auto g = b.shown.lock();
      // Cleared only if the slot still has this tab, since the lock was free during creation.
      if (*g && is_tab(**g)) g->reset();
    }
    line("failed", "createFailed", made.error());
    return std::unexpected(std::string("createFailed"));
  }
  if (!visible) (void)(*made)->hide();
  const bool reopened = browser_tab_mark_opened(b, agent_id, tab_id);
  browser_warm_cap_enforce(st);
  browser_emit_state(st, p);
  // The mark's answer picks the word, so a tab with a new webview can still be logged as reopened.
  line(reopened ? "reopened" : "opened");
  return {};
}

}  // namespace quorrin::agents::browser
