// The tray icon: image, tooltip, a menu of items, click events. The Linux
// stand-in keeps the icon in memory (no notification area is drawn), so it
// says it is not shown; tests click it, choose its items and stand in for a
// desktop that shows it through the hooks below. Image and tooltip may be
// changed from any thread.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/types.h"

namespace quorrin::platform::shell {

struct MenuItem {
  std::string id;
  std::string text;
};

enum class MouseButton : uint8_t { left, right, middle };
enum class ButtonState : uint8_t { up, down };

struct TrayIconEvent {
  enum class Kind : uint8_t { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayConfig {
  std::string id;
  Image image;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  explicit Tray(TrayConfig c) : c_(std::move(c)) {}

  const std::string& id() const { return c_.id; }
  std::expected<void, std::string> set_icon(Image image);
  std::expected<void, std::string> set_tooltip(std::string text);
  Image icon() const;
  std::string tooltip() const;
  std::vector<MenuItem> menu() const { return c_.menu; }
  // How many times the menu was opened.
  uint64_t menu_opened() const;
  // Whether the user can see the icon (and so reach its menu).
  bool shown() const;

  // A desktop whose notification area shows the icon, for tests.
  void set_shown(bool shown);

  // Hooks the shell's event delivery calls (on the main thread).
  void deliver_icon_event(const TrayIconEvent& e);
  void deliver_menu_choice(const std::string& item_id);

 private:
  TrayConfig c_;
  mutable std::mutex mu_;
  uint64_t menu_opened_ = 0;
  bool shown_ = false;
};

}  // namespace quorrin::platform::shell
