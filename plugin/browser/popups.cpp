#include "plugin/browser/popups.h"

#include <atomic>
#include <map>
#include <mutex>

#include "kit/log.h"
#include "kit/window_mode.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/markers.h"
#include "plugin/engine_link/texts.h"
#include "plugin/kernel/events.h"

namespace quorrin::agents::browser {

namespace sh = platform::shell;

namespace {

// The process's popups: the registry in registration order, and each open
// popup window's title. A panic elsewhere poisons no std::mutex, so the
// list is always usable.
struct PopupRegistry {
  std::mutex mu;
  std::vector<PopupEntry> entries;
  std::map<std::string, std::string, std::less<>> titles;  // open popup windows
};

PopupRegistry& popup_registry() {
  static PopupRegistry r;
  return r;
}

std::atomic<uint64_t> g_popup_counter{1};

void popup_line(std::string_view agent_id, std::string_view host, std::string_view outcome,
                std::optional<std::string_view> reason = std::nullopt) {
  auto l = kit::info("browser.popup");
  l.kv("agent", agent_id).kv("host", host).kv("outcome", outcome);
  if (reason) l.kv("reason", *reason);
}

bool is_web(const std::optional<ParsedUrl>& u) { return u && (u->scheme == "http" || u->scheme == "https"); }

sh::WebviewOptions popup_options(const PopupContext& c, const std::string& label, const sh::NewWindowFeatures& f) {
  sh::WebviewOptions o;
  o.label = label;
  o.bounds = Bounds{f.position ? f.position->x : 0, f.position ? f.position->y : 0, f.size->width, f.size->height};
  o.visible = true;
  {
    auto g = c.st->get<BrowserState>().dark_theme.lock();
    o.color_scheme = !g.poisoned() && *g ? sh::ColorScheme::dark : sh::ColorScheme::light;
  }
  o.hooks.title = [label](const std::string& title) {
    auto& r = popup_registry();
    std::lock_guard lk(r.mu);
    if (auto it = r.titles.find(label); it != r.titles.end()) it->second = title;
  };
  o.hooks.navigation = [](const std::string& url) {
    auto u = url_parse(url);
    return u && browser_url_scheme_allowed(*u);
  };
  o.hooks.new_window = engine_link::browser_popup_refuse_nested;
  o.hooks.context_menu = [label](std::vector<sh::ContextMenuItem>& items) {
    if (size_t n = sh::context_menu_strip_devtools(items)) kit::debug("browser.context_menu").kv("label", label).kv("removed", n);
  };
  o.hooks.closed = [label] { browser_popup_on_window_closed(label); };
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
  const std::string host = parsed && parsed->host && !parsed->host->empty() ? *parsed->host : "unknown";
  if (!req.features.size) {
    if (!is_web(parsed)) {
      popup_line(c.agent_id, host, "refused");
      return sh::NewWindowAnswer::deny;
    }
    if (st.events) {
      if (auto e = emit_browser_popup(*st.events, c.agent_id, parsed->text); !e) {
        kit::warn("browser.emit_failed").kv("agent", c.agent_id).kv("err", e.error());
      }
    }
    popup_line(c.agent_id, host, "tab");
    return sh::NewWindowAnswer::deny;
  }
  if (!is_web(parsed) && req.url != "about:blank") {
    popup_line(c.agent_id, host, "refused");
    return sh::NewWindowAnswer::deny;
  }
  const std::string label = "popup-" + std::to_string(g_popup_counter.fetch_add(1));
  auto& b = st.get<BrowserState>();
  auto& r = popup_registry();
  {
    std::lock_guard lk(r.mu);
    if (browser_profile_removing(b, c.profile_id)) {
      popup_line(c.agent_id, host, "refused", "profileDeleting");
      return sh::NewWindowAnswer::deny;
    }
    r.entries.push_back(PopupEntry{label, c.profile_id});
    r.titles[label];
  }
  kit::kit_window_mode_ensure();
  const auto mode = kit::kit_window_mode();
  sh::WebviewResult<std::shared_ptr<sh::Webview>> made = std::unexpected(std::string("noMainWindow"));
  if (b.shell && b.shell->webviews) made = b.shell->webviews->open_window(req.window, popup_options(c, label, req.features));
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
  return sh::NewWindowAnswer::allow;
}

void browser_popup_on_window_closed(std::string_view label) {
  browser_popup_registry_take(label);
  {
    auto& r = popup_registry();
    std::lock_guard lk(r.mu);
    if (auto it = r.titles.find(label); it != r.titles.end()) r.titles.erase(it);
  }
  kit::info("browser.popup_closed").kv("label", label);
}

void browser_popup_registry_take(std::string_view label) {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  std::erase_if(r.entries, [&](const PopupEntry& e) { return e.label == label; });
}

std::vector<std::string> browser_popup_registry_drain_profile(std::string_view profile_id) {
  auto& r = popup_registry();
  std::vector<std::string> out;
  std::lock_guard lk(r.mu);
  std::erase_if(r.entries, [&](const PopupEntry& e) {
    if (e.profile_id != profile_id) return false;
    out.push_back(e.label);
    return true;
  });
  return out;
}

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

std::vector<PopupEntry> browser_popup_registry_entries() {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  return r.entries;
}

std::optional<std::string> browser_popup_window_title(std::string_view label) {
  auto& r = popup_registry();
  std::lock_guard lk(r.mu);
  auto it = r.titles.find(label);
  if (it == r.titles.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorrin::agents::browser
