// The desktop shell application: its event loop on the main thread, its
// windows and trays, the page's IPC with the permission check before any
// handler, events to the page, the embedded assets, the clipboard, the
// opener and the dialogs.
//
// Linux stand-in: the page is served by a loopback HTTP server (see
// server.h) and shown, when a display is present, in the system's Chromium
// started in app mode on it; with no display it runs headless.
//
// The app talks to its shell through `platform/shell`: windows (as state
// objects), the webview's IPC (invoke a command by name with JSON or a raw
// body and headers, get a JSON or raw answer), events to the page, the asset
// protocol, tray, dialogs, clipboard, opener, window-state file. The Linux
// implementation serves the embedded UI and the IPC on 127.0.0.1 with a
// per-launch secret and an origin check; the permission sets are checked
// before any handler runs; events flow to the page over a WebSocket. The
// window is the system's Chromium in app mode when a display is there, none
// otherwise (the URL is printed). Each browser window opens at its own
// window's size (`--window-size`: the main window's stored or default size, a
// folder picker's 640 × 520); the page then fits the main window within the
// screen's work area, which only the browser knows here
// (`shell/windowFit.ts`: after the reveal, `resizeTo` and `moveTo` from
// `screen.avail*`, logged "ui.window.fit from= to= area="). Tests drive the
// page with Playwright, and call commands through the same IPC.
//
// `shell::App` owns the event loop (a task queue run by the main thread;
// `post` from any thread), the windows, the trays, the plugins' and the app's
// command handlers, and the `Server`. Windows are `shell::Window` state
// objects (title, frame, inner and outer size, position, monitors from a
// `Screen`, visibility, focus, minimise, maximise); tests inject failures
// into them. The tray is an in-memory `shell::Tray` with hooks that deliver
// clicks and menu choices; it says it is not shown (`shown()`), so closing
// the main window quits the app instead of hiding it where nothing could
// bring it back.
//
// The built-in browser's webviews (per-agent tabs and profiles) stand on the
// same Chromium, driven from C++ over the DevTools protocol through
// `--remote-debugging-pipe` (no second WebSocket client): navigation, script
// injection into every frame, evaluation, load and title events, new windows,
// per-profile storage, screenshots of hidden tabs and trusted key input all
// exist there. What a separate browser process cannot reproduce (drawing over
// the app window, its context menu) is kept behind the same interface and
// said in the README.
//
// The clipboard stand-in's text is the file named by
// `QUORRIN_TEST_CLIPBOARD_TEXT` when that is set, so browser tests set and
// read it from outside the page.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/acl.h"
#include "platform/shell/assets.h"
#include "platform/shell/drag_drop.h"
#include "platform/shell/folder_dialog.h"
#include "platform/shell/ipc.h"
#include "platform/shell/server.h"
#include "platform/shell/tray.h"
#include "platform/shell/webview.h"
#include "platform/shell/window.h"

namespace quorrin::platform::shell {

class Server;

enum class WindowEventKind : uint8_t { close_requested, destroyed, focused, moved, resized };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::close_requested;
  // A close-request handler sets this to keep the window.
  bool prevent_close = false;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::string csp;
  std::vector<WindowConfig> windows;
  std::optional<Image> default_window_icon;
  const AssetSource* assets = nullptr;
  Acl acl;
  std::vector<Monitor> monitors;  // empty: one 1920x1080 screen at scale 1
  // Where the browser window keeps its profile; empty: no browser window.
  std::filesystem::path browser_profile_dir;
  // The default user-data folder of the child webviews (webview.h); empty:
  // "webviews" beside the browser window's profile.
  std::filesystem::path webview_data_dir;
  // Where the page's address with its key is written (mode 0600); empty: nowhere.
  std::filesystem::path url_file;
  // Where the port the page was served on is remembered (page_port.h), so
  // the next start serves it on the same origin when it can; empty: a port
  // from the kernel at every start.
  std::filesystem::path page_port_file;
  // Open a browser window for the page when a display is there.
  bool open_browser = true;
  ServerLimits limits;
  // The command a terminal's keys call when the page sends them over its
  // event socket: each frame is the page's own call of it (its window, its
  // permission set). Empty: such frames are dropped.
  std::string page_input_cmd;
};

// A picture on the clipboard: 8-bit RGBA, rows top to bottom.
struct ClipboardPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

class App {
 public:
  // Handles one call; false: the name is not this handler's.
  using InvokeHandler = std::function<bool(Invocation&)>;
  using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  Window* window(std::string_view label);
  Tray* tray(std::string_view id);
  std::expected<Tray*, std::string> add_tray(TrayConfig c);
  // Creates a window besides the configured ones (its page gets its own key).
  Window& create_window(WindowConfig c);

  void set_window_event_handler(WindowEventHandler h) { window_events_ = std::move(h); }
  // Plugins are reached by "plugin:<name>|<command>" keys; the app's own
  // handler gets every key without the prefix.
  void register_plugin(std::string name, InvokeHandler h);
  // The member of a command's JSON body that carries bytes as an array of
  // numbers (the server then reads it into Invocation::bytes); "" for none.
  void set_byte_member(std::string cmd, std::string key);
  std::string byte_member(std::string_view cmd) const;
  void set_invoke_handler(InvokeHandler h) { app_handler_ = std::move(h); }
  // Which optional sections of the page (`page_sections_apply`) a load
  // of it shows; asked at each load, from the server's threads. Set before
  // the address is published.
  void set_page_sections(std::function<bool(std::string_view name)> shown);

  // Starts the loopback server and decides whether there is a display.
  std::expected<void, std::string> start();
  // Writes the main window's address (with its key) into the address file
  // and, headless, says where the page is. Called once the plugins answer,
  // so a page opened from that address never meets a command not yet there.
  void publish_address();
  // Says on the terminal that started the app why it shows no window and
  // where its page is: "quorrin: <why>; the page is at ...".
  void say_page_address(std::string_view why);
  // Opens a browser window on each window's page (nothing when headless).
  // A main window whose browser ends before it opened the page (its
  // one-time address never used) is no window the user closed: the app
  // says the window cannot open, with the page's address, and stays up.
  void open_browsers();
  // The page's browser processes failing: the handler gets the failure's
  // kind number (0: the browser process is gone; see the agents plugin's
  // recovery) on the main thread. Here the window's Chromium ended by a
  // signal reports 0; a user's close of the window stays a close request.
  std::expected<void, std::string> webview_on_process_failed(std::string_view label,
                                                             std::function<void(uint32_t)> handler);
  // Asked before each top-level navigation of a window's page (the main
  // window's, over its browser's DevTools pipe): false cancels it.
  void set_navigation_guard(std::function<bool(std::string_view label, std::string_view url)> guard);
  // Loads the window's page afresh (its browser reloads it; without one, a
  // new browser window on it).
  std::expected<void, std::string> webview_reload(std::string_view label);
  // Whether start() opened no browser window (no display, or none asked for).
  bool headless() const { return headless_; }
  // The page's origin "http://127.0.0.1:<port>"; empty before start().
  std::string origin() const;
  // The child webviews of the main window (webview.h): the built-in
  // browser's tabs. Made on first use; refuses the page's own origin.
  WebviewHost& webviews();
  // The address a window's page opens, with its key in the fragment.
  std::string window_url(std::string_view label) const;
  // A one-time address that opens the window's page with its key: what the
  // browser window is started on, since its command line is readable by
  // every user of the machine. Empty for an unknown window.
  std::string window_open_address(std::string_view label);
  // The path of a window's own page ("/index.html", the picker's page);
  // empty for an unknown window.
  std::string window_page_path(std::string_view label) const;
  // The server's word that the window's browser used its one-time address:
  // the window opened its page.
  void window_page_opened(std::string_view label);

  // Runs `fn` on the main thread, in order with the loop's other work.
  void post(std::function<void()> fn);
  // Runs `fn` at once when called on the main thread, else posts it.
  void run_on_main(std::function<void()> fn);
  bool on_main_thread() const;

  // Native windows that are no page's (a window's child windows): found by
  // label for their messages as the pages' windows are. The caller keeps
  // the window alive for the app's life.
  void native_window_add(std::string label, Window* w);
  // The page's window of that label, else the native window of it.
  Window* message_target(std::string_view label);
  // The native messages of the operating system, delivered to a window on
  // the main thread; its procedures' answer (0 when there is no window).
  // Tests send them over the socket named by QUORRIN_TEST_WINDOW_MESSAGES
  // (mode 0600; one line "<label> <msg> <wparam> <lparam>" each, answered
  // with the result's line).
  intptr_t deliver_message(std::string_view label, uint32_t msg, uint64_t wparam, int64_t lparam);
  // Runs the event loop on this thread until exit(); returns the exit code.
  int run();
  // Closes the browser windows the shell opened, stops the server and takes
  // back the address file it wrote (the app's process ends without running
  // destructors).
  void shutdown();
  void exit(int code);

  // Sends an event to every page. Names may hold only letters, digits and
  // "-", "/", ":", "_".
  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload);
  // The same with the payload already serialized (JSON text, which the
  // caller vouches for): no second encoding on a hot path.
  std::expected<void, std::string> emit_serialized(std::string_view event, std::string_view payload_json);
  // The same with the payload written by `write` straight into the frame,
  // in room reserved from `size_hint`: a payload of megabytes is not
  // copied once more. A `write` that fails sends nothing.
  std::expected<void, std::string> emit_written(
      std::string_view event, size_t size_hint,
      const std::function<std::expected<void, std::string>(std::string&)>& write);
  // The calling thread emits a burst: its events go out together (see
  // Server::gather_begin) until events_gather_end.
  bool events_gather_begin();
  void events_gather_end();
  // For a source that can wait (a terminal's reader): first waits, at most
  // `limit`, while the slowest page is more than `mark` frames behind, so a
  // page slower than a flood slows the flood instead of losing its socket.
  // A page that does not read at all is still dropped.
  std::expected<void, std::string> emit_serialized_paced(std::string_view event, std::string_view payload_json,
                                                         size_t mark, std::chrono::milliseconds limit);

  // A page in `opener` asks for a new window: the opener's new-window
  // handler answers; a denied request is completed without a window, an
  // allowed one (or any, without a handler) opens a window on the URL. The
  // new window's label, or none.
  std::optional<std::string> request_new_window(Window& opener, NewWindowRequest req);

  // Delivers a window event through the app's handler (a close request
  // that nobody prevents closes the window).
  void window_event(Window& w, WindowEventKind kind);

  // One call from a page (the server hands them over; tests call it too):
  // checked against the permission sets on the main thread, then handled.
  void invoke(Invocation inv);

  // What the server answers a GET with: the shell's own dialog pages, else
  // the asset table.
  AssetResponse asset_for(std::string_view path) const;
  FolderDialogs& dialogs() { return dialogs_; }

  // The clipboard stand-in: the process's own text and image. A test sets
  // and reads the text from outside through the file named in
  // QUORRIN_TEST_CLIPBOARD_TEXT, which then holds it instead.
  std::optional<std::string> clipboard_text() const;
  void set_clipboard_text(std::string t);
  // Its picture, else the display's clipboard picture (read through xclip
  // where DISPLAY names a display), none when neither holds one. A test
  // puts one there from outside by naming a PNG file in
  // QUORRIN_TEST_CLIPBOARD_PICTURE.
  std::optional<ClipboardPicture> clipboard_picture() const;
  // The local files a window's page may load through "/asset/": each grant
  // is one resolved file for the window that asked, under a token of its
  // own (the address is "/asset/<token>/<path>"); the window's grants go
  // when its page's event socket ends (the page closed or reloaded), and the
  // oldest is forgotten past 1,024. The address, or an error text when the
  // path is not absolute or the window is unknown.
  std::expected<std::string, std::string> asset_grant(std::string_view label, const std::string& path);
  bool asset_granted(std::string_view token, const std::string& path) const;
  void asset_withdraw(std::string_view label);
  void set_clipboard_picture(ClipboardPicture p);

  // Files dragged over or dropped on a window: told to every page as
  // "shell:drag-drop" (see drag_drop.h), from the main thread.
  void drag_drop(boost::json::object event);

 private:
  friend class Server;
  void dispatch(Invocation& inv);
  // The shell's own plugins (window, dialog, clipboard ...): `module` and
  // `op` are the parts of the call's key.
  bool core_command(Invocation& inv, const std::string& module, const std::string& op);
  void open_browser_for(Window& w);
  void main_pipe_start(const std::string& label, int to_browser, int from_browser);
  // Removes the address file when it still holds what publish_address wrote.
  void withdraw_address();

  AppConfig config_;
  std::unique_ptr<Screen> screen_;
  std::shared_ptr<const std::function<bool(std::string_view)>> page_sections_;  // under mu_
  mutable std::mutex mu_;
  struct AssetGrant {
    std::string label, path;
  };
  std::deque<std::string> asset_order_;                        // tokens, oldest first; under mu_
  std::unordered_map<std::string, AssetGrant> asset_grants_;  // by token; under mu_
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::string> keys_;  // window label -> key
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  std::map<std::string, InvokeHandler, std::less<>> plugins_;
  std::map<std::string, std::string, std::less<>> byte_members_;  // under mu_
  InvokeHandler app_handler_;
  WindowEventHandler window_events_;
  std::optional<std::string> clipboard_;
  std::optional<ClipboardPicture> clipboard_picture_;
  bool headless_ = true;
  uint64_t popups_ = 0;  // under mu_
  std::string published_url_;  // under mu_: what the address file was given
  bool started_ = false;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;

  std::unique_ptr<Server> server_;
  std::atomic<bool> pacing_gave_up_{false};
  FolderDialogs dialogs_{*this};
  struct Browser;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<DropHookWatcher> drop_hook_;
  std::map<std::string, Window*, std::less<>> native_;  // under mu_
  std::atomic<std::thread::id> main_thread_{};
  struct MessageSocket;
  std::unique_ptr<MessageSocket> messages_;
  std::unique_ptr<WebviewHost> webviews_;  // under mu_, made on first use
};

// Whether a name is a valid event name: letters and digits of any script
// and "-", "/", ":" and "_". The plugin's emitters use the same rule.
bool event_name_valid(std::string_view name);

}  // namespace quorrin::platform::shell
