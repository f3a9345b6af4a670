// The main window's preparation, placement on the wanted monitor and reveal.
#include "app/lib.h"

#include <pthread.h>

#include <cmath>
#include <thread>

#include "app/app_internal.h"
#include "app/context.h"
#include "base/text/ascii.h"
#include "base/text/lower.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/window_mode.h"
#include "platform/shell/window_state.h"
#include "plugin/restart_gate/session_end.h"
#include "plugin/window/hooks.h"
#include "plugin/window/recovery.h"
#include "plugin/window/show.h"
#include "plugin/window/titlebar.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

// ---- window ---------------------------------------------------------------------

std::optional<size_t> monitor_choose(std::string_view want, const std::vector<shell::Monitor>& monitors) {
  // Terms outrank monitor order: the first comma-separated term that is part of any monitor's name
  // wins, ignoring case. With monitors "Right-1" and "Left-2", "left,right" gives index 1, because
  // "left" is tried against both before "right" is tried at all.
  size_t at = 0;
  while (at <= want.size()) {
    size_t comma = want.find(',', at);
    std::string piece = text::utf8_lower(text::trim_ascii(want.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    // An empty term would be found in every name, so a stray comma as in "left,," must be skipped
    // or it would pick the first named monitor.
    if (!piece.empty()) {
      for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].name && text::utf8_lower(*monitors[i].name).find(piece) != std::string::npos) return i;
      }
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // No term matched, so the pick falls to pixel density and size. From here nullopt can come only
  // from an empty list; a wish that matches nothing still yields a monitor.
  if (monitors.empty()) return std::nullopt;
  if (monitors.size() == 1) return 0;
  // Scales are compared as whole thousandths, so 1.25 and 1.2500001 tie and the area decides. The
  // negated test also turns NaN into 0, and the upper bound is checked before the cast, which
  // would be undefined for a value out of range.
  auto per_mille = [](double s) -> uint64_t {
    double v = std::round(s * 1000.0);
    if (!(v > 0)) return 0;
    if (v > 4294967295.0) return 4294967295u;
    return static_cast<uint64_t>(v);
  };
  size_t best = 0;
  for (size_t i = 1; i < monitors.size(); ++i) {
    auto a = per_mille(monitors[i].scale), b = per_mille(monitors[best].scale);
    uint64_t area_i = static_cast<uint64_t>(monitors[i].width) * monitors[i].height;
    uint64_t area_b = static_cast<uint64_t>(monitors[best].width) * monitors[best].height;
    // The highest scale wins, then the smaller area, and a full tie keeps the earlier index. With
    // 3840x2160 at 2.0, 2560x1600 at 2.0 and 1920x1080 at 1.0, the result is index 1.
    if (a > b || (a == b && area_i < area_b)) best = i;
  }
  return best;
}

shell::PhysicalPosition monitor_center(const shell::Monitor& m, shell::PhysicalSize w) {
  auto half = [](uint32_t mon, uint32_t win) {
    // A window wider than the monitor gives a negative difference: 1920 - 2560 becomes -640, half
    // is -320, and the offset is held at 0. Its left or top edge then stays on the monitor, and
    // the overhang falls to the right or the bottom.
    int32_t d = static_cast<int32_t>(mon - win);  // two's-complement difference
    int32_t h = d / 2;
    return h < 0 ? 0 : h;
  };
  // The offsets are relative to the monitor, so its origin is added: a 1000 wide window on a 2560
  // wide monitor at x=1920 lands at 1920 + 780 = 2700.
  return {m.x + half(m.width, w.width), m.y + half(m.height, w.height)};
}

std::string window_title(const platform::Environment& env) {
  std::string title(kProductName);
  if (auto label = kit::kit_env_var(env, "WINDOW_LABEL"); label && !label->empty()) title += " \u2014 " + *label;
  return title;
}

// Returns a word for the path taken, which the fail-safe puts in its log line. In normal mode a
// failed show is logged and focus is still tried, so "shownFocused" tells which branch ran.
std::string_view window_reveal(shell::Window& w, kit::WindowMode mode) {
  if (mode == kit::WindowMode::normal) {
    if (auto r = w.show(); !r) kit::warn("window.show").text(" failed").kv("err", r.error());
    if (auto r = w.focus(); !r) kit::warn("window.focus").text(" failed").kv("err", r.error());
    return "shownFocused";
  }
  // The other modes never take the user's focus: a window already up stays
  // as it is, any other one goes behind, concealed first in hidden mode.
  if (auto v = w.is_visible(); v && *v) return "alreadyVisible";
  // Also reached when the visibility query itself failed: an unknown state is handled like a
  // window that is not up.
  if (mode == kit::WindowMode::hidden) {
    agents::window_conceal(w, true);
    agents::window_order_back(w);
    return "concealed";
  }
  agents::window_order_back(w);
  return "behind";
}

namespace {

// Joins the items into bracketed text for the log. With quote set, quotes and backslashes inside
// an item are escaped; without it items go in as they are, which suits numbers already turned into
// text, as in [1000, 2000].
std::string json_list_text(const std::vector<std::string>& items, bool quote) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    if (quote) {
      s += '"';
      for (char c : items[i]) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      s += '"';
    } else {
      s += items[i];
    }
  }
  return s + "]";
}

// Acts only on a window that is known to be not visible. A failed query ends it here, unlike in
// window_reveal, where a failed query goes on to the reveal.
void window_reveal_failsafe(shell::App& app) {
  shell::Window* w = app.window("main");
  if (!w) return;
  auto vis = w->is_visible();
  if (!vis || *vis) return;
  kit::kit_window_mode_ensure();
  auto outcome = window_reveal(*w, kit::kit_window_mode());
  app_raw_line(log::Level::warn, std::string("frontend did not reveal window in time; revealed via fail-safe mode=") +
                                 std::string(kit::window_mode_name(kit::kit_window_mode())) + " outcome=" +
                                 std::string(outcome));
}

}  // namespace

void main_window_prepare(Runtime& rt) {
  shell::Window* w = rt.app.window("main");
  // Without a main window nothing below is set up either: no fail-safe thread, no navigation guard
  // and no hooks.
  if (!w) return;
  (void)w->set_title(window_title(*rt.env));
  // The saved state is restored before the monitor placement below, so that a wanted monitor has
  // the last word on the position. A failed restore is logged and the preparation goes on.
  if (auto r = shell::window_state_restore(rt.window_state_file, *w); !r)
    app_raw_line(log::Level::warn, "restore_state failed: " + r.error());
  if (auto r = w->set_decorations(false); !r) kit::warn("titlebar.decorations").kv("error", r.error());
  // Unset, empty and all-blank values end up the same: no monitor is looked for and the restored
  // position stands.
  std::string want(text::trim_ascii(kit::kit_env_var(*rt.env, "WINDOW_MONITOR").value_or("")));
  if (!want.empty()) {
    auto monitors = w->available_monitors();
    if (!monitors) {
      kit::warn("window.monitor").text(" enumerate_failed").kv("err", monitors.error());
    } else {
      std::vector<std::string> names, sizes, scales;
      for (const auto& m : *monitors) {
        if (m.name) names.push_back(*m.name);
        sizes.push_back(std::to_string(m.width) + "x" + std::to_string(m.height));
        // Same rounding and limits as in monitor_choose, so the logged numbers are the ones the
        // choice compares; a scale of 1.25 is logged as 1250.
        double v = std::round(m.scale * 1000.0);
        scales.push_back(std::to_string(v > 0 ? (v > 4294967295.0 ? 4294967295ull : static_cast<unsigned long long>(v)) : 0ull));
      }
      kit::info("window.monitor")
          .kv("want", want)
          .kv("available", json_list_text(names, true))
          .kv("sizes", json_list_text(sizes, true))
          .kv("scales", json_list_text(scales, false));
      auto chosen = monitor_choose(want, *monitors);
      if (!chosen) {
        kit::warn("window.monitor").text(" no_match").kv("want", want).kv("available", json_list_text(names, true));
      } else if (auto outer = w->outer_size(); !outer) {
        kit::warn("window.monitor").text(" outer_size_failed");
      } else {
        shell::PhysicalSize size = *outer;
        auto inner = w->inner_size();
        // Sizes from 2^31 up would break the signed arithmetic in monitor_center: 4294967290 on a
        // 1920 wide monitor counts as -6 and gives an offset of 963. The inner size takes over if
        // it could be read; otherwise the outer size is kept.
        if (inner && (outer->width >= 2147483648u || outer->height >= 2147483648u)) {
          kit::warn("window.monitor")
              .text(" outer_size_implausible")
              .kv("w", outer->width)
              .kv("h", outer->height)
              .text(" using_inner")
              .kv("w", inner->width)
              .kv("h", inner->height);
          size = *inner;
        }
        auto pos = monitor_center((*monitors)[*chosen], size);
        if (auto r = w->set_position(pos); r)
          kit::info("window.monitor").text(" placed").kv("want", want).kv("x", pos.x).kv("y", pos.y).kv("w", size.width).kv("h", size.height);
        else
          kit::warn("window.monitor").text(" set_position_failed").kv("err", r.error());
      }
    }
  }
  // The thread is detached and nobody joins it. It holds its own copy of stop but only a reference
  // to the app, so the app has to outlive the wait.
  std::thread([&app = rt.app, stop = rt.stop, d = rt.timings.reveal_failsafe] {
    // Linux allows 15 characters plus the terminator for a thread name, and this one uses all 15;
    // a longer one would be rejected and not set.
    pthread_setname_np(pthread_self(), "reveal-failsafe");
    stop->after(d, [&] { window_reveal_failsafe(app); });
  }).detach();
  // The main window's hooks, on the main thread once it is placed: the
  // session-end guard, the title bar, the page's browser recovery.
  // The main window's page stays on the app's own origin.
  rt.app.set_navigation_guard([&app = rt.app](std::string_view label, std::string_view url) {
    // The origin is asked for at each navigation, not stored when the guard is registered.
    return agents::plugin_navigation_guard(label, url, app.origin());
  });
  // The task holds a reference to rt, so rt must still exist when the main thread gets to it. The
  // handle is built inside the task, and the session-end lambda takes its own copy of it.
  rt.app.post([&rt] {
    agents::AppHandle h{&rt.app, rt.agents.state()};
    agents::titlebar_install(h, [h] { agents::session_end_install(h); }, agents::webview_recovery_install);
  });
}

}  // namespace quorrin::app
