// The tray icon "main": the app's icon, badged while agents work or need
// the user, a tooltip with the counts, the Show and Quit items, a left
// click that brings the main window forward; and the close-to-tray
// handler of the main window.
#pragma once

#include <cstdint>
#include <memory>

#include <mutex>
#include <string>
#include <string_view>

#include "app/shell_state.h"
#include "platform/shell/app.h"

namespace quorrin::app {

using platform::shell::Image;

enum class TrayState : uint8_t { idle, busy, attention };

struct TrayStatus {
  uint64_t running = 0;
  uint64_t waiting = 0;
  TrayState state = TrayState::idle;
};

inline constexpr std::string_view kTrayId = "main";

Image tray_badge_icon(const Image& base, TrayState state);
std::string tray_status_summary(const TrayStatus& s, std::string_view product_name);

struct TrayListener {
  Image base, busy, attention;
  std::mutex mu;
  platform::shell::Tray* tray = nullptr;
  std::string product_name;
};

void tray_status_apply(TrayListener& l, const TrayStatus& s);

// The tray listener into the notification context (the agents plugin's
// notifications); without one it is dropped with its warning.
void tray_listener_install(std::unique_ptr<TrayListener> l);

void tray_install(platform::shell::App& app);
void tray_menu_event(platform::shell::App& app, const std::string& item_id);
void tray_icon_event(platform::shell::App& app, const platform::shell::TrayIconEvent& e);

// What the terminal is told when closing the main window quits the app
// because no tray icon is shown.
inline constexpr std::string_view kCloseQuitsText =
    "quorrin: the window was closed and this desktop shows no tray icon to bring it back, so the app quits; "
    "its engine and agents keep running.\n";

// The app's window-event handler. `settings` may be null (not registered).
void window_close_to_tray(platform::shell::App& app, ShellState* settings, platform::shell::Window& w,
                          platform::shell::WindowEvent& e);

}  // namespace quorrin::app
