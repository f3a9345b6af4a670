/*
 * Answers a tab page's request for a new window: it hands the URL to a marker handler, offers it
 * as a tab, refuses it, or opens a popup webview. The registry keeps two views under one mutex:
 * entries in registration order with each popup's profile, and open records by label with opener,
 * title and size. A popup is recorded before its webview is made, and the webview's hooks then
 * keep the record current by label and drop it on closing. Hooks take the registry lock
 * themselves, so webviews are opened and closed, and events sent, with that lock released.
 */
#include "plugin/browser/popups.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "base/json/write.h"
#include "kit/log.h"
#include "kit/window_mode.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/markers.h"
#include "plugin/browser/view.h"
#include "plugin/engine_link/texts.h"
#include "plugin/kernel/events.h"

namespace quorrin::agents::browser {

namespace sh = platform::shell;
namespace bj = boost::json;

namespace {

// The process's popups: the registry in registration order, and each open
// popup window's opener, title and size. A panic elsewhere poisons no
// std::mutex, so the list is always usable.
struct PopupRegistry {
  // Guards both containers below. It is not recursive, so no function here may call another one
  // that locks while it holds it.
  std::mutex mu;
  std::vector<PopupEntry> entries;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, PopupWindow, std::less<>> open;
};

// Built on first use, which the language makes thread-safe, and handed out by reference; callers
// lock mu themselves.
PopupRegistry& popup_registry() {
  static PopupRegistry r;
  return r;
}

// Process-wide: a popup's label is unique among every webview of the process.
std::atomic<uint64_t> g_popup_counter{1};

void popup_line(std::string_view agent_id, std::string_view host, std::string_view outcome,
                std::optional<std::string_view> reason = std::nullopt) {
  auto l = kit::info("browser.popup");
  l.kv("agent", agent_id).kv("host", host).kv("outcome", outcome);
  if (reason) l.kv("reason", *reason);
}

// False also for a URL that did not parse, so callers can dereference the optional once this is
// true.
bool is_web(const std::optional<ParsedUrl>& u) { return u && (u->scheme == "http" || u->scheme == "https"); }

// "browser:popup_window": the page draws an open popup over the dock of its
// agent, and takes it away once closed.
void popup_window_emit(AppState* st, const PopupWindow& w, bool open) {
  if (!st || !st->events) return;
  bj::object o = browser_popup_window_json(w);
  o["open"] = open;
  if (auto e = emit_event(*st->events, "browser:popup_window", o); !e)
    kit::warn("browser.emit_failed").kv("agent", w.agent_id).kv("err", e.error());
}

// The popup's frames, as a tab's but by its label.
void popup_frame_hook(sh::WebviewHooks& hooks, AppState* st, const std::string& label) {
  // Builds the start of a JSON object and leaves it unclosed: for popup-3 it is {"label":"popup-3"
  // and the frame hook adds the rest. The sink writes into head, so its scope ends before head is
  // moved away.
  std::string head = "{\"label\":";
  {
    json::StringSink sink{head};
    json::write_string(sink, label);
  }
  browser_frame_hook_emit(hooks, *st, "browser:popup_frame", std::move(head));
}

// The dock's page area in logical pixels: the shown tab's bounds while it
// has an area, else the size a tab is laid out at off screen.
std::pair<int64_t, int64_t> popup_room(BrowserState& b) {
  // A poisoned lock, no shown tab and an empty area all fall through to the off-screen size.
  // Requiring both sides above zero keeps the upper limits in popup_bounds at 1 or more, as
  // std::clamp needs its low limit not above its high one.
  auto g = b.shown.lock();
  if (!g.poisoned() && *g && (*g)->bounds && (*g)->bounds->width > 0 && (*g)->bounds->height > 0)
    return {(*g)->bounds->width, (*g)->bounds->height};
  return {sh::kOffscreenWidth, sh::kOffscreenHeight};
}

// What a page asks is no more than the dock can draw: the size is clamped
// to the page area, the place kept inside it.
Bounds popup_bounds(BrowserState& b, const sh::NewWindowFeatures& f) {
  const auto [room_w, room_h] = popup_room(b);
  const int64_t w = std::clamp<int64_t>(f.size->width, 1, room_w);
  const int64_t h = std::clamp<int64_t>(f.size->height, 1, room_h);
  const int64_t x = f.position ? std::clamp<int64_t>(f.position->x, 0, room_w - w) : 0;
  const int64_t y = f.position ? std::clamp<int64_t>(f.position->y, 0, room_h - h) : 0;
  return Bounds{x, y, w, h};
}

sh::WebviewOptions popup_options(const PopupContext& c, const std::string& label, const Bounds& at) {
  sh::WebviewOptions o;
  o.label = label;
  o.bounds = at;
  o.visible = true;
  // Scale and colour scheme are read once, as the popup opens; a poisoned theme lock counts as
  // light.
  o.device_scale = c.st->get<BrowserState>().device_scale.load();
  {
    auto g = c.st->get<BrowserState>().dark_theme.lock();
    o.color_scheme = !g.poisoned() && *g ? sh::ColorScheme::dark : sh::ColorScheme::light;
  }
  AppState* st = c.st;
  // The hooks outlive the context passed in, so they capture the label by value and the state
  // pointer, which must outlive the webview. The record is updated and copied under the lock, then
  // sent after it is released; a title arriving once the record is gone sends nothing.
  o.hooks.title = [st, label](const std::string& title) {
    std::optional<PopupWindow> w;
    {
      auto& r = popup_registry();
      std::lock_guard lk(r.mu);
      if (auto it = r.open.find(label); it != r.open.end()) {
        it->second.title = title;
        w = it->second;
      }
    }
    if (w) popup_window_emit(st, *w, true);
  };
  // A URL that does not parse is refused like one whose scheme is not allowed.
  o.hooks.navigation = [](const std::string& url) {
    auto u = url_parse(url);
    return u && browser_url_scheme_allowed(*u);
  };
  o.hooks.new_window = engine_link::browser_popup_refuse_nested;
  o.hooks.context_menu = [label](std::vector<sh::ContextMenuItem>& items) {
    if (size_t n = sh::context_menu_strip_devtools(items)) kit::debug("browser.context_menu").kv("label", label).kv("removed", n);
  };
  popup_frame_hook(o.hooks, st, label);
  o.hooks.closed = [st, label] {
    // Copied first, because the next call erases the record; the closing event still carries the
    // last title and size. If the record is already gone, no event is sent.
    std::optional<PopupWindow> w = browser_popup_window(label);
    browser_popup_on_window_closed(label);
    if (w) popup_window_emit(st, *w, false);
  };
  return o;
}

}  // namespace

sh::NewWindowAnswer browser_popup_on_new_window(const PopupContext& c, sh::NewWindowRequest req) {
  req.features.opener_webview.release();
  req.features.opener_environment.release();
  AppState& st = *c.st;
  const auto parsed = url_parse(req.url);
  // Markers first: the tab's own handler acts on them and opens nothing.
  if (parsed && !std::holds_alternative<MarkerNone>(browser_marker_parse(*parsed))) {
    return browser_tab_new_window_handler(st, c.agent_id, c.tab_id, req.url);
  }
  // Used for logging only; about:blank, having no host, is logged as unknown.
  const std::string host = parsed && parsed->host && !parsed->host->empty() ? *parsed->host : "unknown";
  if (!req.features.size) {
    if (!is_web(parsed)) {
      popup_line(c.agent_id, host, "refused");
      return sh::NewWindowAnswer::deny;
    }
    // The page itself gets deny even for an accepted URL: the window it asked for is not made, and
    // the URL travels in the event instead.
    if (st.events) {
      if (auto e = emit_browser_popup(*st.events, c.agent_id, parsed->text); !e) {
        kit::warn("browser.emit_failed").kv("agent", c.agent_id).kv("err", e.error());
      }
    }
    popup_line(c.agent_id, host, "tab");
    return sh::NewWindowAnswer::deny;
  }
  // The raw string is compared, so about:blank with a fragment added is refused.
  if (!is_web(parsed) && req.url != "about:blank") {
    popup_line(c.agent_id, host, "refused");
    return sh::NewWindowAnswer::deny;
  }
  // The counter gives popup-1, then popup-2. The number is taken before the checks below, so a
  // refused request can leave a gap.
  const std::string label = "popup-" + std::to_string(g_popup_counter.fetch_add(1));
  auto& b = st.get<BrowserState>();
  // Takes and releases the shown-tab lock before the registry lock is acquired, so the two are not
  // held together.
  const Bounds at = popup_bounds(b, req.features);
  auto& r = popup_registry();
  {
    std::lock_guard lk(r.mu);
    if (browser_profile_removing(b, c.profile_id)) {
      popup_line(c.agent_id, host, "refused", "profileDeleting");
      return sh::NewWindowAnswer::deny;
    }
    // A page that opens window after window gets a few, not a browser's
    // worth of them.
    size_t of_tab = 0;
    // Counts by agent and tab together, so tabs of different agents don't share a limit. With four
    // records the fifth request is refused.
    for (const auto& [l, w] : r.open) of_tab += w.agent_id == c.agent_id && w.tab_id == c.tab_id ? 1 : 0;
    if (of_tab >= kPopupsPerTab) {
      popup_line(c.agent_id, host, "refused", "tooMany");
      return sh::NewWindowAnswer::deny;
    }
    // Both records exist before the webview does, so a title or closed hook that runs during
    // opening finds them.
    r.entries.push_back(PopupEntry{label, c.profile_id});
    r.open[label] = PopupWindow{label, c.agent_id, c.tab_id, "", at.width, at.height};
  }
  kit::kit_window_mode_ensure();
  const auto mode = kit::kit_window_mode();
  // This error stands when there is no shell or webview host, and then takes the same path as a
  // failed open.
  sh::WebviewResult<std::shared_ptr<sh::Webview>> made = std::unexpected(std::string("noMainWindow"));
  if (b.shell && b.shell->webviews) made = b.shell->webviews->open_window(req.window, popup_options(c, label, at));
  if (!made) {
    browser_popup_registry_take(label);
    kit::warn("browser.popup")
        .kv("agent", c.agent_id)
        .kv("host", host)
        .kv("outcome", "window_failed")
        .kv("err", made.error());
    return sh::NewWindowAnswer::deny;
  }
  kit::info("browser.popup")
      .kv("agent", c.agent_id)
      .kv("host", host)
      .kv("outcome", "window")
      .kv("label", label)
      .kv("window_mode", kit::window_mode_name(mode));
  // Looked up again because the hooks may have changed or removed the record meanwhile; if it is
  // gone, no opening event follows.
  if (auto w = browser_popup_window(label)) popup_window_emit(c.st, *w, true);
  return sh::NewWindowAnswer::allow;
}

// The two removals lock separately, since the first call takes the mutex itself. An unknown label
// removes nothing, so a repeated call is harmless apart from a second log line.
void browser_popup_on_window_closed(std::string_view label) {
  browser_popup_registry_take(label);
  {
    auto& r = popup_registry();
    std::lock_guard lk(r.mu);
    if (auto it = r.open.find(label); it != r.open.end()) r.open.erase(it);
  }
  kit::info("browser.popup_closed").kv("label", label);
}

void browser_popup_registry_take(std::string_view label) {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  std::erase_if(r.entries, [&](const PopupEntry& e) { return e.label == label; });
}

// Takes only the entries. The open records stay, so the closed hook can still read the window for
// its final event. A second call for the same profile returns nothing new.
std::vector<std::string> browser_popup_registry_drain_profile(std::string_view profile_id) {
  auto& r = popup_registry();
  std::vector<std::string> out;
  std::lock_guard lk(r.mu);
  // The predicate also collects labels, which works because erase_if tests each element once, from
  // front to back.
  std::erase_if(r.entries, [&](const PopupEntry& e) {
    if (e.profile_id != profile_id) return false;
    out.push_back(e.label);
    return true;
  });
  return out;
}

// A webview that fails to close is logged and the rest are still tried.
void browser_popup_close_labels(AppState& st, const std::vector<std::string>& labels) {
  auto& b = st.get<BrowserState>();
  if (!b.shell || !b.shell->webviews) return;
  for (const auto& label : labels) {
    auto w = b.shell->webviews->find(label);
    if (!w) continue;
    if (auto r = w->close(); r) {
      kit::info("browser.popup_close").kv("label", label).kv("reason", "profileRemoved");
    } else {
      kit::warn("browser.popup_close").kv("label", label).kv("reason", "profileRemoved").kv("err", r.error());
    }
  }
}

void browser_popups_close_of(AppState& st, std::string_view agent_id, std::optional<std::string_view> tab_id,
                             std::string_view reason) {
  // Labels are copied out so the lock can go before closing starts. Entries give the order, open
  // records the owner.
  std::vector<std::string> labels;
  {
    auto& r = popup_registry();
    std::lock_guard lk(r.mu);
    for (const auto& e : r.entries)
      if (auto it = r.open.find(e.label);
          it != r.open.end() && it->second.agent_id == agent_id && (!tab_id || it->second.tab_id == *tab_id))
        labels.push_back(e.label);
  }
  auto& b = st.get<BrowserState>();
  if (labels.empty() || !b.shell || !b.shell->webviews) return;
  // Outside the registry's lock: a popup's closing takes it.
  for (const auto& label : labels) {
    auto w = b.shell->webviews->find(label);
    if (!w) {
      // There is no webview to close, so the records are dropped directly.
      browser_popup_on_window_closed(label);
      continue;
    }
    if (auto res = w->close(); res)
      kit::info("browser.popup_close").kv("label", label).kv("reason", reason);
    else
      kit::warn("browser.popup_close").kv("label", label).kv("reason", reason).kv("err", res.error());
  }
}

std::vector<PopupEntry> browser_popup_registry_entries() {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  return r.entries;
}

// Returns a copy, so the caller can use it without the lock while hooks change or erase the
// record.
std::optional<PopupWindow> browser_popup_window(std::string_view label) {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  auto it = r.open.find(label);
  if (it == r.open.end()) return std::nullopt;
  return it->second;
}

std::vector<PopupWindow> browser_popup_windows_of(std::string_view agent_id) {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  std::vector<PopupWindow> out;
  // In the order they opened: the last is the one on top.
  for (const auto& e : r.entries)
    if (auto it = r.open.find(e.label); it != r.open.end() && it->second.agent_id == agent_id) out.push_back(it->second);
  return out;
}

// Stores the size as given and sends no event; the next event built from the record carries it. An
// unknown label is ignored.
void browser_popup_resized(std::string_view label, int64_t width, int64_t height) {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  if (auto it = r.open.find(label); it != r.open.end()) {
    it->second.width = width;
    it->second.height = height;
  }
}

std::shared_ptr<sh::Webview> browser_popup_webview(AppState& st, std::string_view label) {
  // Checked first so that the label of some other webview is not handed out as a popup.
  if (!browser_popup_window(label)) return nullptr;
  auto& b = st.get<BrowserState>();
  if (!b.shell || !b.shell->webviews) return nullptr;
  auto w = b.shell->webviews->find(label);
  return w && !w->closed() ? w : nullptr;
}

bj::object browser_popup_window_json(const PopupWindow& w) {
  return bj::object{{"label", w.label}, {"agentId", w.agent_id}, {"tabId", w.tab_id}, {"title", w.title},
                    {"width", w.width}, {"height", w.height}};
}

}  // namespace quorrin::agents::browser
