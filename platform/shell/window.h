// A window of the desktop shell as a state object: created hidden or shown,
// found by label, with title, frame, size, position, visibility and focus.
//
// On Linux the page is shown by a browser window the shell starts (or by
// none at all, headless); what such a window cannot be told (its monitor,
// exact placement, frame) is kept here, so the app's rules about it run
// and can be tested. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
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

// The native messages a window's procedures are handed, by their Windows
// numbers, and the answers and flags those procedures read and give.
namespace wm {
inline constexpr uint32_t size = 0x0005;
inline constexpr uint32_t query_end_session = 0x0011;
inline constexpr uint32_t end_session = 0x0016;
inline constexpr uint32_t nc_destroy = 0x0082;
inline constexpr uint32_t nc_hit_test = 0x0084;
inline constexpr uint32_t nc_mouse_move = 0x00A0;
inline constexpr uint32_t nc_lbutton_down = 0x00A1;
inline constexpr uint32_t nc_lbutton_up = 0x00A2;
inline constexpr uint32_t nc_lbutton_dblclk = 0x00A3;
inline constexpr uint32_t nc_rbutton_down = 0x00A4;
inline constexpr uint32_t nc_rbutton_up = 0x00A5;
inline constexpr uint32_t sys_command = 0x0112;
inline constexpr uint32_t nc_mouse_leave = 0x02A2;
inline constexpr uint64_t sc_maximize = 0xF030;
inline constexpr uint64_t sc_restore = 0xF120;
inline constexpr intptr_t ht_client = 1;
inline constexpr intptr_t ht_max_button = 9;
inline constexpr int64_t endsession_closeapp = 0x1;
inline constexpr int64_t endsession_critical = 0x40000000;
inline constexpr int64_t endsession_logoff = static_cast<int64_t>(0x80000000u);
}  // namespace wm

class Window;
// A window procedure chained onto a window (a subclass): it gets the
// message and the next procedure of the chain, which it may call.
using DefProc = std::function<intptr_t()>;
using SubclassProc = std::function<intptr_t(Window&, uint32_t msg, uint64_t wparam, int64_t lparam, const DefProc& next)>;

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

  // The native side of the window. Procedures run on the main thread, the
  // last attached first; at the end of the chain the window's default
  // procedure answers (a hit test is the client area, a maximise or restore
  // command changes the window and sends it a size message).
  // False when a procedure of that id is attached already.
  bool subclass_attach(uint32_t id, SubclassProc proc);
  void subclass_remove(uint32_t id);
  intptr_t send_message(uint32_t msg, uint64_t wparam, int64_t lparam);
  // Messages posted to the window run after the current one, on the loop the
  // window was given (see set_poster); without one they run at once.
  void post_message(uint32_t msg, uint64_t wparam, int64_t lparam);
  void set_poster(std::function<void(std::function<void()>)> post);
  // Any task for the window's main thread, in order with its messages.
  void post_task(std::function<void()> task);
  // The rows of the resizing frame at the top of the client area.
  int32_t frame_rows() const;
  // Screen to client coordinates (the client area starts at position()).
  PhysicalPosition screen_to_client(PhysicalPosition p) const;
  // Destroys the native window: every procedure hears nc_destroy.
  void destroy_native();

  // The taskbar button, the extended style bits, the z-order and the
  // attention request, as the app's window code leaves them.
  std::expected<void, std::string> set_skip_taskbar(bool on);
  bool skip_taskbar() const;
  uint64_t ex_style() const;
  void set_ex_style(uint64_t bits);
  // Shown at the bottom of the z-order, without activation.
  void order_back();
  bool at_bottom() const;
  std::expected<void, std::string> request_user_attention();
  uint64_t attention_requests() const;
  // The reason the window gives for holding a session end back; none when
  // it gives none.
  bool set_shutdown_block_reason(std::optional<std::string> reason);
  std::optional<std::string> shutdown_block_reason() const;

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
  std::vector<std::pair<uint32_t, SubclassProc>> procs_;
  std::function<void(std::function<void()>)> poster_;
  bool skip_taskbar_ = false;
  bool at_bottom_ = false;
  uint64_t ex_style_ = 0;
  uint64_t attention_ = 0;
  std::optional<std::string> block_reason_;
};

}  // namespace quorrin::platform::shell
