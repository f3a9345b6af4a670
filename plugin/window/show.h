// The main window brought before the user: shown, concealed (visible to
// the system yet transparent, inert and off the taskbar) and ordered to the
// back without activation, in the way the process's window mode asks.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/window_mode.h"
#include "platform/shell/app.h"

namespace quorrin::agents {

// The extended style bits a concealed window carries, and the app-window bit
// concealing clears.
namespace ex_style {
inline constexpr uint64_t no_activate = 0x08000000;
inline constexpr uint64_t layered = 0x00080000;
inline constexpr uint64_t tool_window = 0x00000080;
inline constexpr uint64_t transparent = 0x00000020;
inline constexpr uint64_t app_window = 0x00040000;
inline constexpr uint64_t conceal = no_activate | layered | tool_window | transparent;
}  // namespace ex_style

// `from`: "toast", "secondInstance", "trayMenu", "trayIcon".
// In the process's window mode; the second form in the one it is given.
void window_show_main(platform::shell::App& app, std::string_view from);
void window_show_main(platform::shell::App& app, std::string_view from, kit::WindowMode mode);
void window_show_focus(platform::shell::Window& w);
void window_conceal(platform::shell::Window& w, bool conceal);
void window_order_back(platform::shell::Window& w);

}  // namespace quorrin::agents
