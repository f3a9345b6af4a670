/*
 * Keeps a tray icon's state in memory and turns delivered events into callbacks. One mutex guards
 * what can change after construction: image, tooltip, shown flag and menu count. An icon event
 * first updates the count, then reaches the handler.
 */
#include "platform/shell/tray.h"

namespace quorrin::platform::shell {

std::expected<void, std::string> Tray::set_icon(Image image) {
  std::lock_guard lk(mu_);
  c_.image = std::move(image);
  return {};
}

std::expected<void, std::string> Tray::set_tooltip(std::string text) {
  std::lock_guard lk(mu_);
  c_.tooltip = std::move(text);
  return {};
}

Image Tray::icon() const {
  std::lock_guard lk(mu_);
  return c_.image;
}

std::string Tray::tooltip() const {
  std::lock_guard lk(mu_);
  return c_.tooltip;
}

uint64_t Tray::menu_opened() const {
  std::lock_guard lk(mu_);
  return menu_opened_;
}

bool Tray::shown() const {
  std::lock_guard lk(mu_);
  return shown_;
}

void Tray::set_shown(bool shown) {
  std::lock_guard lk(mu_);
  shown_ = shown;
}

void Tray::deliver_icon_event(const TrayIconEvent& e) {
  bool opens_menu = e.kind == TrayIconEvent::Kind::click && e.state == ButtonState::up &&
                    (e.button == MouseButton::right || (e.button == MouseButton::left && c_.menu_on_left_click));
  if (opens_menu) {
    std::lock_guard lk(mu_);
    ++menu_opened_;
  }
  // Runs with mu_ released: the mutex is not recursive, so a handler that calls set_icon or
  // tooltip would deadlock under it.
  if (c_.on_icon) c_.on_icon(e);
}

void Tray::deliver_menu_choice(const std::string& item_id) {
  if (c_.on_menu) c_.on_menu(item_id);
}

}  // namespace quorrin::platform::shell
