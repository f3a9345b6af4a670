/*
 * Keeps the tray icon in step with the agents and lets the main window hide behind it.
 * tray_install draws both badged images once, adds the tray and hands a TrayListener to the
 * notification code, whose calls then reach tray_status_apply on the notifier thread. That
 * function picks an image and builds the tooltip under the listener's mutex. Menu and icon events
 * come in through callbacks that hold the App by reference, so the App must outlive the tray.
 * window_close_to_tray looks the tray up by its id when the main window is asked to close.
 */
#include "app/tray.h"

#include <cstdio>

#include "kit/log.h"
#include "kit/window_mode.h"
#include "plugin/notifications/notify.h"
#include "plugin/window/show.h"

namespace quorrin::app {

namespace shell = platform::shell;

Image tray_badge_icon(const Image& base, TrayState state) {
  Image out = base;
  uint32_t w = base.width, h = base.height;
  // The pixel writes below index by w and h alone, so an image whose buffer is not exactly four
  // bytes per pixel goes back unchanged instead of being written out of bounds.
  if (w == 0 || h == 0 || base.rgba.size() != static_cast<size_t>(w) * h * 4) return out;
  // The badge is a disc three eighths of the width across, touching the right and bottom edges. A
  // 32 by 32 icon gets d = 12 and r = 6, with the centre at (26, 26). Small icons get a diameter
  // of 3 so that the disc does not vanish.
  uint32_t d = 3 * w / 8;
  if (d < 4) d = 3;
  float r = static_cast<float>(d) / 2.0f;
  float cx = static_cast<float>(w) - r, cy = static_cast<float>(h) - r;
  // Blue for each state but attention, which turns it amber; the alpha byte stays opaque in both
  // cases.
  uint8_t colour[4] = {0x25, 0x63, 0xEB, 0xFF};
  if (state == TrayState::attention) {
    colour[0] = 0xF5;
    colour[1] = 0x9E;
    colour[2] = 0x0B;
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Distances are taken from the middle of the pixel, hence the 0.5, which keeps the disc
      // symmetrical about its centre.
      float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
      if (dx * dx + dy * dy <= r * r) {
        size_t at = (static_cast<size_t>(y) * w + x) * 4;
        for (int i = 0; i < 4; ++i) out.rgba[at + i] = colour[i];
      }
    }
  }
  return out;
}

std::string tray_status_summary(const TrayStatus& s, std::string_view product_name) {
  std::string joined;
  if (s.running > 0) joined = std::to_string(s.running) + " running";
  if (s.waiting > 0) {
    if (!joined.empty()) joined += ", ";
    joined += std::to_string(s.waiting) + " waiting";
  }
  // Two running and one waiting give "2 running, 1 waiting"; a zero count is left out, and "idle"
  // stands in when both are zero.
  if (joined.empty()) joined = "idle";
  return std::string(product_name) + " \u2014 " + joined;
}

void tray_status_apply(TrayListener& l, const TrayStatus& s) {
  // One lock over both calls, so that the icon and the tooltip belong to the same status.
  std::lock_guard lk(l.mu);
  const Image& img = s.state == TrayState::busy ? l.busy : s.state == TrayState::attention ? l.attention : l.base;
  // A failed icon is only logged, and the tooltip is still set, so the counts can be right under
  // an old image.
  if (auto r = l.tray->set_icon(img); !r) kit::warn("tray.icon_failed").kv("err", r.error());
  if (auto r = l.tray->set_tooltip(tray_status_summary(s, l.product_name)); !r)
    kit::warn("tray.tooltip_failed").kv("err", r.error());
}

void tray_listener_install(std::unique_ptr<TrayListener> l) {
  // A lambda that captured the unique_ptr could not be copied. The shared pointer makes it
  // copyable and keeps the listener alive as long as a copy of the lambda exists.
  std::shared_ptr<TrayListener> held = std::move(l);
  // The listener runs on the notifier thread.
  agents::notify_tray_listener_set([held](const agents::NotifyTray& t) {
    // The cast relies on the notifier numbering its states as TrayState does: 0 idle, 1 busy, 2
    // attention. Any other number shows the plain icon.
    tray_status_apply(*held, TrayStatus{t.running, t.waiting, static_cast<TrayState>(t.state)});
  });
}

void tray_install(shell::App& app) {
  const auto& icon = app.config().default_window_icon;
  if (!icon) {
    kit::warn("tray.installed").kv("ok", 0).kv("err", "asset not found: default window icon");
    return;
  }
  const std::string product = app.config().product_name;
  shell::TrayConfig c;
  c.id = std::string(kTrayId);
  c.image = *icon;
  c.tooltip = tray_status_summary({}, product);
  c.menu = {{"tray-show", "Show " + product}, {"tray-quit", "Quit " + product}};
  c.menu_on_left_click = false;
  c.on_menu = [&app](const std::string& id) { tray_menu_event(app, id); };
  c.on_icon = [&app](const shell::TrayIconEvent& e) { tray_icon_event(app, e); };
  auto tray = app.add_tray(std::move(c));
  if (!tray) {
    kit::warn("tray.installed").kv("ok", 0).kv("err", tray.error());
    return;
  }
  auto l = std::make_unique<TrayListener>();
  l->base = *icon;
  l->busy = tray_badge_icon(*icon, TrayState::busy);
  l->attention = tray_badge_icon(*icon, TrayState::attention);
  l->tray = *tray;
  l->product_name = product;
  tray_listener_install(std::move(l));
  kit::info("tray.installed").kv("ok", 1);
}

void tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == "tray-show") {
    agents::window_show_main(app, "trayMenu");
  } else if (item_id == "tray-quit") {
    kit::info("tray.quit");
    app.exit(0);
  }
}

void tray_icon_event(shell::App& app, const shell::TrayIconEvent& e) {
  // Only the release of the left button counts, so a press and its release bring the window
  // forward once.
  if (e.kind == shell::TrayIconEvent::Kind::click && e.button == shell::MouseButton::left &&
      e.state == shell::ButtonState::up)
    agents::window_show_main(app, "trayIcon");
}

void window_close_to_tray(shell::App& app, ShellState* settings, shell::Window& w, shell::WindowEvent& e) {
  if (e.kind != shell::WindowEventKind::close_requested || w.label() != "main") return;
  if (settings) {
    // Hiding is the default: it holds when there are no settings and when they are marked
    // poisoned. Only a setting that was read as false lets the close go ahead here.
    bool close_to_tray = true;
    {
      // The lock covers just the read and is gone before the tray and window calls below.
      std::lock_guard lk(settings->mu);
      if (!settings->poisoned) close_to_tray = settings->doc.windows.close_to_tray;
    }
    if (!close_to_tray) return;
  }
  shell::Tray* tray = app.tray(kTrayId);
  if (!tray) {
    kit::warn("window.hidden_to_tray").kv("skipped", "noTray");
    return;
  }
  // A tray this desktop does not show could not bring the window back: the
  // close goes ahead and the app quits, and the terminal that started it
  // says why and what stays.
  if (!tray->shown()) {
    kit::warn("window.hidden_to_tray").kv("skipped", "trayNotShown");
    std::printf("%s", std::string(kCloseQuitsText).c_str());
    std::fflush(stdout);
    return;
  }
  // Set before the hide is tried, so a window that fails to hide stays open instead of closing.
  e.prevent_close = true;
  if (auto r = w.hide(); !r) {
    kit::warn("window.hidden_to_tray").text(" hide_failed").kv("err", r.error());
    return;
  }
  kit::info("window.hidden_to_tray");
}

}  // namespace quorrin::app
