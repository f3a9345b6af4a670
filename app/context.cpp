/*
 * Builds the configuration the shell starts with, and reads and compares version texts.
 * app_context_create gathers the constants, icon, assets and the result of permission_sets into
 * one AppConfig returned by value; the updater settings are a separate JSON value it does not
 * include. On the version side, semver_parse checks the text and fills a SemVer, and the two
 * comparisons work on those parts without checking them again. semver_order builds on
 * semver_compare and looks at the build part only when that returns 0.
 */
#include "app/context.h"
#include "app/shell_command_table.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>

#include "base/build/build_info.h"
#include "plugin/plugin.h"

namespace quorrin::app {

namespace bj = boost::json;
using platform::shell::Grant;

std::string_view build_commit() { return build_info::commit(); }

std::string_view build_version() {
  // The version's build part is the commit's first seven digits. Never
  // destroyed: threads still running at exit may read it.
  static const std::string& v = *new std::string(std::string(kVersionBase) + "+" +
                                                 std::string(build_info::commit().substr(0, 7)));
  return v;
}

namespace {

// The shell's own module commands the main window is granted beside those
// of the shell's command table (the page's window controls, clipboard, open
// picker and opener): the core defaults (read-only window and webview
// queries, app, event, path, image, resources, menu and tray), the rest of
// the title bar's window controls, the clipboard's picture and the message
// box.
constexpr std::string_view kCoreGranted[] = {
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|is_fullscreen", "plugin:window|is_minimized",
    "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
    "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|title", "plugin:window|current_monitor",
    "plugin:window|primary_monitor", "plugin:window|available_monitors", "plugin:window|monitor_from_point",
    "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|is_always_on_top",
    "plugin:window|activity_name", "plugin:window|scene_identifier", "plugin:window|internal_toggle_maximize",
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    "plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:app|bundle_type",
    "plugin:app|shell_version", "plugin:app|supports_multiple_windows", "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba", "plugin:image|size",
    "plugin:resources|close",
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get", "plugin:menu|popup", "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu", "plugin:menu|text", "plugin:menu|set_text",
    "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator", "plugin:menu|is_checked",
    "plugin:menu|set_checked", "plugin:menu|set_icon",
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template", "plugin:tray|set_show_menu_on_left_click",
    "plugin:window|show", "plugin:window|set_focus", "plugin:window|start_dragging",
    "plugin:webview|set_webview_focus",
    "plugin:clipboard-manager|read_image",
    "plugin:dialog|message",
};

}  // namespace

// Collects the grants in a map by command key, then moves the map into the Acl with the URL
// patterns. Each push_back appends, so a key found in several tables ends up with several grants
// instead of the last one replacing the others.
platform::shell::Acl permission_sets() {
  std::map<std::string, std::vector<Grant>, std::less<>> granted;
  Grant main{true, {std::string(kMainLabel)}, {}};
  // Every declared agents command, and only those.
  for (const auto& c : agents::command_table()) granted[platform::shell::plugin_key("agents", c.name)].push_back(main);
  // Commands whose name is not a plugin key are passed over and get no entry from this loop.
  for (const auto& c : shell_command_table())
    if (platform::shell::is_plugin_key(c.name)) granted[std::string(c.name)].push_back(main);
  for (auto k : kCoreGranted) granted[std::string(k)].push_back(main);
  // Two dialog permissions both allow the message box.
  granted["plugin:dialog|message"].push_back(main);
  return platform::shell::Acl(std::move(granted), {"mailto:*", "tel:*", "http://*", "https://*"});
}

bj::value updater_settings() {
  bj::object o;
  // The release feed and its key are settings of the build
  // (QUORRIN_UPDATE_ENDPOINTS, space separated, QUORRIN_UPDATE_PUBKEY); a
  // build given none has no endpoints and its updater is disabled.
  bj::array endpoints;
  std::string_view list = QUORRIN_UPDATE_ENDPOINTS;
  // Splits at single spaces and drops empty pieces, so doubled, leading or trailing spaces add no
  // endpoint. With "a  b": sp is 1 and "a" is added; the rest " b" has sp 0 and adds nothing; then
  // "b" has no space, so substr takes all of it and the loop ends.
  while (!list.empty()) {
    auto sp = list.find(' ');
    if (sp != 0) endpoints.emplace_back(list.substr(0, sp));
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  o["endpoints"] = std::move(endpoints);
  o["pubkey"] = QUORRIN_UPDATE_PUBKEY;
  o["requireSignedVersion"] = true;
  o["windows"] = bj::object{{"installMode", "quiet"}};
  return o;
}

platform::shell::AppConfig app_context_create() {
  platform::shell::AppConfig c;
  c.product_name = std::string(kProductName);
  c.identifier = std::string(kIdentifier);
  c.csp = std::string(kCsp);
  c.windows.push_back(platform::shell::WindowConfig{std::string(kMainLabel), "index.html", "Quorrin", 1830, 1116, true,
                                                    false, true});
  c.default_window_icon = default_window_icon();
  // The config holds a plain pointer. It stays valid after this function returns because
  // embedded_assets gives a reference to a function-local static.
  c.assets = &embedded_assets();
  c.acl = permission_sets();
  // A terminal's keys from the page's event socket go to the agents'
  // terminal writer.
  c.page_input_cmd = platform::shell::plugin_key("agents", "write_to_pty");
  return c;
}

namespace {

// Dot-separated identifiers of [0-9A-Za-z-], none empty; `numeric_strict`:
// an all-digit one has no leading zero.
bool identifiers_valid(std::string_view s, bool numeric_strict) {
  if (s.empty()) return false;
  for (;;) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    // Catches leading, doubled and trailing dots. For "a." the first round removes "a." and leaves
    // s empty, so the next round finds an empty identifier here.
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') digits = false;
    }
    // The length test lets a lone "0" through. "01" is refused, while "01a" passes because it is
    // not all digits.
    if (numeric_strict && digits && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Consumes t from the front, part by part; each step relies on the previous one having removed
// exactly what it read. Any failure gives nullopt, never a partly filled SemVer.
std::optional<SemVer> semver_parse(std::string_view t) {
  SemVer v;
  // Reads one number off the front of t. A value too large for uint64_t makes from_chars report an
  // error, so it is refused rather than wrapped.
  auto num = [&](uint64_t& out) {
    if (t.empty() || t.front() < '0' || t.front() > '9') return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (r.ec != std::errc() || r.ptr == t.data()) return false;
    // More than one digit read after a leading '0' means a padded number: "0" is accepted, "01" is
    // not.
    if (t.front() == '0' && r.ptr - t.data() > 1) return false;
    t.remove_prefix(static_cast<size_t>(r.ptr - t.data()));
    return true;
  };
  if (!num(v.major) || !t.starts_with('.')) return std::nullopt;
  t.remove_prefix(1);
  if (!num(v.minor) || !t.starts_with('.')) return std::nullopt;
  t.remove_prefix(1);
  if (!num(v.patch)) return std::nullopt;
  if (t.starts_with('-')) {
    auto plus = t.find('+');
    // The pre-release ends at the first '+', and the length is plus - 1 because the leading '-' is
    // skipped. For "-rc.1+5", plus is 5 and the four characters "rc.1" are taken, leaving "+5" for
    // the build step.
    v.pre = std::string(t.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1));
    if (!identifiers_valid(v.pre, true)) return std::nullopt;
    t.remove_prefix(plus == std::string_view::npos ? t.size() : plus);
  }
  if (t.starts_with('+')) {
    v.build = std::string(t.substr(1));
    if (!identifiers_valid(v.build, false)) return std::nullopt;
    t = {};
  }
  if (!t.empty()) return std::nullopt;
  return v;
}

// Can tell apart versions that semver_compare calls equal: 1.0.0 sorts before 1.0.0+1, and 1.0.0+1
// before 1.0.0+01.
int semver_order(const SemVer& a, const SemVer& b) {
  if (int c = semver_compare(a, b)) return c;
  if (a.build.empty() || b.build.empty()) return a.build.empty() == b.build.empty() ? 0 : a.build.empty() ? -1 : 1;
  std::string_view x = a.build, y = b.build;
  for (;;) {
    auto xi = x.find('.'), yi = y.find('.');
    auto xs = x.substr(0, xi), ys = y.substr(0, yi);
    bool xn = all_digits(xs), yn = all_digits(ys);
    int c = 0;
    if (xn && yn) {
      // Strips leading zeros but keeps at least one digit: "007" becomes "7", and for "000"
      // find_first_not_of gives npos, so min picks the last "0". Comparing digit runs as text
      // avoids any limit on their length.
      auto xt = xs.substr(std::min(xs.find_first_not_of('0'), xs.size() - 1));
      auto yt = ys.substr(std::min(ys.find_first_not_of('0'), ys.size() - 1));
      // By value (the longer digit run is larger), then fewer leading zeros first.
      if (xt.size() != yt.size()) c = xt.size() < yt.size() ? -1 : 1;
      else if (int d = xt.compare(yt)) c = d < 0 ? -1 : 1;
      else if (xs.size() != ys.size()) c = xs.size() < ys.size() ? -1 : 1;
    } else if (xn != yn) {
      // An all-digit identifier sorts before one with letters or hyphens.
      c = xn ? -1 : 1;
    } else if (int d = xs.compare(ys)) {
      c = d < 0 ? -1 : 1;
    }
    if (c) return c;
    // All identifiers so far were equal. If both lists end here the builds tie; otherwise the one
    // that ran out first is lower, so "5" comes before "5.1".
    if (xi == std::string_view::npos || yi == std::string_view::npos)
      return xi == yi ? 0 : xi == std::string_view::npos ? -1 : 1;
    x.remove_prefix(xi + 1);
    y.remove_prefix(yi + 1);
  }
}

int semver_compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // The reverse of the build rule in semver_order: a version without a pre-release is the higher
  // one, so 1.0.0-rc.1 sorts before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  std::string_view x = a.pre, y = b.pre;
  for (;;) {
    auto xi = x.find('.'), yi = y.find('.');
    auto xs = x.substr(0, xi), ys = y.substr(0, yi);
    uint64_t xn = 0, yn = 0;
    // An identifier counts as a number only if from_chars reads it to its end; "12a" stops at 'a'
    // and is treated as text.
    bool xnum = std::from_chars(xs.data(), xs.data() + xs.size(), xn).ptr == xs.data() + xs.size() && !xs.empty();
    bool ynum = std::from_chars(ys.data(), ys.data() + ys.size(), yn).ptr == ys.data() + ys.size() && !ys.empty();
    // Two numbers compare by value, so rc.2 sorts before rc.10, which a text comparison would
    // reverse. A number sorts before text, and two texts compare character by character.
    int c = xnum && ynum ? cmp(xn, yn) : xnum ? -1 : ynum ? 1 : xs.compare(ys) < 0 ? -1 : xs.compare(ys) > 0 ? 1 : 0;
    if (c) return c;
    // With equal identifiers so far, the shorter list is lower: "alpha" sorts before "alpha.1".
    if (xi == std::string_view::npos || yi == std::string_view::npos)
      return xi == yi ? 0 : xi == std::string_view::npos ? -1 : 1;
    x.remove_prefix(xi + 1);
    y.remove_prefix(yi + 1);
  }
}

}  // namespace quorrin::app
