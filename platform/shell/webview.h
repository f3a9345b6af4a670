// Child webviews of the main window: the built-in browser's tabs.
//
// A webview is found by its label and carries one page: its URL, title,
// history and load state, an initialisation script run in every frame
// before the page's own scripts, a colour scheme, a default background, and
// bounds in logical pixels at a device scale. The shell reports what the page does through
// hooks (navigation request with veto, page load, title, the load signals,
// new-window requests, downloads, the page's processes ending) and carries
// out operations on it (navigate, reload, history, capture, trusted key
// and mouse input, script evaluation, a virtual authenticator).
//
// Linux: one headless Chromium per user-data folder (profile store), started
// with the first webview of that folder and ended when its last webview
// closes or the host is destroyed; each webview is one page target, driven
// over the DevTools pipe (fds 3 and 4), so no debugging port is open. The
// page cannot be a child window of the app's here: while a webview is
// visible with an area and has a frame hook, its page's frames (the
// browser's screencast, JPEG at the bounds times the device scale) go to
// that hook, a few at a time (the browser's limit; more once one is
// acknowledged), so the app draws them where the page belongs; bounds and visibility give the
// page its viewport. Its context menu is the one context_menu() answers.
//
// Threads: every operation may be called from any thread. Hooks of the
// webviews of one user-data folder run on that folder's event thread, one
// at a time and in the order the page reported them; a hook may call this
// interface (also blocking operations), but a hook that blocks for long
// delays the other hooks of its folder. No hook of a webview runs once its
// close() has returned: close() waits for one that is running (so it must
// not be called holding a lock that webview's hooks take).
//
// A page's javascript: links and `location = "javascript:…"` run in the
// page itself, as in any browser (no navigation is made); navigate()
// refuses them.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/new_window.h"

namespace quorrin::platform::shell {

// Logical (device-independent) pixels, as the UI places the webview.
struct WebviewBounds {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const WebviewBounds&) const = default;
};

// The viewport a hidden webview without usable bounds is laid out and
// captured at.
inline constexpr int64_t kOffscreenWidth = 1280;
inline constexpr int64_t kOffscreenHeight = 800;

struct Rgba {
  uint8_t r = 255, g = 255, b = 255, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class ColorScheme : uint8_t { light, dark };

// Why a navigation failed, as the page state sees it. The numbers are the
// platform's web error status values.
enum class WebErrorStatus : int32_t {
  unknown = 0,
  certificate_common_name_is_incorrect = 1,
  certificate_expired = 2,
  client_certificate_contains_errors = 3,
  certificate_revoked = 4,
  certificate_is_invalid = 5,
  server_unreachable = 6,
  timeout = 7,
  error_http_invalid_server_response = 8,
  connection_aborted = 9,
  connection_reset = 10,
  disconnected = 11,
  cannot_connect = 12,
  host_name_not_resolved = 13,
  operation_canceled = 14,
  redirect_failed = 15,
  unexpected_error = 16,
  valid_authentication_credentials_required = 17,
  valid_proxy_authentication_required = 18,
};

// The status class of a Chromium net error text ("net::ERR_CONNECTION_REFUSED"
// or "ERR_CONNECTION_REFUSED"); an unknown text is unexpected_error, an
// empty one unknown.
WebErrorStatus web_error_status_for_net_error(std::string_view net_error);

// Refusal words of the webview layer.
inline constexpr std::string_view kRefusedScheme = "unsafeScheme";
inline constexpr std::string_view kRefusedOwnOrigin = "ownOrigin";
inline constexpr std::string_view kWebviewClosed = "webviewClosed";

// The navigation hook: asked before every top-level navigation of the page,
// whoever started it (the app, a link, a redirect, `location`); false
// cancels it. The layer refuses file:, javascript: and other non-web
// schemes, and the app's own origins, before the hook is asked.
using NavigationRequestHook = std::function<bool(const std::string& url)>;

enum class PageLoadEvent : uint8_t { started, finished };
// started: the top-level document committed; finished: its load event.
using PageLoadHook = std::function<void(PageLoadEvent, const std::string& url)>;
using TitleHook = std::function<void(const std::string& title)>;

// Load signals.
struct NavigationStarting {
  std::string url;
  bool is_redirect = false;
  // Already cancelled by the navigation hook or the layer's refusal.
  bool cancel = false;
};
// `stale`: the signal is of a navigation older than the last navigate()
// that has not committed yet (it ends an earlier load, not that one).
struct ContentLoading {
  bool is_error_page = false;
  // The page came back whole from the back-forward cache.
  bool from_cache = false;
  bool stale = false;
};
struct NavigationCompleted {
  std::string url;
  bool is_success = false;
  WebErrorStatus web_error_status = WebErrorStatus::unknown;
  // The HTTP status of the answer, when one came.
  std::optional<int32_t> http_status_code;
  // Chromium's own error text ("net::ERR_…"), empty on success.
  std::string net_error;
  bool stale = false;  // as ContentLoading's
};
using NavigationStartingHook = std::function<void(const NavigationStarting&)>;
using ContentLoadingHook = std::function<void(const ContentLoading&)>;
using NavigationCompletedHook = std::function<void(const NavigationCompleted&)>;

// Downloads. Chromium writes the file under a staging name in the host's
// download folder; the finished hook says where.
struct DownloadStart {
  std::string guid;
  std::string url;
  std::string suggested_name;
  std::filesystem::path staging_path;
};
struct DownloadProgress {
  std::string guid;
  uint64_t received = 0;
  std::optional<uint64_t> total;
};
enum class DownloadState : uint8_t { completed, canceled, interrupted };
struct DownloadFinished {
  std::string guid;
  std::string url;
  DownloadState state = DownloadState::completed;
  std::filesystem::path staging_path;
};
// false: the download is cancelled before any byte is kept.
using DownloadStartingHook = std::function<bool(const DownloadStart&)>;
using DownloadProgressHook = std::function<void(const DownloadProgress&)>;
using DownloadFinishedHook = std::function<void(const DownloadFinished&)>;

// A process behind the page ended. Reported once per webview and ending.
enum class ProcessFailureKind : uint8_t {
  render_exited,   // the page's renderer crashed or was killed; the webview stays
  browser_exited,  // the browser process ended; the webview is closed
};
std::string_view process_failure_kind_name(ProcessFailureKind k);  // "renderExited", "browserExited"
struct ProcessFailure {
  ProcessFailureKind kind = ProcessFailureKind::render_exited;
  // Chromium's termination status ("crashed", "killed", …) or, for the
  // browser, "signal <n>" / "exit <code>".
  std::string reason;
};
using ProcessFailedHook = std::function<void(const ProcessFailure&)>;

// A page's context menu as the platform hands it to the menu hook.
struct ContextMenuItem {
  enum class Kind : uint8_t { command, check_box, radio, separator, submenu };
  std::string name;
  std::string label;
  Kind kind = Kind::command;
  std::vector<ContextMenuItem> children;  // submenu only
};
using ContextMenuHook = std::function<void(std::vector<ContextMenuItem>& items)>;

// What the page has under the point a context menu is asked at.
struct ContextMenuPoint {
  bool editable = false;   // a text field or editable content
  bool selection = false;  // some text is selected
};
// The menu a browser offers at such a point, its entries named as the
// platform names them: "back", "forward", "reload", "cut" (in a field with
// a selection), "copy", "paste" (in a field), "selectAll", and
// "inspectElement".
std::vector<ContextMenuItem> context_menu_at(const ContextMenuPoint& at);

// One frame of a shown page.
struct ScreencastFrame {
  std::string jpeg_base64;  // as the browser sent it
  int64_t ack = 0;          // what ack_frame() is given once it is drawn
};
using ScreencastFrameHook = std::function<void(ScreencastFrame& frame)>;

// Removes the developer-tools entries of a menu, from the last entry to the
// first: a name that, lower-cased in ASCII, equals "inspectelement" or
// contains "devtools" or "developertools". Submenus are walked the same way
// and removed, uncounted, when this left them empty. Answers how many
// entries it removed.
std::size_t context_menu_strip_devtools(std::vector<ContextMenuItem>& items);

struct WebviewHooks {
  NavigationRequestHook navigation;
  PageLoadHook page_load;
  TitleHook title;
  NavigationStartingHook navigation_starting;
  ContentLoadingHook content_loading;
  NavigationCompletedHook navigation_completed;
  // window.open, target=_blank links and the like. The window the page
  // asked for is held paused while the handler runs: nothing of it reaches
  // the network. It opens only when the handler makes it a webview with
  // `WebviewHost::open_window` (request.window); otherwise it is closed
  // unrun (its requests held back). The opener references are empty here.
  NewWindowHandler new_window;
  DownloadStartingHook download_starting;
  DownloadProgressHook download_progress;
  DownloadFinishedHook download_finished;
  ProcessFailedHook process_failed;
  // Edits the page's menu before it is shown (Webview::context_menu).
  ContextMenuHook context_menu;
  // The page's frames while it is visible with an area (see above).
  ScreencastFrameHook screencast_frame;
  // The webview is gone, whatever ended it (close(), its page closing
  // itself, its browser ending). Once; the last hook it runs.
  std::function<void()> closed;
};

struct WebviewOptions {
  std::string label;
  // Loaded on creation, after the hooks are in place and through the same
  // checks as navigate().
  std::string url = "about:blank";
  // The profile store. Webviews of one folder share cookies and storage;
  // empty: the host's default folder.
  std::filesystem::path user_data_dir;
  // Run in every frame (cross-origin ones too) before the page's scripts;
  // empty: none.
  std::string init_script;
  // Transparent default background (overrides `background`).
  bool transparent = false;
  Rgba background;
  ColorScheme color_scheme = ColorScheme::light;
  // none: 0 × 0 at the origin (laid out at the offscreen size).
  std::optional<WebviewBounds> bounds;
  // Device pixels per logical pixel (the window's): the page's
  // devicePixelRatio, its captures and its frames.
  double device_scale = 1.0;
  bool visible = false;
  WebviewHooks hooks;
};

// Load state of the current page.
struct WebviewLoadState {
  bool loading = false;
  bool committed = false;
  // navigate() was called and its document has not committed yet: what
  // the page reports meanwhile is of the page before.
  bool pending = false;
  bool failed = false;
  std::optional<WebErrorStatus> error;
  std::optional<int32_t> http_status_code;
};

// Trusted key input, delivered as if typed on the keyboard.
struct KeyInput {
  enum class Type : uint8_t { key_down, raw_key_down, key_up, character };
  static constexpr uint32_t kAlt = 1, kCtrl = 2, kMeta = 4, kShift = 8;
  Type type = Type::key_down;
  std::string key;   // "a", "Enter", "Control"
  std::string code;  // "KeyA", "Enter", "ControlLeft"
  std::string text;  // what the key types, empty for none
  uint32_t modifiers = 0;
  int32_t windows_virtual_key_code = 0;
  bool auto_repeat = false;
};

// Trusted mouse input at a point of the page's viewport, delivered as if
// the user moved, pressed or let go of the button there.
struct MouseInput {
  enum class Button : uint8_t { none, left, middle, right };
  enum class Type : uint8_t { moved, pressed, released, wheel };
  Type type = Type::moved;
  double x = 0, y = 0;
  Button button = Button::none;
  int32_t click_count = 0;
  uint32_t modifiers = 0;  // KeyInput's bits
  // The buttons held down (1 left, 2 right, 4 middle), for a drag.
  uint32_t buttons = 0;
  double delta_x = 0, delta_y = 0;  // wheel only, in CSS pixels
};

struct VirtualAuthenticatorOptions {
  std::string protocol = "ctap2";   // "ctap2" or "u2f"
  std::string transport = "internal";  // "usb", "nfc", "ble", "internal"
  bool has_resident_key = true;
  bool has_user_verification = true;
  bool is_user_verified = true;
};

template <class T>
using WebviewResult = std::expected<T, std::string>;

class Webview {
 public:
  virtual ~Webview() = default;

  virtual const std::string& label() const = 0;
  virtual const std::filesystem::path& user_data_dir() const = 0;
  // Closed by close(), by its browser ending, or by the host.
  virtual bool closed() const = 0;

  virtual WebviewResult<void> show() = 0;
  virtual WebviewResult<void> hide() = 0;
  virtual bool visible() const = 0;
  virtual WebviewResult<void> set_bounds(WebviewBounds b) = 0;
  virtual std::optional<WebviewBounds> bounds() const = 0;
  virtual WebviewResult<void> close() = 0;

  // Starts a navigation and answers once it is sent (never waits for the
  // page); refused with kRefusedScheme or kRefusedOwnOrigin before anything
  // is sent. The navigation hook judges it when its request starts (for
  // "about:blank", here: "denied").
  virtual WebviewResult<void> navigate(const std::string& url) = 0;
  virtual WebviewResult<void> reload() = 0;
  virtual WebviewResult<void> go_back() = 0;
  virtual WebviewResult<void> go_forward() = 0;
  virtual WebviewResult<void> stop() = 0;
  virtual std::string url() const = 0;
  virtual std::string title() const = 0;
  virtual WebviewLoadState load_state() const = 0;

  // The colour scheme belongs to the profile: it applies to every webview
  // of the same user-data folder.
  virtual WebviewResult<void> set_color_scheme(ColorScheme s) = 0;
  virtual WebviewResult<void> set_background(Rgba c) = 0;

  // PNG of the page at its bounds, or at kOffscreenWidth × kOffscreenHeight
  // when it has none; a hidden webview is captured as well.
  virtual std::future<WebviewResult<std::vector<uint8_t>>> capture_png() = 0;
  // Answers once the event is sent (a click may close its own page).
  virtual WebviewResult<void> dispatch_mouse(const MouseInput& m) = 0;
  virtual WebviewResult<void> dispatch_key(const KeyInput& k) = 0;
  // What a person does in the app's drawing of the page, in the order it
  // is sent: the pointer and keys (answered once the page took them, at
  // most a second: a click that closes its page is not waited for longer;
  // so a key after a click goes where the click put the focus, and a script
  // after a key sees what it did), committed text (IME's or a paste) and
  // the IME's composition, which the page's focused field shows as it is
  // typed (these two never awaited).
  virtual WebviewResult<void> send_mouse(const MouseInput& m) { return dispatch_mouse(m); }
  virtual WebviewResult<void> send_key(const KeyInput& k) { return dispatch_key(k); }
  virtual WebviewResult<void> insert_text(const std::string& text) {
    (void)text;
    return {};
  }
  virtual WebviewResult<void> set_composition(const std::string& text, int32_t selection_start,
                                              int32_t selection_end) {
    (void)text, (void)selection_start, (void)selection_end;
    return {};
  }
  // The frame `ack` of the frame hook is drawn: the next may come.
  virtual WebviewResult<void> ack_frame(int64_t ack) {
    (void)ack;
    return {};
  }
  virtual WebviewResult<void> set_device_scale(double scale) {
    (void)scale;
    return {};
  }
  // The page's context menu at a point of its viewport (CSS pixels), as the
  // menu hook left it; the app draws it. Linux: the headless browser shows
  // no menu of its own, so this is context_menu_at() for what the page has
  // there. Blocks for the page's answer (at most two seconds).
  virtual WebviewResult<std::vector<ContextMenuItem>> context_menu(double x, double y) {
    (void)x, (void)y;
    return std::unexpected(std::string("noMenu"));
  }
  // Runs a script in the page's main frame and answers its value (a promise
  // is awaited); a thrown error is the error text, and `kWebviewClosed` a
  // script that could not be sent to the page. No time-out of its own:
  // with `terminate_after`, a script still running then is ended by the
  // browser (its answer an error), so a page caught in an endless loop
  // answers the next script again.
  virtual std::future<WebviewResult<boost::json::value>> evaluate(
      std::string script, std::optional<std::chrono::milliseconds> terminate_after = std::nullopt) = 0;

  virtual WebviewResult<std::string> add_virtual_authenticator(const VirtualAuthenticatorOptions& o) = 0;
  virtual WebviewResult<void> remove_virtual_authenticator(const std::string& id) = 0;

  // Replaces hooks while the webview lives; fn runs under the hook lock.
  virtual void edit_hooks(const std::function<void(WebviewHooks&)>& fn) = 0;
};

struct WebviewHostConfig {
  std::filesystem::path chromium = "/usr/bin/chromium";
  // Used for webviews created without a user-data folder.
  std::filesystem::path default_user_data_dir;
  // Where downloads are staged; empty: "Downloads" in the user-data folder.
  std::filesystem::path download_dir;
  // Origins ("scheme://host:port", exact) no webview may load in any frame:
  // the app's own UI.
  std::vector<std::string> refused_origins;
  std::chrono::milliseconds launch_timeout{15000};
  // Time a command to the browser may take before it fails.
  std::chrono::milliseconds command_timeout{10000};
  // Added to every browser's command line.
  std::vector<std::string> chromium_args;
};

// The running browser of one user-data folder (one still ending after its
// last webview closed: pid 0, no webviews).
struct WebviewBrowserInfo {
  std::filesystem::path user_data_dir;
  int pid = 0;
  std::size_t webviews = 0;
};

class WebviewHost {
 public:
  virtual ~WebviewHost() = default;

  // Fails for an empty or taken label, a refused URL, or a browser that
  // does not start.
  virtual WebviewResult<std::shared_ptr<Webview>> create(WebviewOptions o) = 0;
  virtual std::shared_ptr<Webview> find(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual WebviewResult<void> close(std::string_view label) = 0;
  // Closes every webview and ends every browser.
  virtual void close_all() = 0;
  virtual void set_refused_origins(std::vector<std::string> origins) = 0;
  // From inside a new-window hook: makes the window that request.window
  // names a webview of its own, in its opener's profile and browsing
  // context (same cookies and storage; the page keeps its opener). Takes
  // the label, hooks, bounds, visibility, background and scheme of `o`; the
  // page loads what it asked for (o.url, o.user_data_dir and o.init_script
  // are not used). Fails for a taken label, a window that is no longer
  // held, or one the browser did not make.
  virtual WebviewResult<std::shared_ptr<Webview>> open_window(std::string_view window, WebviewOptions o) {
    (void)window;
    (void)o;
    return std::unexpected(std::string("no held windows here"));
  }
  // The running browsers; one still ending is listed with pid 0 and no
  // webviews until it has ended.
  virtual std::vector<WebviewBrowserInfo> browsers() const = 0;
};

// The Linux host: headless Chromium over the DevTools pipe.
std::unique_ptr<WebviewHost> make_chromium_webview_host(WebviewHostConfig config);

}  // namespace quorrin::platform::shell
