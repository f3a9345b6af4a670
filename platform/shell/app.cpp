/*
 * Runs the shell of the app: it serves pages from a loopback server, opens windows as Chromium
 * processes and answers the calls the pages make. run() executes a queue of tasks on one thread,
 * and post() is how page calls, browser watchers, crash events and the test hooks reach it. mu_
 * guards the windows, keys, grants, plugins and clipboard, browser_->mu the browser processes, and
 * loop_mu_ the queue and the exit code. No browser opens before start(), and shutdown() ends the
 * loop before it joins the threads that watch it.
 */
#include "platform/shell/app.h"
#include "platform/shell/assets.h"

#include <fcntl.h>
#include <locale.h>
#include <wctype.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <set>

#include <boost/json.hpp>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/image/image.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/os/os.h"
#include "base/text/utf8.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shell/chromium_browser.h"
#include "platform/shell/devtools_pipe.h"
#include "platform/shell/ipc_args.h"
#include "platform/shell/module_records.h"
#include "platform/shell/page_port.h"
#include "platform/shell/server.h"

namespace quorrin::platform::shell {

namespace bj = boost::json;

bool event_name_valid(std::string_view name) {
  // The UTF-8 check comes first because the decoding below reads continuation bytes without
  // checking the length again.
  if (name.empty() || !text::utf8_valid(name)) return false;
  // Letters and digits of any script are Unicode's, whatever the locale of
  // the process.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                c == ':' || c == '_';
      if (!ok) return false;
      ++i;
      continue;
    }
    // The lead byte gives the length, and each continuation byte adds six bits. For the bytes C3
    // A9 len is 2, cp starts as 3 and becomes 3 * 64 + 41 = 233, U+00E9, which is a letter and
    // passes.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (unicode && !iswalnum_l(static_cast<wint_t>(cp), unicode)) return false;
    i += len;
  }
  return true;
}

namespace {

// 32 random bytes as 64 hex digits, used for window keys and asset tokens alike.
std::string new_key() {
  std::array<uint8_t, 32> b{};
  crypto::random_bytes(b);
  return crypto::hex_lower(std::span<const uint8_t>(b));
}

// Walks PATH in order and returns the first candidate for which access() grants execution. Empty
// entries are skipped, so "/a::/b" is searched as /a and then /b. Without PATH in the environment,
// /usr/bin and /bin are searched.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* p = std::getenv("PATH");
  std::string_view path = p ? p : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= path.size()) {
    size_t c = path.find(':', at);
    std::string_view dir = path.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at);
    if (!dir.empty()) {
      std::filesystem::path cand = std::filesystem::path(dir) / name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    // The last entry has no colon after it. Without this break c + 1 would wrap npos to 0 and the
    // search would start over.
    if (c == std::string_view::npos) break;
    at = c + 1;
  }
  return std::nullopt;
}

// A variable that is set but empty counts as no display.
bool display_present() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

bj::value size_json(PhysicalSize s) { return bj::object{{"width", s.width}, {"height", s.height}}; }

}  // namespace

// The browser windows the shell started, one per window label.
struct App::Browser {
  // Guards the other members here. open_browser_for holds it while it takes App::mu_ through
  // window_open_address, so code that holds mu_ must not take this one.
  std::mutex mu;
  std::map<std::string, Child> children;
  // The main window's browser over its DevTools pipe, and its page's session.
  std::map<std::string, std::shared_ptr<DevToolsPipe>> pipes;
  // Written when the page's target attaches; webview_reload addresses its reload to this session.
  std::map<std::string, std::string> page_sessions;
  std::map<std::string, std::string> page_targets;  // the page's main frame id
  std::function<bool(std::string_view label, std::string_view url)> navigation;
  // Handlers for a failed browser, by window label. They get 0 when a signal ended the browser
  // process and 1 when the page's renderer crashed.
  std::map<std::string, std::function<void(uint32_t)>, std::less<>> failed;
  // The windows whose browser, as started last, opened their page.
  std::set<std::string, std::less<>> opened;
  // One thread per browser started; shutdown() swaps them out and joins them.
  std::vector<std::thread> watchers;
};

// The test socket for native messages: one listening socket, one thread
// per connection, each message handed to the main thread.
struct App::MessageSocket {
  int fd = -1;
  std::string path;
  // Read by the accepting thread and the connection threads without mu, hence atomic.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int> conns;  // under mu
  // The accepting thread is the first element and the connection threads follow it; the destructor
  // relies on that order. Also under mu.
  std::vector<std::thread> threads;
  // Shutting a socket down wakes the thread blocked on it, while its descriptor number stays
  // taken. The descriptors are closed only after the joins, so no thread can use a number that
  // meanwhile belongs to another file.
  ~MessageSocket() {
    stop = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lk(mu);
      for (int c : conns) ::shutdown(c, SHUT_RDWR);
    }
    // The accepting thread first: no connection is added after it ended.
    std::thread acceptor;
    std::vector<std::thread> rest;
    {
      std::lock_guard lk(mu);
      if (!threads.empty()) {
        acceptor = std::move(threads.front());
        threads.erase(threads.begin());
      }
    }
    // Joined without mu: the accepting thread takes mu to add a connection and could otherwise
    // never finish.
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lk(mu);
      rest.swap(threads);
      // A second pass, for a connection accepted after the first pass went through conns.
      for (int c : conns) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : rest) t.join();
    for (int c : conns) ::close(c);
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

namespace {

// Reads a decimal or 0x number with an optional leading minus: "0x1F" gives 31 and "-5" gives -5.
// A lone sign, a bare prefix or a foreign character gives none.
std::optional<int64_t> message_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = t.front() == '-';
  if (neg) t.remove_prefix(1);
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    base = 16;
    t.remove_prefix(2);
  }
  // Sixteen hex digits fill 64 bits exactly and sixteen decimal digits stay below 10^16, so v
  // cannot overflow in the loop.
  if (t.empty() || t.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    // 99 marks a character that is no digit. It is above both bases, so the check below refuses it
    // just as it refuses "a" in base 10.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

// The order matters: create_window hands *screen_ to the window and registers a key with server_,
// so both must exist before the first window is made. Without configured monitors a single 1920 x
// 1080 one at scale 1.0 is assumed.
App::App(AppConfig config) : config_(std::move(config)), browser_(std::make_unique<Browser>()) {
  auto monitors = config_.monitors;
  if (monitors.empty()) monitors.push_back(Monitor{"Screen 1", 1920, 1080, 0, 0, 1.0});
  screen_ = std::make_unique<FixedScreen>(std::move(monitors));
  server_ = std::make_unique<Server>(*this, config_.limits);
  for (const auto& wc : config_.windows) create_window(wc);
}

App::~App() {
  shutdown();
  std::lock_guard lk(loop_mu_);
}

// Sources of work end before what they use goes away: first the loop, then the test socket, the
// tabs, the drop hook and the server, then the address file, and the browsers with their threads
// last.
void App::shutdown() {
  exit(0);  // the browser watchers end with the loop
  messages_.reset();
  {
    std::unique_ptr<WebviewHost> views;
    {
      std::lock_guard lk(mu_);
      // Taken out under the lock and closed after its release, so closing the tabs does not hold
      // up callers that need mu_.
      views = std::move(webviews_);
    }
    if (views) views->close_all();
  }
  drop_hook_.reset();
  server_->stop();
  withdraw_address();
  std::vector<std::thread> watchers;
  std::map<std::string, std::shared_ptr<DevToolsPipe>> pipes;
  {
    std::lock_guard lk(browser_->mu);
    for (auto& [label, child] : browser_->children) child.terminate();
    watchers.swap(browser_->watchers);
    pipes.swap(browser_->pipes);
  }
  // Both loops run without browser_->mu, because the pipe's event callback and the watchers take
  // it themselves and a join under it could wait forever.
  for (auto& [_, p] : pipes) p->shutdown();
  for (auto& t : watchers) t.join();
}

// windows_ still owns the window. The pointer is good until window_event erases the window on its
// close, so it must not be kept beyond that.
Window* App::window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Returns the label of the window made for the request, or none when the opener's handler denies
// it. Without a handler the window is made unasked.
std::optional<std::string> App::request_new_window(Window& opener, NewWindowRequest req) {
  if (auto h = opener.new_window_handler()) {
    std::string url = req.url;  // the handler owns the request
    if (h(std::move(req)) == NewWindowAnswer::deny) return std::nullopt;
    req.url = std::move(url);
  } else {
    // Nobody took the references: the shell gives them back itself.
    req.features.opener_webview.release();
    req.features.opener_environment.release();
  }
  std::string label;
  {
    std::lock_guard lk(mu_);
    // popups_ counts for all openers together: "main-popup-1" may be followed by
    // "main-popup-1-popup-2".
    label = opener.label() + "-popup-" + std::to_string(++popups_);
  }
  WindowConfig c;
  c.label = label;
  c.url = req.url;
  create_window(c);
  return label;
}

// The server learns the key before the window appears in the maps, so an address built from keys_
// carries a key the server has already been given. Showing the window opens its browser, and what
// the window posts goes to the main loop.
Window& App::create_window(WindowConfig c) {
  auto w = std::make_unique<Window>(c, *screen_);
  Window& ref = *w;
  std::string key = new_key();
  server_->add_key(key, c.label);
  {
    std::lock_guard lk(mu_);
    keys_[c.label] = key;
    windows_[c.label] = std::move(w);
  }
  ref.on_show([this](Window& win) { open_browser_for(win); });
  ref.set_poster([this](std::function<void()> f) { post(std::move(f)); });
  return ref;
}

// The map keeps the bare pointer and does not own the window: the caller must keep it alive for as
// long as messages can be sent to its label.
void App::native_window_add(std::string label, Window* w) {
  w->set_poster([this](std::function<void()> f) { post(std::move(f)); });
  std::lock_guard lk(mu_);
  native_[std::move(label)] = w;
}

// A window of the shell wins over a native one with the same label.
Window* App::message_target(std::string_view label) {
  if (auto* w = window(label)) return w;
  std::lock_guard lk(mu_);
  auto it = native_.find(label);
  return it == native_.end() ? nullptr : it->second;
}

bool App::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

// On the main thread fn has finished when this returns. From another thread it is only queued, and
// nothing waits for it.
void App::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) fn();
  else post(std::move(fn));
}

// On the main thread the message is sent directly, since waiting there for a posted task would
// block the very loop that has to run it. Other threads post it and wait up to 30 seconds. An
// unknown label also answers 0.
intptr_t App::deliver_message(std::string_view label, uint32_t msg, uint64_t wparam, int64_t lparam) {
  std::string l(label);
  if (on_main_thread()) {
    auto* w = message_target(l);
    return w ? w->send_message(msg, wparam, lparam) : 0;
  }
  // Shared, because the task may run after the wait below has given up, and the promise must still
  // exist then.
  auto done = std::make_shared<std::promise<intptr_t>>();
  auto answer = done->get_future();
  post([this, l, msg, wparam, lparam, done] {
    auto* w = message_target(l);
    done->set_value(w ? w->send_message(msg, wparam, lparam) : 0);
  });
  // A loop that has ended answers nothing: the sender hears 0.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 0;
  return answer.get();
}

Tray* App::tray(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

// The id must be new, otherwise the call fails and nothing changes. The returned pointer still
// belongs to trays_.
std::expected<Tray*, std::string> App::add_tray(TrayConfig c) {
  std::lock_guard lk(mu_);
  if (trays_.contains(c.id)) return std::unexpected("a tray with the id " + c.id + " exists");
  // Copied first, because c is moved into the tray before the id serves as the map key.
  auto id = c.id;
  auto t = std::make_unique<Tray>(std::move(c));
  Tray* p = t.get();
  trays_[id] = std::move(t);
  return p;
}

// A later registration under the same name replaces the earlier one; a call already being handled
// keeps its own copy.
void App::register_plugin(std::string name, InvokeHandler h) {
  std::lock_guard lk(mu_);
  plugins_[std::move(name)] = std::move(h);
}

void App::set_byte_member(std::string cmd, std::string key) {
  std::lock_guard lk(mu_);
  byte_members_[std::move(cmd)] = std::move(key);
}

// An empty string means that no member was set for cmd.
std::string App::byte_member(std::string_view cmd) const {
  std::lock_guard lk(mu_);
  auto it = byte_members_.find(cmd);
  return it == byte_members_.end() ? std::string() : it->second;
}

// Made on first use. The data folder is the configured one, or "webviews" beside the browser
// profiles ("/x/profiles" gives "/x/webviews"), or one under the user's application data, with the
// temp folder as last resort.
WebviewHost& App::webviews() {
  std::lock_guard lk(mu_);
  if (!webviews_) {
    WebviewHostConfig c;
    c.default_user_data_dir = !config_.webview_data_dir.empty() ? config_.webview_data_dir
                              : !config_.browser_profile_dir.empty()
                                  ? config_.browser_profile_dir.parent_path() / "webviews"
                                  : platform::roaming_app_data().value_or(std::filesystem::temp_directory_path()) /
                                    (config_.identifier.empty() ? "quorrin" : config_.identifier) / "webviews";
    // Before the server has a port origin() is empty and nothing is refused yet; start() sets the
    // origin on the host afterwards.
    if (std::string o = origin(); !o.empty()) c.refused_origins = {o};
    // A test's own name resolution for the tabs' browsers, so the names it
    // types lead to loopback servers of its own, never to a name server.
    if (const char* rules = std::getenv("QUORRIN_TEST_BROWSER_HOST_RULES"); rules && *rules)
      c.chromium_args.push_back(std::string("--host-resolver-rules=") + rules);
    webviews_ = make_chromium_webview_host(std::move(c));
  }
  return *webviews_;
}

// Empty while the server has no port. It does not take mu_, so webviews() and window_url() can
// call it while they hold that lock.
std::string App::origin() const { return server_->port() ? "http://127.0.0.1:" + std::to_string(server_->port()) : ""; }

// The key goes into the fragment, which a browser does not send in its requests. An unknown label
// gives an empty string, and a window URL of "index.html" becomes "/index.html".
std::string App::window_url(std::string_view label) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(std::string(label));
  auto w = windows_.find(label);
  if (it == keys_.end() || w == windows_.end()) return {};
  std::string path = w->second->url();
  if (path.empty() || path.front() != '/') path = "/" + path;
  return origin() + path + "#key=" + it->second;
}

// Gives a window a URL for one file. The token stands for this label and this path: asset_granted
// compares the path, and asset_withdraw goes by the label.
std::expected<std::string, std::string> App::asset_grant(std::string_view label, const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("not an absolute path"));
  std::string token = new_key();
  std::lock_guard lk(mu_);
  if (!keys_.contains(std::string(label))) return std::unexpected(std::string("no such window"));
  asset_grants_[token] = AssetGrant{std::string(label), path};
  asset_order_.push_back(token);
  // At most 1024 grants are kept, the oldest leaving first: the 1025th removes the first token,
  // whose URL then no longer passes asset_granted.
  while (asset_order_.size() > 1024) {
    asset_grants_.erase(asset_order_.front());
    asset_order_.pop_front();
  }
  return "/asset/" + token + "/" + percent_encode(path);
}

// The token alone is not enough: the path asked for must equal the granted one character for
// character.
bool App::asset_granted(std::string_view token, const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = asset_grants_.find(std::string(token));
  return it != asset_grants_.end() && it->second.path == path;
}

void App::asset_withdraw(std::string_view label) {
  std::lock_guard lk(mu_);
  std::erase_if(asset_grants_, [&](const auto& kv) { return kv.second.label == label; });
  // Removes the tokens whose grants have just gone, so that both containers hold the same tokens
  // and the limit in asset_grant counts live grants only.
  std::erase_if(asset_order_, [&](const std::string& t) { return !asset_grants_.contains(t); });
}

// Empty only for an unknown label, as a window without a URL gives "/". window_open_address relies
// on that difference.
std::string App::window_page_path(std::string_view label) const {
  std::string path;
  {
    std::lock_guard lk(mu_);
    auto w = windows_.find(label);
    if (w == windows_.end()) return {};
    path = w->second->url();
  }
  if (path.empty() || path.front() != '/') path = "/" + path;
  return path;
}

std::string App::window_open_address(std::string_view label) {
  std::string path = window_page_path(label);
  if (path.empty()) return {};
  return origin() + "/open/" + server_->open_ticket(std::string(label), path);
}

std::expected<void, std::string> App::start() {
  // An address file left by a start that did not end cleanly names the
  // port this start takes again with a key that no longer opens it: gone
  // before the server listens, so the file names this start's address or
  // none. (Only one start of the app gets here: the others hand over.)
  if (!config_.url_file.empty()) {
    std::error_code ec;
    if (std::filesystem::remove(config_.url_file, ec)) log::info("shell.url_file_stale").kv("removed", 1);
    else if (ec) log::warn("shell.url_file_remove_failed").kv("err", ec.message());
  }
  std::optional<uint16_t> remembered;
  if (!config_.page_port_file.empty()) remembered = page_port_read(config_.page_port_file);
  // The port of the last start is asked for first. When it is granted the page keeps its origin,
  // and with it what the browser stores per origin.
  auto port = server_->start(remembered.value_or(0));
  if (!port) return std::unexpected(port.error());
  // Also true when nothing was remembered, so a first start stores its port, without the log line.
  // With 4000 remembered and given nothing is written; with 4001 given the file is rewritten. A
  // failed write is logged and the start goes on.
  if (!config_.page_port_file.empty() && remembered != *port) {
    if (remembered) log::info("shell.page_port").kv("remembered", *remembered).kv("port", *port);
    if (auto w = page_port_write(config_.page_port_file, *port); !w)
      log::warn("shell.page_port_failed").kv("err", fs::error_kind_text(w.error()));
  }
  if (!config_.url_file.empty()) server_->set_address_file(config_.url_file.string());
  // Browser windows need all three: the setting, a display and a folder for the profiles.
  // Otherwise the app runs headless, and publish_address prints where the page is.
  bool browser = config_.open_browser && display_present() && !config_.browser_profile_dir.empty();
  headless_ = !browser;
  started_ = true;
  if (const char* sock = std::getenv("QUORRIN_TEST_WINDOW_MESSAGES"); sock && *sock && !messages_) {
    auto m = std::make_unique<MessageSocket>();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit together with its terminating zero, or strcpy would write past sun_path.
    // With a longer one no test socket is made.
    if (std::strlen(sock) < sizeof addr.sun_path) {
      std::strcpy(addr.sun_path, sock);
      m->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::unlink(sock);
      // Only this user may send the window messages.
      mode_t old = ::umask(0177);
      // bind creates the socket file under the mask: 0777 & ~0177 = 0600. The mask belongs to the
      // whole process, so it is put back right after.
      bool ok = m->fd >= 0 && ::bind(m->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::umask(old);
      if (ok && ::chmod(sock, 0600) == 0 && ::listen(m->fd, 8) == 0) {
        m->path = sock;
        // Moving m into messages_ does not move the object itself, so the threads can keep this
        // pointer; the destructor joins them before the object goes.
        auto* ms = m.get();
        // Held until the accepting thread is stored, so that it cannot append a connection thread
        // before it stands first in the list itself.
        std::lock_guard first(ms->mu);
        ms->threads.emplace_back([this, ms] {
          for (;;) {
            int c = ::accept4(ms->fd, nullptr, nullptr, SOCK_CLOEXEC);
            // stop also covers a connection that arrives while the socket is being shut down. It
            // is closed here, because conns has not taken it.
            if (c < 0 || ms->stop) {
              if (c >= 0) ::close(c);
              return;
            }
            std::lock_guard lk(ms->mu);
            ms->conns.push_back(c);
            ms->threads.emplace_back([this, ms, c] {
              std::string buf;
              char chunk[512];
              for (;;) {
                ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n <= 0 || ms->stop) break;
                // A read may bring half a line or several, so bytes collect in buf and each
                // complete line is answered in turn.
                buf.append(chunk, static_cast<size_t>(n));
                if (buf.size() > 4096) break;  // no line is that long
                size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                  std::string line = buf.substr(0, nl);
                  buf.erase(0, nl + 1);
                  // A request is a label and three numbers parted by spaces: "main 0x10 0 -1"
                  // sends message 16 with wparam 0 and lparam -1 to the window main. Repeated
                  // spaces count as one, and any other form is answered with "error".
                  std::vector<std::string> parts;
                  size_t at = 0;
                  while (at < line.size()) {
                    size_t sp = line.find(' ', at);
                    if (sp == std::string::npos) sp = line.size();
                    if (sp > at) parts.push_back(line.substr(at, sp - at));
                    at = sp + 1;
                  }
                  std::string out = "error\n";
                  if (parts.size() == 4) {
                    auto msg = message_number(parts[1]), wp = message_number(parts[2]), lp = message_number(parts[3]);
                    if (msg && wp && lp)
                      out = std::to_string(deliver_message(parts[0], static_cast<uint32_t>(*msg),
                                                           static_cast<uint64_t>(*wp), *lp)) + "\n";
                  }
                  // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a
                  // SIGPIPE, which by default ends the process.
                  if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
                }
              }
              ::shutdown(c, SHUT_RDWR);
            });
          }
        });
        messages_ = std::move(m);
      } else {
        log::warn("shell.window_messages").kv("listening", 0);
      }
    }
  }
  {
    // Tabs never load the app's own page.
    std::lock_guard lk(mu_);
    // This is for a host made before the port was known; one made later takes the origin in
    // webviews().
    if (webviews_) webviews_->set_refused_origins({origin()});
  }
  if (const char* hook = std::getenv("QUORRIN_TEST_DROP"); hook && *hook && !drop_hook_)
    drop_hook_ = std::make_unique<DropHookWatcher>(hook, [this](bj::object ev) {
      // The event goes to the main thread as a task. The lambda is mutable so that ev can be moved
      // out when it runs.
      post([this, ev = std::move(ev)]() mutable { drag_drop(std::move(ev)); });
    });
  return {};
}

void App::drag_drop(bj::object event) { (void)emit(kDragDropEvent, event); }

void App::publish_address() {
  std::string url = window_url("main");
  if (!config_.url_file.empty() && !url.empty()) {
    // The address carries the window's key: only this user may read it.
    auto w = fs::atomic_write(config_.url_file, url + "\n", fs::AtomicWriteOptions{.mode = 0600, .sync = false});
    if (!w) {
      log::warn("shell.url_file_failed").kv("err", fs::error_kind_text(w.error()));
    } else {
      std::lock_guard lk(mu_);
      // Remembered only after a successful write, so withdraw_address has nothing to remove when
      // this process wrote no file.
      published_url_ = url;
    }
  }
  if (headless_) say_page_address("no browser window");
}

void App::say_page_address(std::string_view why) {
  // why may lack a closing zero, so its length is passed along. The key itself is not printed,
  // only the file that holds it.
  std::printf("quorrin: %.*s; the page is at %s/ (its address with the window key is in %s)\n",
              static_cast<int>(why.size()), why.data(), origin().c_str(), config_.url_file.c_str());
  // Without a terminal stdout is buffered in full, and the line could otherwise stay unseen while
  // the app runs.
  std::fflush(stdout);
}

// Lets the watcher tell a browser the user closed from one that ended before it showed the page.
void App::window_page_opened(std::string_view label) {
  std::lock_guard lk(browser_->mu);
  browser_->opened.emplace(label);
}

void App::withdraw_address() {
  std::string url;
  {
    std::lock_guard lk(mu_);
    // The swap empties the member, so a second call finds nothing to withdraw.
    url.swap(published_url_);
  }
  if (url.empty()) return;
  // Only the address this process wrote: a later start may have put its own there.
  auto held = fs::read_file(config_.url_file);
  if (held && *held == url + "\n") {
    std::error_code ec;
    std::filesystem::remove(config_.url_file, ec);
    if (ec) log::warn("shell.url_file_remove_failed").kv("err", ec.message());
  }
}

void App::open_browsers() {
  if (headless_) return;
  std::vector<Window*> all;
  {
    std::lock_guard lk(mu_);
    // Only the pointers are gathered under mu_: open_browser_for takes browser_->mu and then mu_
    // itself.
    for (auto& [l, w] : windows_) all.push_back(w.get());
  }
  for (auto* w : all) open_browser_for(*w);
}

// Starts the window's Chromium, unless one is still running, and a thread that watches it. A
// failure is logged and leaves the window without a browser; showing the window again makes
// another attempt.
void App::open_browser_for(Window& w) {
  if (headless_ || !started_) return;
  std::lock_guard lk(browser_->mu);
  if (auto it = browser_->children.find(w.label()); it != browser_->children.end()) {
    // st holds an error when the state could not be read, and *st is empty while the process runs.
    // In all but that last case the entry is dropped, and an old watcher ends because it no longer
    // finds its pid.
    auto st = it->second.try_wait();
    if (st && !*st) return;  // still open
    browser_->children.erase(it);
  }
  auto chromium = find_on_path("chromium");
  if (!chromium) {
    log::warn("shell.browser").kv("reason", "chromiumNotFound");
    return;
  }
  // Each window has its own profile. A second Chromium started on a profile in use passes its
  // address to the running one and exits, so the child watched here would end at once.
  auto profile = config_.browser_profile_dir / w.label();
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  // The window opens at its own size (a dialog's small one, the main
  // window's stored or default one); the page then fits it within the
  // screen's work area, which only the browser knows here.
  PhysicalSize size{1830, 1116};
  if (auto s = w.inner_size(); s && s->width > 0 && s->height > 0) size = *s;
  // The command line carries a one-time ticket, never the window's key.
  Command cmd{*chromium,
              {"--app=" + window_open_address(w.label()), "--user-data-dir=" + profile.string(), "--no-first-run",
               "--no-default-browser-check",
               "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height)}};
  // Chromium's sandbox refuses to run as root; only then is it off.
  if (::geteuid() == 0) cmd.args.push_back("--no-sandbox");
  cmd.env.emplace_back("TMPDIR", chromium_temp_dir());
  // The main window's browser is driven over a DevTools pipe (fds 3 and 4):
  // its renderer's crash, its page's reload and its navigations.
  int pipe_fds[4] = {-1, -1, -1, -1};  // child in, ours out, ours in, child out
  if (w.label() == "main") {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) == 0 && ::pipe2(from, O_CLOEXEC) == 0) {
      // Moves a descriptor to 10 or above. The child gets its ends as 3 and 4, and an end that
      // already had one of these numbers could be overwritten while they are put in place.
      auto high = [](int fd) {
        int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::close(fd);
        return h;
      };
      pipe_fds[0] = high(to[0]);
      pipe_fds[1] = high(to[1]);
      pipe_fds[2] = high(from[0]);
      pipe_fds[3] = high(from[1]);
      cmd.args.push_back("--remote-debugging-pipe");
      cmd.extra_fds = {{3, pipe_fds[0]}, {4, pipe_fds[3]}};
    }
  }
  auto child = Child::spawn(cmd, Stdio::null(), Stdio::null(), Stdio::null());
  // Closed whether or not the spawn worked, as the child has its own copies. If ours stayed open,
  // the end of the browser would not show as end of file on the pipe we read.
  for (int i : {0, 3})
    if (pipe_fds[i] >= 0) ::close(pipe_fds[i]);
  if (!child) {
    for (int i : {1, 2})
      if (pipe_fds[i] >= 0) ::close(pipe_fds[i]);
    log::warn("shell.browser").kv("reason", "spawnFailed").kv("err", child.error().message());
    return;
  }
  log::info("shell.browser").kv("window", w.label()).kv("pid", static_cast<int64_t>(child->pid()));
  std::string label = w.label();
  // A mark left by an earlier browser would make a new one that fails at once look like one the
  // user closed.
  browser_->opened.erase(label);
  // Called with browser_->mu held, as main_pipe_start expects.
  if (pipe_fds[1] >= 0) main_pipe_start(label, pipe_fds[1], pipe_fds[2]);
  browser_->children.emplace(label, std::move(*child));
  // The pid tells the watcher whether the entry is still its own browser, since webview_reload can
  // put another one under the same label.
  const pid_t pid = browser_->children.at(label).pid();
  browser_->watchers.emplace_back([this, label, pid] {
    for (;;) {
      std::optional<uint32_t> code;
      std::function<void(uint32_t)> failed;
      bool opened = false;
      {
        std::lock_guard lk(browser_->mu);
        auto it = browser_->children.find(label);
        if (it == browser_->children.end() || it->second.pid() != pid) return;
        auto st = it->second.try_wait();
        // A state that cannot be read counts as an end with code 1; code stays empty while the
        // process runs.
        if (!st || *st) code = st ? **st : 1;
        opened = browser_->opened.contains(label);
        // Ended by a signal from outside (terminate() reports 1): the
        // browser failed, which its handler answers.
        if (code && *code > 128 && *code <= 128 + 64)
          if (auto f = browser_->failed.find(label); f != browser_->failed.end()) failed = f->second;
        // Reached with a handler only for codes 129 to 192, such as 139, which is 128 plus signal
        // 11. The entry goes, so the handler can have a new browser started under this label.
        if (failed) browser_->children.erase(it);
      }
      if (failed) {
        log::warn("shell.browser_failed").kv("window", label).kv("code", *code);
        post([failed] { failed(0); });
        return;
      }
      if (code && !opened && label == "main") {
        // It never showed the page: nothing the user closed. The app stays
        // up, and the terminal that started it is told where the page is.
        log::warn("shell.browser_failed").kv("window", label).kv("code", *code).kv("opened", 0);
        say_page_address("the window cannot open: its browser ended before it showed the page (exit code " +
                         std::to_string(*code) + ")");
        return;
      }
      if (code) {
        // The user closed the browser window: the shell's close request.
        post([this, label] {
          // Looked up again on the main thread, since the window may have closed before this task
          // runs.
          if (auto* win = window(label)) window_event(*win, WindowEventKind::close_requested);
        });
        return;
      }
      {
        std::unique_lock lk(loop_mu_);
        // Looks again after 250 ms, but waits on the loop's condition instead of sleeping, so that
        // exit() ends the watcher without that delay.
        if (loop_cv_.wait_for(lk, std::chrono::milliseconds(250), [&] { return exit_code_.has_value(); })) return;
      }
    }
  });
}

// Under browser_->mu. Events run on the pipe's own thread; what they ask of
// the app goes to the main thread.
void App::main_pipe_start(const std::string& label, int to_browser, int from_browser) {
  auto pipe = std::make_shared<DevToolsPipe>(to_browser, from_browser);
  // The pipe keeps the callback, so a strong pointer captured in it would keep the pipe alive by
  // itself.
  std::weak_ptr<DevToolsPipe> weak = pipe;
  browser_->pipes[label] = pipe;
  pipe->start(
      [this, label, weak](DevToolsEvent& e) {
        auto p = weak.lock();
        if (!p) return;
        if (e.method == "Target.attachedToTarget") {
          const auto& info = e.params.at("targetInfo").as_object();
          if (info.at("type").as_string() != "page") return;
          std::string session(e.params.at("sessionId").as_string());
          {
            std::lock_guard lk(browser_->mu);
            // A page that attaches again overwrites both values, so later commands go to its
            // current session.
            browser_->page_sessions[label] = session;
            browser_->page_targets[label] = std::string(info.at("targetId").as_string());
          }
          // The page's own top-level navigations are asked of the guard.
          p->send("Fetch.enable",
                  bj::object{{"patterns", bj::array{bj::object{{"urlPattern", "*"}, {"resourceType", "Document"},
                                                               {"requestStage", "Request"}}}}},
                  session);
          // Sent after Fetch.enable, so a target held at its start cannot load before its
          // navigations are paused for the guard.
          p->send("Runtime.runIfWaitingForDebugger", {}, session);
        } else if (e.method == "Fetch.requestPaused") {
          const auto& o = e.params.as_object();
          std::string id(o.at("requestId").as_string());
          std::string url(o.at("request").as_object().at("url").as_string());
          // The main frame's id is its target's; a frame inside the page is
          // no navigation of the window.
          std::function<bool(std::string_view, std::string_view)> guard;
          bool top = false;
          {
            std::lock_guard lk(browser_->mu);
            // Copied under the lock and called after its release, so the guard may use App methods
            // that take browser_->mu.
            guard = browser_->navigation;
            const auto* frame = o.if_contains("frameId");
            auto t = browser_->page_targets.find(label);
            top = frame && frame->is_string() && t != browser_->page_targets.end() && frame->as_string() == t->second;
          }
          // A frame inside the page passes unasked, as does everything while no guard is set. The
          // guard runs here, on the pipe's thread and not on the main one. The request stays
          // paused until one of the two answers below is sent.
          bool allow = !top || !guard || guard(label, url);
          // An aborted navigation leaves the page where it was (no error page).
          if (allow) p->send("Fetch.continueRequest", bj::object{{"requestId", id}}, e.session);
          else p->send("Fetch.failRequest", bj::object{{"requestId", id}, {"errorReason", "Aborted"}}, e.session);
        } else if (e.method == "Target.targetCrashed" || e.method == "Inspector.targetCrashed") {
          std::function<void(uint32_t)> failed;
          {
            std::lock_guard lk(browser_->mu);
            if (auto f = browser_->failed.find(label); f != browser_->failed.end()) failed = f->second;
          }
          log::warn("shell.browser_failed").kv("window", label).kv("renderer", 1);
          // A crashed renderer of the page: kind 1.
          if (failed) post([failed] { failed(1); });
        }
      },
      [](const std::string&) {});
  pipe->send("Target.setDiscoverTargets", bj::object{{"discover", true}}, "");
  // With flatten the page's messages share this pipe and carry a session id, which is why the
  // handler stores it and passes it back.
  pipe->send("Target.setAutoAttach", bj::object{{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, "");
}

// The guard returns true to let a navigation go ahead. It replaces the one before and applies from
// the next paused request on.
void App::set_navigation_guard(std::function<bool(std::string_view label, std::string_view url)> guard) {
  std::lock_guard lk(browser_->mu);
  browser_->navigation = std::move(guard);
}

// One handler per window, a new one replacing the old. It is called from the main loop, not from
// the thread that noticed the failure.
std::expected<void, std::string> App::webview_on_process_failed(std::string_view label,
                                                                std::function<void(uint32_t)> handler) {
  if (!window(label)) return std::unexpected(std::string("window not found"));
  std::lock_guard lk(browser_->mu);
  browser_->failed[std::string(label)] = std::move(handler);
  return {};
}

// With an open pipe and a known session the page is reloaded in place, and a failure of that is
// returned without a restart. Otherwise the browser process is ended and a new one started.
std::expected<void, std::string> App::webview_reload(std::string_view label) {
  Window* w = window(label);
  if (!w) return std::unexpected(std::string("window not found"));
  if (headless_) return std::unexpected(std::string("the page has no browser window"));
  {
    std::shared_ptr<DevToolsPipe> pipe;
    std::string session;
    {
      std::lock_guard lk(browser_->mu);
      if (auto it = browser_->pipes.find(std::string(label)); it != browser_->pipes.end() && !it->second->closed()) {
        // The copy keeps the pipe alive through the wait below even if shutdown() takes it out of
        // the map. The wait must not hold browser_->mu, which the pipe's event callback needs.
        pipe = it->second;
        if (auto s = browser_->page_sessions.find(std::string(label)); s != browser_->page_sessions.end()) session = s->second;
      }
    }
    // The page reloaded in its window (a crashed renderer comes back).
    if (pipe && !session.empty()) {
      auto r = pipe->call_wait("Page.reload", {}, session, std::chrono::seconds(5));
      if (r) return {};
      return std::unexpected(r.error());
    }
  }
  {
    std::lock_guard lk(browser_->mu);
    if (auto it = browser_->children.find(std::string(label)); it != browser_->children.end()) {
      it->second.terminate();
      // With the entry gone the watcher ends quietly. Left in place, the terminated browser could
      // be taken for one the user closed, and the window would close too.
      browser_->children.erase(it);
    }
  }
  open_browser_for(*w);
  return {};
}

void App::post(std::function<void()> fn) {
  // Told under the lock, so the end of the app (which takes it last) comes
  // after every post that returned.
  std::lock_guard lk(loop_mu_);
  tasks_.push_back(std::move(fn));
  loop_cv_.notify_all();
}

int App::run() {
  main_thread_.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(loop_mu_);
      loop_cv_.wait(lk, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      // Checked before the queue, so tasks still waiting when exit() is called do not run.
      if (exit_code_) return *exit_code_;
      // Moved out and run without the lock, so that a task can itself call post() or exit().
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      // A std::exception ends only its own task; it is logged and the loop goes on with the next
      // one.
      task();
    } catch (const std::exception& e) {
      log::error("shell.task_failed").kv("err", log::single_line(e.what()));
    }
  }
}

void App::exit(int code) {
  {
    std::lock_guard lk(loop_mu_);
    // The first code stays, so the exit(0) in shutdown() does not replace one given earlier.
    if (!exit_code_) exit_code_ = code;
  }
  loop_cv_.notify_all();
}

std::expected<void, std::string> App::emit(std::string_view event, const bj::value& payload) {
  if (!event_name_valid(event))
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  bj::object frame{{"event", bj::string_view(event.data(), event.size())}, {"payload", payload}};
  server_->broadcast(bj::serialize(frame));
  return {};
}

// payload_json must already be valid JSON, as it is put into the frame unchecked.
std::expected<void, std::string> App::emit_serialized(std::string_view event, std::string_view payload_json) {
  if (!event_name_valid(event))
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  // A valid name needs no escaping inside its quotes.
  std::string frame;
  // The fixed parts take 10 + 12 + 1 = 23 bytes, so with 24 spare the frame is built in one
  // allocation.
  frame.reserve(payload_json.size() + event.size() + 24);
  frame.append("{\"event\":\"").append(event).append("\",\"payload\":").append(payload_json).append("}");
  server_->broadcast(std::move(frame));
  return {};
}

// write appends the payload directly to the frame, which saves building a large one apart and
// copying it. It must only append, and what it appends must be valid JSON. size_hint just sizes
// the buffer.
std::expected<void, std::string> App::emit_written(
    std::string_view event, size_t size_hint,
    const std::function<std::expected<void, std::string>(std::string&)>& write) {
  if (!event_name_valid(event))
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  std::string frame;
  frame.reserve(size_hint + event.size() + 24);
  frame.append("{\"event\":\"").append(event).append("\",\"payload\":");
  // On an error the half-written frame is dropped here and nothing is broadcast.
  if (auto w = write(frame); !w) return w;
  frame.push_back('}');
  server_->broadcast(std::move(frame));
  return {};
}

bool App::events_gather_begin() { return server_->gather_begin(); }

void App::events_gather_end() { server_->gather_end(); }

std::expected<void, std::string> App::emit_serialized_paced(std::string_view event, std::string_view payload_json,
                                                            size_t mark, std::chrono::milliseconds limit) {
  // Once a wait ran out the pages are not waited for again until they
  // catch up: a page that stopped reading is then dropped as before, and
  // the others do not crawl behind it meanwhile.
  if (server_->event_backlog() <= mark) {
    pacing_gave_up_.store(false);
  } else if (!pacing_gave_up_.load()) {
    // With mark 100 and limit 50 ms, a backlog of 130 is polled about every millisecond until it
    // is down to 100 or the 50 ms are over. The event is sent in either case.
    auto until = std::chrono::steady_clock::now() + limit;
    while (server_->event_backlog() > mark && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (server_->event_backlog() > mark) pacing_gave_up_.store(true);
  }
  return emit_serialized(event, payload_json);
}

// The handler can set prevent_close to keep the window open. Events of other kinds end after the
// handler.
void App::window_event(Window& w, WindowEventKind kind) {
  WindowEvent e{kind, false};
  if (window_events_) window_events_(w, e);
  if (kind != WindowEventKind::close_requested || e.prevent_close) return;
  dialogs_.window_closed(w.label());
  // Closed: the window is gone; when none is left the app ends.
  {
    std::lock_guard lk(browser_->mu);
    // Terminated but not erased: the watcher still sees the process end, and a close request it
    // then posts finds no window.
    if (auto it = browser_->children.find(w.label()); it != browser_->children.end()) it->second.terminate();
  }
  bool last;
  {
    std::lock_guard lk(mu_);
    // This destroys the window that w refers to, so nothing after it may use w.
    windows_.erase(w.label());
    last = windows_.empty();
  }
  if (last) exit(0);
}

void App::invoke(Invocation inv) {
  // std::function needs a target it can copy, so the invocation travels in a shared pointer.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  post([this, shared] { dispatch(*shared); });
}

void App::dispatch(Invocation& inv) {
  // The permission sets decide before any handler sees the call.
  if (auto ok = config_.acl.admit(inv.cmd, inv.window_label, inv.local_origin); !ok) {
    inv.responder.reject(ok.error());
    return;
  }
  // A handler that returns true has taken charge of the answer; false means that it gave none, and
  // the call is rejected at the end.
  bool handled = false;
  if (is_plugin_key(inv.cmd)) {
    auto key = plugin_key_split(inv.cmd);
    // Copied under mu_ and called after its release, so a plugin can use App methods that lock
    // mu_.
    InvokeHandler h;
    if (key) {
      std::lock_guard lk(mu_);
      if (auto it = plugins_.find(key->plugin); it != plugins_.end()) h = it->second;
    }
    // A registered handler stands in for core_command, which is not asked even when the handler
    // returns false. A plugin key that cannot be split goes on to the rejection below.
    if (h) handled = h(inv);
    else if (key) handled = core_command(inv, std::string(key->plugin), std::string(key->command));
  } else if (dialogs_.picker_command(inv)) {
    handled = true;
  } else if (app_handler_) {
    // Sees only keys without the plugin prefix that the folder picker has left alone.
    handled = app_handler_(inv);
  }
  if (!handled) inv.responder.reject("Command " + inv.cmd + " not found");
}

// Serves the built-in plugin commands. true means that the answer is taken care of, false that
// module or op is unknown and dispatch() has to reject the call.
bool App::core_command(Invocation& inv, const std::string& module, const std::string& op) {
  auto& r = inv.responder;
  // For operations without a result: success resolves with null, a failure rejects with its text.
  auto done = [&](const std::expected<void, std::string>& e) {
    if (e) r.resolve(nullptr);
    else r.reject(e.error());
  };
  if (module == "window") {
    // The window named, or the calling one (also for a label of another type).
    auto named = args_of<WindowArgs>(inv);
    // Missing or unreadable arguments fall back to the calling window, while a label that names no
    // window is rejected below.
    std::string label = named && named->label ? *named->label : inv.window_label;
    Window* w = window(label);
    if (!w) {
      r.reject("window not found");
      return true;
    }
    if (op == "close") {
      // The close can destroy w, so only the responder is used after it.
      window_event(*w, WindowEventKind::close_requested);
      r.resolve(nullptr);
    } else if (op == "minimize") done(w->minimize());
    else if (op == "show") done(w->show());
    else if (op == "hide") done(w->hide());
    else if (op == "set_focus") done(w->focus());
    else if (op == "start_dragging") done(w->start_dragging());
    else if (op == "toggle_maximize" || op == "internal_toggle_maximize") done(w->toggle_maximize());
    else if (op == "title") r.resolve(bj::value(w->title()));
    else if (op == "is_visible") {
      auto v = w->is_visible();
      v ? r.resolve(*v) : r.reject(v.error());
    } else if (op == "is_maximized") r.resolve(w->is_maximized());
    else if (op == "inner_position" || op == "outer_position") {
      auto p = w->position();
      p ? r.resolve(bj::object{{"x", p->x}, {"y", p->y}}) : r.reject(p.error());
    }
    else if (op == "is_minimized") r.resolve(w->is_minimized());
    else if (op == "is_focused") r.resolve(w->is_focused());
    else if (op == "is_decorated") r.resolve(w->decorated());
    else if (op == "inner_size" || op == "outer_size") {
      auto s = op == "inner_size" ? w->inner_size() : w->outer_size();
      s ? r.resolve(size_json(*s)) : r.reject(s.error());
    } else if (op == "available_monitors") {
      auto ms = w->available_monitors();
      if (!ms) {
        r.reject(ms.error());
        return true;
      }
      bj::array a;
      for (const auto& m : *ms) {
        a.push_back(bj::object{{"name", m.name ? bj::value(*m.name) : bj::value(nullptr)},
                               {"size", size_json({m.width, m.height})},
                               {"position", bj::object{{"x", m.x}, {"y", m.y}}},
                               {"scaleFactor", m.scale}});
      }
      r.resolve(a);
    } else return false;
    return true;
  }
  if (module == "clipboard-manager") {
    if (op == "read_text") {
      // This text is the app's own or the test file's; the display's clipboard is not asked.
      auto t = clipboard_text();
      t ? r.resolve(bj::value(*t)) : r.reject("The clipboard contents were not available in the requested format or the clipboard is empty.");
    } else if (op == "write_text") {
      auto a = args_of<TextArgs>(inv);
      if (!a) r.reject(a.error());
      else {
        set_clipboard_text(a->text);
        r.resolve(nullptr);
      }
    } else if (op == "read_image") {
      r.reject("The clipboard contents were not available in the requested format or the clipboard is empty.");
    } else return false;
    return true;
  }
  if (module == "opener") {
    if (op != "open_url" && op != "reveal_item_in_dir") return false;
    if (op == "reveal_item_in_dir") {
      r.reject("reveal is not available on this platform");
      return true;
    }
    auto url = arg_string(inv, "url");
    if (!url) {
      r.reject(url.error());
      return true;
    }
    if (!config_.acl.url_allowed(*url)) {
      r.reject("Not allowed to open url " + *url);
      return true;
    }
    auto opener = find_on_path("xdg-open");
    if (!opener) {
      r.reject("no program to open urls is available");
      return true;
    }
    // The URL is a single argument and passes through no shell. Success means that xdg-open was
    // started, not that the URL opened.
    auto child = Child::spawn(Command{*opener, {*url}}, Stdio::null(), Stdio::null(), Stdio::null());
    child ? r.resolve(nullptr) : r.reject(child.error().message());
    return true;
  }
  if (module == "dialog") {
    if (op != "open" && op != "message") return false;
    if (op == "open") dialogs_.open(inv);
    // No native message box here: say so instead of a fake answer.
    else r.reject("dialogs are not available on this platform");
    return true;
  }
  if (module == "event") {
    if (op == "listen" || op == "unlisten") {
      // Events go out by broadcast and no list of listeners is kept here, so there is nothing to
      // add or remove.
      r.resolve(nullptr);
      return true;
    }
    if (op == "emit" || op == "emit_to") {
      auto ev = arg_string(inv, "event");
      if (!ev) {
        r.reject(ev.error());
        return true;
      }
      const auto* o = inv.args.if_object();
      // A missing payload is sent as null. emit checks the name, and its error rejects the call.
      bj::value payload = o && o->contains("payload") ? o->at("payload") : bj::value(nullptr);
      done(emit(*ev, payload));
      return true;
    }
    return false;
  }
  return false;
}

AssetResponse App::asset_for(std::string_view path) const {
  // The folder dialogs' pages come first, so they are served even when no assets are configured.
  if (auto page = FolderDialogs::page(path)) return *page;
  if (!config_.assets) return AssetResponse{404, "not found", "text/plain", std::nullopt, {}};
  auto r = asset_answer(*config_.assets, config_.csp, path);
  if (r.content_type != "text/html") return r;
  std::shared_ptr<const std::function<bool(std::string_view)>> shown;
  {
    std::lock_guard lk(mu_);
    // The pointer is copied under the lock and the function runs after its release, so
    // set_page_sections can replace it while an answer is being built.
    shown = page_sections_;
  }
  if (shown) r.body = page_sections_apply(std::move(r.body), *shown);
  return r;
}

void App::set_page_sections(std::function<bool(std::string_view name)> shown) {
  auto f = std::make_shared<const std::function<bool(std::string_view)>>(std::move(shown));
  std::lock_guard lk(mu_);
  page_sections_ = std::move(f);
}

std::optional<std::string> App::clipboard_text() const {
  std::lock_guard lk(mu_);
  // When the variable names a file, that file is the clipboard: set_clipboard_text writes it and
  // this reads it anew on each call. An unreadable file counts as no text.
  if (const char* hook = std::getenv("QUORRIN_TEST_CLIPBOARD_TEXT"); hook && *hook) {
    auto bytes = fs::read_file(hook);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  return clipboard_;
}

void App::set_clipboard_text(std::string t) {
  std::lock_guard lk(mu_);
  if (const char* hook = std::getenv("QUORRIN_TEST_CLIPBOARD_TEXT"); hook && *hook) {
    if (auto w = fs::atomic_write(hook, t); !w) log::warn("shell.clipboard_hook").kv("err", fs::error_kind_text(w.error()));
    return;
  }
  clipboard_ = std::move(t);
}

namespace {

// The PNG the display's clipboard holds, through xclip: none without a
// display, without xclip, when the clipboard holds no picture, or when the
// answer is larger than `cap` or slower than `limit`.
std::optional<std::string> x_clipboard_png(std::chrono::milliseconds limit, size_t cap) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  Command cmd;
  cmd.program = "xclip";
  cmd.args = {"-selection", "clipboard", "-target", "image/png", "-out"};
  auto piped = spawn_piped(cmd);
  if (!piped) return std::nullopt;
  ::close(piped->in);
  os::Fd out(piped->out);
  // One deadline for the whole read: an answer that trickles in cannot extend it, because left is
  // worked out anew in each round.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string bytes;
  char buf[65536];
  bool whole = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // A signal only interrupts the wait; the next round goes on with the time that is left.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      // Only end of file shows that the picture came in full. After a timeout, an error or too
      // many bytes whole stays false, and what was read is thrown away.
      whole = true;
      break;
    }
    // Tested before the append, so bytes cannot grow past cap, while exactly cap bytes still pass.
    if (bytes.size() + static_cast<size_t>(n) > cap) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (!whole) {
    piped->child.terminate();
    (void)piped->child.wait_for(std::chrono::seconds(1));
    return std::nullopt;
  }
  auto code = piped->child.wait_for(std::chrono::seconds(1));
  // No picture when the state cannot be read, the process has not ended within the second, its
  // exit code is not 0 or it wrote nothing.
  if (!code || !*code || **code != 0 || bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<ClipboardPicture> App::clipboard_picture() const {
  auto decoded = [](const std::string& bytes) -> std::optional<ClipboardPicture> {
    auto px = image::decode_rgba(bytes);
    if (!px) return std::nullopt;
    return ClipboardPicture{px->width, px->height, std::move(px->pixels)};
  };
  {
    std::lock_guard lk(mu_);
    // The test file wins over everything else, even when it cannot be read or decoded.
    if (const char* hook = std::getenv("QUORRIN_TEST_CLIPBOARD_PICTURE"); hook && *hook) {
      auto bytes = fs::read_file(hook);
      if (!bytes) return std::nullopt;
      return decoded(*bytes);
    }
    // A picture set by the app comes before the display's. Without one xclip is asked, with limits
    // of 5 seconds and 64 * 1048576 = 67108864 bytes.
    if (clipboard_picture_) return clipboard_picture_;
  }
  // The display's clipboard, read outside the lock: a picture copied in
  // another program of this desktop.
  if (auto png = x_clipboard_png(std::chrono::seconds(5), size_t(64) << 20)) return decoded(*png);
  return std::nullopt;
}

void App::set_clipboard_picture(ClipboardPicture p) {
  std::lock_guard lk(mu_);
  clipboard_picture_ = std::move(p);
}

}  // namespace quorrin::platform::shell
