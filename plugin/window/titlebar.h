// The custom title bar's maximise button made native: the page reports the
// button's rectangle (`titlebar_caption_rect`), the main window answers hit
// tests over it as the maximise button (below the top frame rows while not
// maximised), and an invisible overlay child window laid over it turns
// non-client mouse input into hover and pressed states for the page
// ("titlebar://maximize-hover", sent by the "titlebar-hover" thread) and
// maximises or restores the window on a release that follows a press.
//
// `titlebar_install` runs once on the main thread after the main window is
// built: the session-end guard's step first, then the title bar, then the
// page's browser recovery on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "plugin/kernel/dispatcher.h"
#include "plugin/window/handle.h"

namespace quorrin::agents {

inline constexpr uint32_t kTitlebarSubclassId = 0x690003;
inline constexpr std::string_view kOverlayClass = "QuorrinMaximizeOverlay";
inline constexpr std::string_view kMaximizeHover = "titlebar://maximize-hover";

struct CaptionRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const CaptionRect&) const = default;
};

// CSS pixels and the page's scale to device pixels; none when unusable.
std::optional<CaptionRect> caption_rect_from(double x, double y, double width, double height, double scale);
void titlebar_set_caption_rect(std::optional<CaptionRect> r);
std::optional<CaptionRect> titlebar_caption_rect_get();

// `session_end` is the guard's install step, `recovery` the body of the
// "webview-recovery-install" thread.
void titlebar_install(const AppHandle& h, const std::function<void()>& session_end,
                      std::function<void(AppHandle)> recovery);
// Main thread: shows, moves or hides the overlay.
void maximize_overlay_layout();

void titlebar_hover_start(const AppHandle& h);
void titlebar_hover_emit();

// `titlebar_caption_rect` {rect?, scale}.
void titlebar_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
