// A window of the desktop shell as a state object: created hidden or shown,
// found by label, with title, frame, size, position, visibility and focus.
//
// On Linux the page is shown by a browser window the shell starts (or by
// none at all, headless); what such a window cannot be told (its monitor,
// exact placement, frame) is kept here, so the app's rules about it run
// and can be tested. Every operation may be called from any thread.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/new_window.h"
#include "platform/shell/types.h"

namespace quorrin::platform::shell {

// The monitors a window can be placed on.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() const = 0;
};

// A fixed list of monitors; the stand-in's default is one 1920x1080 screen.
class FixedScreen final : public Screen {
 public:
  explicit FixedScreen(std::vector<Monitor> monitors) : monitors_(std::move(monitors)) {}
  std::expected<std::vector<Monitor>, std::string> monitors() const override { return monitors_; }

 private:
  std::vector<Monitor> monitors_;
};

class Window {
 public:
  Window(WindowConfig config, const Screen& screen);

  const std::string& label() const { return label_; }
  const std::string& url() const { return url_; }

  std::expected<void, std::string> set_title(std::string title);
  std::string title() const;
  std::expected<void, std::string> set_decorations(bool on);
  bool decorated() const;
  std::expected<std::vector<Monitor>, std::string> available_monitors() const;
  // Physical pixels: the page's area, and with the native frame around it.
  std::expected<PhysicalSize, std::string> inner_size() const;
  std::expected<PhysicalSize, std::string> outer_size() const;
  std::expected<void, std::string> set_inner_size(PhysicalSize size);
  std::expected<PhysicalPosition, std::string> position() const;
  std::expected<void, std::string> set_position(PhysicalPosition p);
  std::expected<bool, std::string> is_visible() const;
  bool is_focused() const;
  bool is_minimized() const;
  bool is_maximized() const;
  std::expected<void, std::string> show();
  std::expected<void, std::string> hide();
  std::expected<void, std::string> focus();
  std::expected<void, std::string> unminimize();
  std::expected<void, std::string> minimize();
  std::expected<void, std::string> set_maximized(bool on);
  std::expected<void, std::string> toggle_maximize();
  std::expected<void, std::string> start_dragging();

  // How many times the window was shown (tests watch reveals with it).
  uint64_t show_count() const;

  // Called (outside the lock) after show(): the shell opens its browser
  // window for the page then.
  void on_show(std::function<void(Window&)> fn);

  // The handler of the page's requests for new windows; none: the shell
  // opens them.
  void set_new_window_handler(NewWindowHandler h);
  NewWindowHandler new_window_handler() const;

  // For tests: the next call of the named operation ("show", "focus",
  // "set_position", "outer_size", "inner_size", "monitors", "hide") fails.
  void fail_next(std::string op);
  // For tests: the outer size reported in place of the real one.
  void fake_outer_size(PhysicalSize s);

 private:
  bool take_failure(const char* op) const;

  const std::string label_;
  const std::string url_;
  const Screen& screen_;
  mutable std::mutex mu_;
  std::string title_;
  bool decorations_;
  bool visible_;
  bool focused_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  PhysicalSize inner_{};
  PhysicalPosition position_{};
  std::optional<PhysicalSize> fake_outer_;
  uint64_t shows_ = 0;
  mutable std::vector<std::string> failures_;
  std::function<void(Window&)> on_show_;
  NewWindowHandler new_window_;
};

}  // namespace quorrin::platform::shell
