#include "platform/shell/app.h"
#include "platform/shell/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/image/image.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "platform/process.h"
#include "platform/shell/server.h"

namespace quorrin::platform::shell {

namespace bj = boost::json;

bool event_name_valid(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

std::string new_key() {
  std::array<uint8_t, 32> b{};
  crypto::random_bytes(b);
  return crypto::hex_lower(std::span<const uint8_t>(b));
}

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
    if (c == std::string_view::npos) break;
    at = c + 1;
  }
  return std::nullopt;
}

bool display_present() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

bj::value size_json(PhysicalSize s) { return bj::object{{"width", s.width}, {"height", s.height}}; }

}  // namespace

// The browser windows the shell started, one per window label.
struct App::Browser {
  std::mutex mu;
  std::map<std::string, Child> children;
  std::vector<std::thread> watchers;
};

App::App(AppConfig config) : config_(std::move(config)), browser_(std::make_unique<Browser>()) {
  auto monitors = config_.monitors;
  if (monitors.empty()) monitors.push_back(Monitor{"Screen 1", 1920, 1080, 0, 0, 1.0});
  screen_ = std::make_unique<FixedScreen>(std::move(monitors));
  server_ = std::make_unique<Server>(*this, config_.limits);
  for (const auto& wc : config_.windows) create_window(wc);
}

App::~App() { shutdown(); }

void App::shutdown() {
  exit(0);  // the browser watchers end with the loop
  drop_hook_.reset();
  server_->stop();
  withdraw_address();
  std::vector<std::thread> watchers;
  {
    std::lock_guard lk(browser_->mu);
    for (auto& [label, child] : browser_->children) child.terminate();
    watchers.swap(browser_->watchers);
  }
  for (auto& t : watchers) t.join();
}

Window* App::window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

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
    label = opener.label() + "-popup-" + std::to_string(++popups_);
  }
  WindowConfig c;
  c.label = label;
  c.url = req.url;
  create_window(c);
  return label;
}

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
  return ref;
}

Tray* App::tray(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

std::expected<Tray*, std::string> App::add_tray(TrayConfig c) {
  std::lock_guard lk(mu_);
  if (trays_.contains(c.id)) return std::unexpected("a tray with the id " + c.id + " exists");
  auto id = c.id;
  auto t = std::make_unique<Tray>(std::move(c));
  Tray* p = t.get();
  trays_[id] = std::move(t);
  return p;
}

void App::register_plugin(std::string name, InvokeHandler h) {
  std::lock_guard lk(mu_);
  plugins_[std::move(name)] = std::move(h);
}

void App::set_byte_member(std::string cmd, std::string key) {
  std::lock_guard lk(mu_);
  byte_members_[std::move(cmd)] = std::move(key);
}

std::string App::byte_member(std::string_view cmd) const {
  std::lock_guard lk(mu_);
  auto it = byte_members_.find(cmd);
  return it == byte_members_.end() ? std::string() : it->second;
}

std::string App::origin() const { return server_->port() ? "http://127.0.0.1:" + std::to_string(server_->port()) : ""; }

std::string App::window_url(std::string_view label) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(std::string(label));
  auto w = windows_.find(label);
  if (it == keys_.end() || w == windows_.end()) return {};
  std::string path = w->second->url();
  if (path.empty() || path.front() != '/') path = "/" + path;
  return origin() + path + "#key=" + it->second;
}

std::expected<std::string, std::string> App::asset_grant(std::string_view label, const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("not an absolute path"));
  std::string token = new_key();
  std::lock_guard lk(mu_);
  if (!keys_.contains(std::string(label))) return std::unexpected(std::string("no such window"));
  asset_grants_[token] = AssetGrant{std::string(label), path};
  asset_order_.push_back(token);
  while (asset_order_.size() > 1024) {
    asset_grants_.erase(asset_order_.front());
    asset_order_.pop_front();
  }
  return "/asset/" + token + "/" + percent_encode(path);
}

bool App::asset_granted(std::string_view token, const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = asset_grants_.find(std::string(token));
  return it != asset_grants_.end() && it->second.path == path;
}

void App::asset_withdraw(std::string_view label) {
  std::lock_guard lk(mu_);
  std::erase_if(asset_grants_, [&](const auto& kv) { return kv.second.label == label; });
  std::erase_if(asset_order_, [&](const std::string& t) { return !asset_grants_.contains(t); });
}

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
  auto port = server_->start();
  if (!port) return std::unexpected(port.error());
  if (!config_.url_file.empty()) server_->set_address_file(config_.url_file.string());
  bool browser = config_.open_browser && display_present() && !config_.browser_profile_dir.empty();
  headless_ = !browser;
  started_ = true;
  if (const char* hook = std::getenv("QUORRIN_TEST_DROP"); hook && *hook && !drop_hook_)
    drop_hook_ = std::make_unique<DropHookWatcher>(hook, [this](bj::object ev) {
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
      published_url_ = url;
    }
  }
  if (headless_) {
    std::printf("quorrin: no browser window; the page is at %s/ (its address with the window key is in %s)\n",
                origin().c_str(), config_.url_file.c_str());
    std::fflush(stdout);
  }
}

void App::withdraw_address() {
  std::string url;
  {
    std::lock_guard lk(mu_);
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
    for (auto& [l, w] : windows_) all.push_back(w.get());
  }
  for (auto* w : all) open_browser_for(*w);
}

void App::open_browser_for(Window& w) {
  if (headless_ || !started_) return;
  std::lock_guard lk(browser_->mu);
  if (auto it = browser_->children.find(w.label()); it != browser_->children.end()) {
    auto st = it->second.try_wait();
    if (st && !*st) return;  // still open
    browser_->children.erase(it);
  }
  auto chromium = find_on_path("chromium");
  if (!chromium) {
    log::warn("shell.browser").kv("reason", "chromiumNotFound");
    return;
  }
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
  auto child = Child::spawn(cmd, Stdio::null(), Stdio::null(), Stdio::null());
  if (!child) {
    log::warn("shell.browser").kv("reason", "spawnFailed").kv("err", child.error().message());
    return;
  }
  log::info("shell.browser").kv("window", w.label()).kv("pid", static_cast<int64_t>(child->pid()));
  std::string label = w.label();
  browser_->children.emplace(label, std::move(*child));
  browser_->watchers.emplace_back([this, label] {
    for (;;) {
      std::optional<uint32_t> code;
      {
        std::lock_guard lk(browser_->mu);
        auto it = browser_->children.find(label);
        if (it == browser_->children.end()) return;
        auto st = it->second.try_wait();
        if (!st || *st) code = st ? **st : 1;
      }
      if (code) {
        // The user closed the browser window: the shell's close request.
        post([this, label] {
          if (auto* win = window(label)) window_event(*win, WindowEventKind::close_requested);
        });
        return;
      }
      {
        std::unique_lock lk(loop_mu_);
        if (loop_cv_.wait_for(lk, std::chrono::milliseconds(250), [&] { return exit_code_.has_value(); })) return;
      }
    }
  });
}

void App::post(std::function<void()> fn) {
  {
    std::lock_guard lk(loop_mu_);
    tasks_.push_back(std::move(fn));
  }
  loop_cv_.notify_all();
}

int App::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(loop_mu_);
      loop_cv_.wait(lk, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      if (exit_code_) return *exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::error("shell.task_failed").kv("err", log::single_line(e.what()));
    }
  }
}

void App::exit(int code) {
  {
    std::lock_guard lk(loop_mu_);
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

std::expected<void, std::string> App::emit_serialized(std::string_view event, std::string_view payload_json) {
  if (!event_name_valid(event))
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  // A valid name needs no escaping inside its quotes.
  std::string frame;
  frame.reserve(payload_json.size() + event.size() + 24);
  frame.append("{\"event\":\"").append(event).append("\",\"payload\":").append(payload_json).append("}");
  server_->broadcast(std::move(frame));
  return {};
}

std::expected<void, std::string> App::emit_written(
    std::string_view event, size_t size_hint,
    const std::function<std::expected<void, std::string>(std::string&)>& write) {
  if (!event_name_valid(event))
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  std::string frame;
  frame.reserve(size_hint + event.size() + 24);
  frame.append("{\"event\":\"").append(event).append("\",\"payload\":");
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
    auto until = std::chrono::steady_clock::now() + limit;
    while (server_->event_backlog() > mark && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (server_->event_backlog() > mark) pacing_gave_up_.store(true);
  }
  return emit_serialized(event, payload_json);
}

void App::window_event(Window& w, WindowEventKind kind) {
  WindowEvent e{kind, false};
  if (window_events_) window_events_(w, e);
  if (kind != WindowEventKind::close_requested || e.prevent_close) return;
  dialogs_.window_closed(w.label());
  // Closed: the window is gone; when none is left the app ends.
  {
    std::lock_guard lk(browser_->mu);
    if (auto it = browser_->children.find(w.label()); it != browser_->children.end()) it->second.terminate();
  }
  bool last;
  {
    std::lock_guard lk(mu_);
    windows_.erase(w.label());
    last = windows_.empty();
  }
  if (last) exit(0);
}

void App::invoke(Invocation inv) {
  auto shared = std::make_shared<Invocation>(std::move(inv));
  post([this, shared] { dispatch(*shared); });
}

void App::dispatch(Invocation& inv) {
  // The permission sets decide before any handler sees the call.
  if (auto ok = config_.acl.admit(inv.cmd, inv.window_label, inv.local_origin); !ok) {
    inv.responder.reject(ok.error());
    return;
  }
  bool handled = false;
  if (is_plugin_key(inv.cmd)) {
    auto key = plugin_key_split(inv.cmd);
    InvokeHandler h;
    if (key) {
      std::lock_guard lk(mu_);
      if (auto it = plugins_.find(key->plugin); it != plugins_.end()) h = it->second;
    }
    if (h) handled = h(inv);
    else if (key) handled = core_command(inv, std::string(key->plugin), std::string(key->command));
  } else if (dialogs_.picker_command(inv)) {
    handled = true;
  } else if (app_handler_) {
    handled = app_handler_(inv);
  }
  if (!handled) inv.responder.reject("Command " + inv.cmd + " not found");
}

bool App::core_command(Invocation& inv, const std::string& module, const std::string& op) {
  auto& r = inv.responder;
  auto done = [&](const std::expected<void, std::string>& e) {
    if (e) r.resolve(nullptr);
    else r.reject(e.error());
  };
  if (module == "window") {
    std::string label = inv.window_label;
    if (auto* o = inv.args.if_object(); o && o->contains("label") && (*o)["label"].is_string())
      label = std::string((*o)["label"].get_string());
    Window* w = window(label);
    if (!w) {
      r.reject("window not found");
      return true;
    }
    if (op == "close") {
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
      auto t = clipboard_text();
      t ? r.resolve(bj::value(*t)) : r.reject("The clipboard contents were not available in the requested format or the clipboard is empty.");
    } else if (op == "write_text") {
      auto t = arg_string(inv, "text");
      if (!t) r.reject(t.error());
      else {
        set_clipboard_text(*t);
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
      bj::value payload = o && o->contains("payload") ? o->at("payload") : bj::value(nullptr);
      done(emit(*ev, payload));
      return true;
    }
    return false;
  }
  return false;
}

AssetResponse App::asset_for(std::string_view path) const {
  if (auto page = FolderDialogs::page(path)) return *page;
  return config_.assets ? asset_answer(*config_.assets, config_.csp, path)
                        : AssetResponse{404, "not found", "text/plain", std::nullopt, {}};
}

std::optional<std::string> App::clipboard_text() const {
  std::lock_guard lk(mu_);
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

std::optional<ClipboardPicture> App::clipboard_picture() const {
  std::lock_guard lk(mu_);
  if (const char* hook = std::getenv("QUORRIN_TEST_CLIPBOARD_PICTURE"); hook && *hook) {
    auto bytes = fs::read_file(hook);
    if (!bytes) return std::nullopt;
    auto px = image::decode_rgba(*bytes);
    if (!px) return std::nullopt;
    return ClipboardPicture{px->width, px->height, std::move(px->pixels)};
  }
  return clipboard_picture_;
}

void App::set_clipboard_picture(ClipboardPicture p) {
  std::lock_guard lk(mu_);
  clipboard_picture_ = std::move(p);
}

}  // namespace quorrin::platform::shell
