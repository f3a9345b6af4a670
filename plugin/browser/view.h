// The shown tab as a person sees and uses it in the dock. This machine has
// no child window for the page: the tab's webview sends its frames while it
// is shown (`WebviewHooks::screencast_frame`), each goes to the page as the
// event "browser:frame" ({agentId, tabId, ack, data: the JPEG in base64}),
// which draws it into the dock's page area and answers `browser_frame_ack`
// once it is drawn (ack 0: a new drawing, the frames start over), so a dock
// that draws slowly is sent fewer frames, never a queue of them (the
// browser sends a few ahead at most). What a
// person does there comes back through `browser_input` (mouse, wheel, keys,
// text and the IME's composition, in order), `browser_copy` (the page's
// selection, for the app's clipboard) and `browser_take_over` (the "Take
// over" the dock draws over a held tab) and `browser_page_menu` (the page's
// right-click menu at a point, as the tab's menu hook left it: no
// developer-tools entries); `browser_device_scale` gives the tabs the
// window's device pixels per CSS pixel.
//
// Threads: the frame hook runs on the tab's browser event thread; the input,
// the copy and the cursor run on the blocking pool (the page sends its next
// inputs once the last answered, so they stay in order), the rest on the
// main thread; they take only the shown slot's lock, never across a call to
// the webview.
#pragma once

#include <string>

#include "platform/shell/webview.h"
#include "plugin/browser/browser_state.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents::browser {

// Puts the tab's frame hook in `hooks`.
void browser_tab_frame_hook(platform::shell::WebviewHooks& hooks, AppState& st, std::string agent_id,
                            std::string tab_id);
// Puts a frame hook in `hooks` that emits each frame as `event`: `head` (an
// open JSON object with the view's ids) followed by its ack and data.
void browser_frame_hook_emit(platform::shell::WebviewHooks& hooks, AppState& st, std::string event,
                             std::string head);

// One input of `browser_input` as the webview takes it; the refusal word
// ("badInput") for one it does not know.
struct ViewInput {
  enum class Kind : uint8_t { mouse, key, text, compose } kind = Kind::mouse;
  platform::shell::MouseInput mouse;
  platform::shell::KeyInput key;
  std::string text;
  int32_t selection_start = 0, selection_end = 0;
};
std::expected<ViewInput, std::string> browser_view_input_parse(const boost::json::value& v);

}  // namespace quorrin::agents::browser

namespace quorrin::agents {

void browser_view_commands_install(Dispatcher& d);
// browser_popups, browser_popup_ack / _bounds / _input / _copy / _cursor /
// _menu / _close (installed by the above).
void browser_popup_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
