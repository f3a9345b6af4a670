// The Linux webview host: one headless Chromium per user-data folder, each
// webview a page target of it driven over the DevTools pipe.
//
// Per browser: the browser session discovers targets and auto-attaches to
// every new page paused (waitForDebuggerOnStart), so a page the host did not
// create (window.open, a blank-target link) is closed before it runs or
// reaches the network; its request reached the opener's new-window hook
// from Page.windowOpen. Each such close is logged
// ("shell.webview_window_retired", with how it ended). Each page session,
// and each cross-origin frame's session below it (auto-attached the same
// way), gets the init script, the request veto (Fetch) and the nested
// auto-attach before it runs.
//
// A new page's first navigation costs about as much again as the load, so
// each running browser keeps one spare page (armed without a script, on
// about:blank) for the next webview; it is made once the tab that took the
// last one has loaded, never beside a load.
#include "platform/shell/webview.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/log/log.h"
#include "base/net/loopback_host.h"
#include "base/text/ascii.h"
#include "base/image/image.h"
#include "base/text/base64.h"
#include "platform/shell/chromium_browser.h"

namespace quorrin::platform::shell {

namespace bj = boost::json;

// ---------------------------------------------------------------------------
// Pure parts.

WebErrorStatus web_error_status_for_net_error(std::string_view e) {
  if (e.empty()) return WebErrorStatus::unknown;
  if (e.starts_with("net::")) e.remove_prefix(5);
  using S = WebErrorStatus;
  // Chromium's net errors as the page state classes them.
  static constexpr std::pair<std::string_view, S> kTable[] = {
      {"ERR_CERT_COMMON_NAME_INVALID", S::certificate_common_name_is_incorrect},
      {"ERR_CERT_DATE_INVALID", S::certificate_expired},
      {"ERR_BAD_SSL_CLIENT_AUTH_CERT", S::client_certificate_contains_errors},
      {"ERR_SSL_CLIENT_AUTH_CERT_NEEDED", S::client_certificate_contains_errors},
      {"ERR_CERT_REVOKED", S::certificate_revoked},
      {"ERR_CERT_AUTHORITY_INVALID", S::certificate_is_invalid},
      {"ERR_CERT_INVALID", S::certificate_is_invalid},
      {"ERR_CERT_CONTAINS_ERRORS", S::certificate_is_invalid},
      {"ERR_CERT_WEAK_KEY", S::certificate_is_invalid},
      {"ERR_CERT_WEAK_SIGNATURE_ALGORITHM", S::certificate_is_invalid},
      {"ERR_CERT_NON_UNIQUE_NAME", S::certificate_is_invalid},
      {"ERR_CERT_NAME_CONSTRAINT_VIOLATION", S::certificate_is_invalid},
      {"ERR_CERT_VALIDITY_TOO_LONG", S::certificate_is_invalid},
      {"ERR_CERT_UNABLE_TO_CHECK_REVOCATION", S::certificate_is_invalid},
      {"ERR_CERT_NO_REVOCATION_MECHANISM", S::certificate_is_invalid},
      {"ERR_CERT_SYMANTEC_LEGACY", S::certificate_is_invalid},
      {"ERR_CERT_KNOWN_INTERCEPTION_BLOCKED", S::certificate_is_invalid},
      {"ERR_ADDRESS_UNREACHABLE", S::server_unreachable},
      {"ERR_NETWORK_ACCESS_DENIED", S::server_unreachable},
      {"ERR_TIMED_OUT", S::timeout},
      {"ERR_CONNECTION_TIMED_OUT", S::timeout},
      {"ERR_INVALID_RESPONSE", S::error_http_invalid_server_response},
      {"ERR_EMPTY_RESPONSE", S::error_http_invalid_server_response},
      {"ERR_INVALID_HTTP_RESPONSE", S::error_http_invalid_server_response},
      {"ERR_RESPONSE_HEADERS_TOO_BIG", S::error_http_invalid_server_response},
      {"ERR_CONTENT_LENGTH_MISMATCH", S::error_http_invalid_server_response},
      {"ERR_INCOMPLETE_CHUNKED_ENCODING", S::error_http_invalid_server_response},
      {"ERR_INVALID_CHUNKED_ENCODING", S::error_http_invalid_server_response},
      {"ERR_CONTENT_DECODING_FAILED", S::error_http_invalid_server_response},
      {"ERR_RESPONSE_HEADERS_MULTIPLE_CONTENT_LENGTH", S::error_http_invalid_server_response},
      {"ERR_RESPONSE_HEADERS_MULTIPLE_LOCATION", S::error_http_invalid_server_response},
      {"ERR_RESPONSE_HEADERS_MULTIPLE_CONTENT_DISPOSITION", S::error_http_invalid_server_response},
      {"ERR_HTTP2_PROTOCOL_ERROR", S::error_http_invalid_server_response},
      {"ERR_SSL_PROTOCOL_ERROR", S::error_http_invalid_server_response},
      {"ERR_CONNECTION_ABORTED", S::connection_aborted},
      {"ERR_CONNECTION_RESET", S::connection_reset},
      {"ERR_CONNECTION_CLOSED", S::disconnected},
      {"ERR_INTERNET_DISCONNECTED", S::disconnected},
      {"ERR_NETWORK_CHANGED", S::disconnected},
      {"ERR_SOCKET_NOT_CONNECTED", S::disconnected},
      {"ERR_CONNECTION_REFUSED", S::cannot_connect},
      {"ERR_CONNECTION_FAILED", S::cannot_connect},
      {"ERR_ADDRESS_INVALID", S::cannot_connect},
      {"ERR_SOCKS_CONNECTION_FAILED", S::cannot_connect},
      {"ERR_PROXY_CONNECTION_FAILED", S::cannot_connect},
      {"ERR_TUNNEL_CONNECTION_FAILED", S::cannot_connect},
      {"ERR_NAME_NOT_RESOLVED", S::host_name_not_resolved},
      {"ERR_NAME_RESOLUTION_FAILED", S::host_name_not_resolved},
      {"ERR_ABORTED", S::operation_canceled},
      {"ERR_TOO_MANY_REDIRECTS", S::redirect_failed},
      {"ERR_UNSAFE_REDIRECT", S::redirect_failed},
      {"ERR_INVALID_REDIRECT", S::redirect_failed},
      {"ERR_INVALID_AUTH_CREDENTIALS", S::valid_authentication_credentials_required},
      {"ERR_UNEXPECTED_PROXY_AUTH", S::valid_proxy_authentication_required},
      {"ERR_PROXY_AUTH_REQUESTED", S::valid_proxy_authentication_required},
      {"ERR_PROXY_AUTH_UNSUPPORTED", S::valid_proxy_authentication_required},
  };
  for (const auto& [name, s] : kTable) {
    if (name == e) return s;
  }
  return S::unexpected_error;
}

std::string_view process_failure_kind_name(ProcessFailureKind k) {
  return k == ProcessFailureKind::render_exited ? "renderExited" : "browserExited";
}

namespace {

bool is_devtools_entry(const std::string& name) {
  std::string n = text::ascii_lower(name);
  return n == "inspectelement" || n.find("devtools") != std::string::npos ||
         n.find("developertools") != std::string::npos;
}

}  // namespace

std::size_t context_menu_strip_devtools(std::vector<ContextMenuItem>& items) {
  std::size_t removed = 0;
  for (std::size_t i = items.size(); i-- > 0;) {
    auto& it = items[i];
    if (is_devtools_entry(it.name)) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
      continue;
    }
    if (it.kind == ContextMenuItem::Kind::submenu) {
      std::size_t n = context_menu_strip_devtools(it.children);
      removed += n;
      if (n > 0 && it.children.empty()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return removed;
}

std::vector<ContextMenuItem> context_menu_at(const ContextMenuPoint& at) {
  using K = ContextMenuItem::Kind;
  std::vector<ContextMenuItem> m{{"back", "Back", K::command, {}}, {"forward", "Forward", K::command, {}},
                                 {"reload", "Reload", K::command, {}}, {"", "", K::separator, {}}};
  if (at.editable && at.selection) m.push_back({"cut", "Cut", K::command, {}});
  m.push_back({"copy", "Copy", K::command, {}});
  if (at.editable) m.push_back({"paste", "Paste", K::command, {}});
  m.push_back({"selectAll", "Select all", K::command, {}});
  m.push_back({"", "", K::separator, {}});
  m.push_back({"inspectElement", "Inspect", K::command, {}});
  return m;
}

namespace {

// ---------------------------------------------------------------------------
// URLs as the veto sees them.

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets kept for IPv6
  std::optional<uint32_t> port;
};

// The scheme, host and port of an absolute URL; none when it has no scheme.
std::optional<UrlParts> url_parts(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts p;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  p.scheme = text::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Special schemes take any run of slashes and backslashes before the host.
  size_t k = 0;
  while (k < rest.size() && (rest[k] == '/' || rest[k] == '\\')) ++k;
  if (k == 0) return p;
  rest.remove_prefix(k);
  auto end = rest.find_first_of("/\\?#");
  std::string_view auth = rest.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    host = auth.substr(0, close == std::string_view::npos ? auth.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':') port = auth.substr(close + 2);
  } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  p.host = text::ascii_lower(host);
  if (!port.empty()) {
    uint32_t v = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || v > 65535) return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    p.port = v;
  }
  return p;
}

std::optional<uint32_t> default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  auto pa = a.port ? a.port : default_port(a.scheme);
  auto pb = b.port ? b.port : default_port(b.scheme);
  if (a.scheme != b.scheme || pa != pb) return false;
  // A loopback origin is the same place however its host is spelled.
  return a.host == b.host || (net::loopback_host(a.host) && net::loopback_host(b.host));
}

// Why the layer refuses a URL in any frame, or none.
std::optional<std::string_view> refusal_for(std::string_view url, const std::vector<UrlParts>& own) {
  if (url == "about:blank" || url == "about:srcdoc") return std::nullopt;
  auto p = url_parts(url);
  if (!p) return kRefusedScheme;
  if (p->scheme == "data" || p->scheme == "blob") return std::nullopt;
  if (p->scheme != "http" && p->scheme != "https") return kRefusedScheme;
  for (const auto& o : own) {
    if (same_origin(*p, o)) return kRefusedOwnOrigin;
  }
  return std::nullopt;
}

std::vector<UrlParts> parse_origins(const std::vector<std::string>& origins) {
  std::vector<UrlParts> out;
  for (const auto& o : origins) {
    if (auto p = url_parts(o); p && !p->host.empty()) out.push_back(*p);
  }
  return out;
}

const bj::value* json_member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}
std::string str_of(const bj::value& v, std::string_view key) {
  const bj::value* m = json_member(v, key);
  return (m && m->is_string()) ? std::string(m->get_string()) : std::string();
}
std::optional<int64_t> int_of(const bj::value& v, std::string_view key) {
  const bj::value* m = json_member(v, key);
  if (!m) return std::nullopt;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->get_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->get_double());
  return std::nullopt;
}
bool bool_of(const bj::value& v, std::string_view key) {
  const bj::value* m = json_member(v, key);
  return m && m->is_bool() && m->get_bool();
}

bj::object rgba_json(Rgba c) {
  return bj::object{{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", static_cast<double>(c.a) / 255.0}};
}

// Window features "width=300,height=200,left=10,top=20" as the page gave them.
NewWindowFeatures features_of(const bj::value& list) {
  NewWindowFeatures f;
  if (!list.is_array()) return f;
  std::optional<uint32_t> w, h;
  std::optional<int32_t> x, y;
  for (const auto& e : list.get_array()) {
    if (!e.is_string()) continue;
    std::string_view s = e.get_string();
    auto eq = s.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = text::ascii_lower(s.substr(0, eq));
    std::string_view val = s.substr(eq + 1);
    int64_t n = 0;
    bool neg = !val.empty() && val[0] == '-';
    if (neg) val.remove_prefix(1);
    if (val.empty() || val.size() > 9) continue;
    bool ok = true;
    for (char c : val) {
      if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
      else n = n * 10 + (c - '0');
    }
    if (!ok) continue;
    if (neg) n = -n;
    if (key == "width" && n > 0) w = static_cast<uint32_t>(n);
    else if (key == "height" && n > 0) h = static_cast<uint32_t>(n);
    else if (key == "left") x = static_cast<int32_t>(n);
    else if (key == "top") y = static_cast<int32_t>(n);
  }
  if (w && h) f.size = PhysicalSize{*w, *h};
  if (x || y) f.position = PhysicalPosition{x.value_or(0), y.value_or(0)};
  return f;
}

class ChromiumWebview;
class ProfileBrowser;
struct HostCore;
WebviewResult<std::vector<uint8_t>> png_of_reply(DevToolsReply r);
bj::array veto_patterns(const std::vector<UrlParts>& own);
void arm_page_session(DevToolsPipe& pipe, const std::string& session, const std::string& init_script,
                      const std::vector<UrlParts>& own, bool top);
WebviewResult<bj::value> value_of_reply(DevToolsReply r);

constexpr std::chrono::milliseconds kEndGrace{3000};

// ---------------------------------------------------------------------------
// One Chromium and its pages.

class ProfileBrowser : public std::enable_shared_from_this<ProfileBrowser> {
 public:
  ProfileBrowser(std::weak_ptr<HostCore> core, std::filesystem::path dir, std::filesystem::path downloads,
          std::chrono::milliseconds command_timeout)
      : core_(std::move(core)), dir_(std::move(dir)), downloads_(std::move(downloads)),
        timeout_(command_timeout) {}
  // The pipe's threads end while every member they use is still there.
  ~ProfileBrowser() {
    if (proc_) {
      ending_.store(true);
      proc_->end(kEndGrace);
      proc_->pipe().shutdown();
    }
  }

  std::expected<void, std::string> start(const std::filesystem::path& chromium, std::chrono::milliseconds launch_timeout,
                                        const std::vector<std::string>& args);
  // Creates a page target and attaches to it, paused; the caller sets it up.
  std::expected<std::pair<std::string, std::string>, std::string> new_page();
  // The page kept ready for the next webview of the profile (running
  // about:blank, armed without a script: a new page's first navigation
  // costs as much again as the navigation itself), if there is one.
  std::optional<std::pair<std::string, std::string>> take_spare(ColorScheme& armed_with) {
    std::lock_guard lk(mu_);
    auto s = std::move(spare_);
    spare_.reset();
    armed_with = spare_scheme_;
    return s;
  }
  // Makes the next spare on a thread of its own, unless one is there.
  void refill_spare(std::vector<UrlParts> own);
  // No page of the profile is shown: a blank page of its own comes to the
  // front of the browser's window, so the page that was there is hidden to
  // itself, as a background tab of any browser is (it draws nothing, its
  // animation frames stop). Made on first use, on a thread of its own.
  void backdrop_front();
  void adopt(const std::string& target, const std::string& session, std::weak_ptr<ChromiumWebview> view);
  void forget(const std::string& target);
  std::size_t page_count();
  // A webview is being made on it (under the host's lock).
  void reserve(int d) { reserved_ += d; }
  bool idle() { return reserved_.load() == 0 && page_count() == 0; }
  bool ending() const { return ending_.load(); }
  // Ends the browser (its pages are closed already or go with it).
  void end() {
    ending_.store(true);
    if (proc_) proc_->end(kEndGrace);
  }
  bool gone() const { return exited_.load(); }
  DevToolsPipe& pipe() { return proc_->pipe(); }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::filesystem::path& downloads() const { return downloads_; }
  ColorScheme scheme() {
    std::lock_guard lk(mu_);
    return scheme_;
  }
  // Sets the profile's colour scheme on every page of it.
  void set_scheme(ColorScheme s);
  // Closes a page nobody here created, none of its requests let out.
  void retire_stranger(const std::string& target, const std::string& session);
  // Closes a retiring page; `how` it ended, for the log.
  void retire_now(const std::string& session, std::string_view how);
  static void retire_sweep(std::weak_ptr<ProfileBrowser> weak);
  // An event of a page being retired: handled here.
  bool on_retiring_event(DevToolsEvent& ev);

  // A window the page of `opener_target` asks for: the id its new-window
  // hook may open it with, while the hook runs.
  std::string window_begin(const std::string& opener_target);
  void window_end(const std::string& id);
  bool window_held(const std::string& id);
  std::shared_ptr<ChromiumWebview> view_of_target(const std::string& target);
  // A page opened for a window request, claimed or still to be decided.
  bool window_known(const std::string& target) {
    std::lock_guard lk(mu_);
    return opened_by_.contains(target) || pages_.contains(target);
  }
  // The held window's page, paused, claimed for a webview: waits for the
  // browser to attach it (its attach comes after the page's request).
  std::expected<std::pair<std::string, std::string>, std::string> window_claim(const std::string& id);

 private:
  bool on_inline(DevToolsEvent& ev);
  void on_event(DevToolsEvent& ev);
  void on_closed(const std::string& reason);
  std::shared_ptr<ChromiumWebview> view_of_session(const std::string& session);
  std::shared_ptr<ChromiumWebview> view_of_frame(const std::string& frame);
  void stranger_check(const std::string& target, const std::string& session);
  // Closes the pages attached during creates that none of them claimed,
  // once no create is under way; unlocks `lk`.
  void sweep_unclaimed(std::unique_lock<std::mutex>& lk);

  std::weak_ptr<HostCore> core_;
  const std::filesystem::path dir_;
  const std::filesystem::path downloads_;
  const std::chrono::milliseconds timeout_;
  std::unique_ptr<ChromiumProcess> proc_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> exited_{false};
  std::atomic<int> reserved_{0};

  std::mutex mu_;
  ColorScheme scheme_ = ColorScheme::light;
  // Pages being created: target id -> its session, once attached.
  std::map<std::string, std::string> attached_;
  std::set<std::string> creating_;
  int creates_in_flight_ = 0;
  std::map<std::string, std::weak_ptr<ChromiumWebview>> pages_;    // by target id
  std::map<std::string, std::weak_ptr<ChromiumWebview>> sessions_;  // every session of a page, frames too
  std::map<std::string, std::string> downloads_by_guid_;              // guid -> target id
  std::optional<std::pair<std::string, std::string>> spare_;          // target, session
  bool spare_making_ = false;
  std::string backdrop_;  // the blank front page's session, once made
  bool backdrop_making_ = false;
  ColorScheme spare_scheme_ = ColorScheme::light;
  std::condition_variable attached_cv_;
  // Pages attached paused that a page opened: target id -> (opener's
  // target id, session), until the event thread has seen their attach.
  std::map<std::string, std::pair<std::string, std::string>> opened_by_;
  std::map<std::string, std::string> windows_;  // held window id -> opener's target id
  // Session -> (target, when it is closed unasked) of a page being retired.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> retiring_;
  bool retire_sweeper_ = false;
};

// How long a retired page that asked for nothing runs before it is closed.
constexpr std::chrono::milliseconds kRetireGrace{1000};

// How long a hook opening a window waits for the browser to attach it.
constexpr std::chrono::milliseconds kWindowAttachWait{3000};
std::atomic<uint64_t> g_window_ids{1};

// ---------------------------------------------------------------------------
// The host's shared state, which webviews reach weakly.

struct HostCore : std::enable_shared_from_this<HostCore> {
  explicit HostCore(WebviewHostConfig c) : config(std::move(c)), own(parse_origins(config.refused_origins)) {}

  WebviewHostConfig config;
  std::mutex mu;
  std::vector<UrlParts> own;  // under mu
  std::map<std::string, std::shared_ptr<ChromiumWebview>, std::less<>> views;
  std::map<std::filesystem::path, std::shared_ptr<ProfileBrowser>> browsers;
  // Browsers being ended: their folder is not reused until they are gone.
  std::map<std::filesystem::path, std::shared_future<void>> ending;
  std::condition_variable enders_cv;
  int enders = 0;  // under mu
  std::mutex launch_mu;

  std::vector<UrlParts> own_origins() {
    std::lock_guard lk(mu);
    return own;
  }
  void view_closed(const std::string& label, const std::shared_ptr<ProfileBrowser>& b);
  void browser_gone(const std::shared_ptr<ProfileBrowser>& b);
  // Ends a browser on a thread of its own; called with `mu` held.
  void retire_locked(std::shared_ptr<ProfileBrowser> b);
};

// ---------------------------------------------------------------------------
// One page.

class ChromiumWebview final : public Webview, public std::enable_shared_from_this<ChromiumWebview> {
 public:
  ChromiumWebview(std::weak_ptr<HostCore> core, std::shared_ptr<ProfileBrowser> browser, WebviewOptions o)
      : core_(std::move(core)), browser_(browser), label_(o.label), dir_(browser->dir()),
        init_script_(std::move(o.init_script)), bounds_(o.bounds), visible_(o.visible),
        scale_(o.device_scale > 0 && o.device_scale <= 8 ? o.device_scale : 1.0),
        background_(o.transparent ? Rgba{0, 0, 0, 0} : o.background), scheme_(o.color_scheme),
        hooks_(std::move(o.hooks)) {}

  // Set up the paused page and start its first navigation.
  std::expected<void, std::string> setup(const std::string& target, const std::string& session,
                                         const std::string& url, bool spare,
                                         ColorScheme spare_scheme = ColorScheme::light);

  const std::string& label() const override { return label_; }
  const std::filesystem::path& user_data_dir() const override { return dir_; }
  bool closed() const override { return closed_.load(); }

  WebviewResult<void> show() override { return set_visible(true); }
  WebviewResult<void> hide() override { return set_visible(false); }
  bool visible() const override {
    std::lock_guard lk(mu_);
    return visible_;
  }
  WebviewResult<void> set_bounds(WebviewBounds b) override {
    if (closed()) return std::unexpected(std::string(kWebviewClosed));
    {
      std::lock_guard lk(mu_);
      bounds_ = b;
    }
    send_metrics();
    cast_sync();
    return {};
  }
  std::optional<WebviewBounds> bounds() const override {
    std::lock_guard lk(mu_);
    return bounds_;
  }
  WebviewResult<void> close() override;

  WebviewResult<void> navigate(const std::string& url) override;
  WebviewResult<void> reload() override { return fire("Page.reload", {}); }
  WebviewResult<void> go_back() override { return history_step(-1); }
  WebviewResult<void> go_forward() override { return history_step(1); }
  WebviewResult<void> stop() override {
    {
      // A navigation still to commit is cancelled with the rest.
      std::lock_guard lk(mu_);
      load_.pending = false;
      load_.loading = false;
      old_loaders_.clear();
    }
    return fire("Page.stopLoading", {});
  }
  std::string url() const override {
    std::lock_guard lk(mu_);
    return url_;
  }
  std::string title() const override {
    std::lock_guard lk(mu_);
    return title_;
  }
  WebviewLoadState load_state() const override {
    std::lock_guard lk(mu_);
    return load_;
  }
  WebviewResult<void> set_color_scheme(ColorScheme s) override {
    auto b = browser_.lock();
    if (!b || closed()) return std::unexpected(std::string(kWebviewClosed));
    b->set_scheme(s);
    return {};
  }
  WebviewResult<void> set_background(Rgba c) override {
    {
      std::lock_guard lk(mu_);
      background_ = c;
    }
    return fire("Emulation.setDefaultBackgroundColorOverride", {{"color", rgba_json(c)}});
  }
  std::future<WebviewResult<std::vector<uint8_t>>> capture_png() override;
  WebviewResult<void> dispatch_mouse(const MouseInput& m) override;
  WebviewResult<void> dispatch_key(const KeyInput& k) override;
  WebviewResult<void> send_mouse(const MouseInput& m) override { return taken("Input.dispatchMouseEvent", mouse_params(m)); }
  WebviewResult<void> send_key(const KeyInput& k) override { return taken("Input.dispatchKeyEvent", key_params(k)); }
  // An input the page took (or a second went by: one that closed its page
  // never answers).
  WebviewResult<void> taken(std::string_view method, bj::object params) {
    auto b = browser_.lock();
    if (!b || closed()) return std::unexpected(std::string(kWebviewClosed));
    auto r = b->pipe().call_wait(method, std::move(params), session_, std::chrono::milliseconds(1000));
    if (!r && r.error() != "timeout") return std::unexpected(r.error());
    return {};
  }
  WebviewResult<void> insert_text(const std::string& text) override {
    return fire("Input.insertText", {{"text", text}});
  }
  WebviewResult<void> set_composition(const std::string& text, int32_t selection_start,
                                      int32_t selection_end) override {
    return fire("Input.imeSetComposition",
                {{"text", text}, {"selectionStart", selection_start}, {"selectionEnd", selection_end}});
  }
  WebviewResult<void> ack_frame(int64_t ack) override {
    if (closed()) return std::unexpected(std::string(kWebviewClosed));
    if (ack != 0) return fire("Page.screencastFrameAck", {{"sessionId", ack}});
    // A new drawing surface: the frames start over with a whole one.
    cast_restart();
    return {};
  }
  // The browser forgets the frames it waits to hear of only when stopped,
  // and a document in a new renderer sends none until started again.
  void cast_restart() {
    bool was;
    {
      std::lock_guard lk(mu_);
      was = std::exchange(casting_, false);
    }
    if (was) fire("Page.stopScreencast", {});
    cast_sync();
  }
  WebviewResult<void> set_device_scale(double scale) override {
    if (closed()) return std::unexpected(std::string(kWebviewClosed));
    if (!(scale > 0 && scale <= 8)) return std::unexpected(std::string("badScale"));
    {
      std::lock_guard lk(mu_);
      if (scale_ == scale) return {};
      scale_ = scale;
    }
    send_metrics();
    cast_sync();
    return {};
  }
  // Starts the frames, restarts them at a new size, or stops them, as the
  // visibility, the bounds and the frame hook now want.
  void cast_sync();
  WebviewResult<std::vector<ContextMenuItem>> context_menu(double x, double y) override;
  std::future<WebviewResult<bj::value>> evaluate(std::string script,
                                                 std::optional<std::chrono::milliseconds> terminate_after = std::nullopt) override;
  WebviewResult<std::string> add_virtual_authenticator(const VirtualAuthenticatorOptions& o) override;
  WebviewResult<void> remove_virtual_authenticator(const std::string& id) override;
  void edit_hooks(const std::function<void(WebviewHooks&)>& fn) override {
    {
      std::lock_guard lk(hooks_mu_);
      fn(hooks_);
    }
    cast_sync();
  }

  // From the browser's event thread.
  void on_page_event(const std::string& session, DevToolsEvent& ev);
  // The main frame's page has loaded: its load event, or its return from
  // the back-forward cache (which fires none).
  void on_page_loaded();
  void on_attached_child(const std::string& parent_session, const bj::value& params);
  void on_window_open(const bj::value& params);
  void on_title_info(const std::string& raw_title);
  void ask_title();
  void on_crashed(const std::string& status);
  void on_browser_exited(const std::string& how);
  void on_target_gone();
  bool owns_frame(const std::string& frame) {
    std::lock_guard lk(mu_);
    return frame == target_ || frames_.contains(frame);
  }
  void on_download_begin(const bj::value& params);
  void on_download_progress(const bj::value& params);
  void apply_scheme(ColorScheme s) {
    fire("Emulation.setEmulatedMedia",
         {{"features", bj::array{bj::object{{"name", "prefers-color-scheme"},
                                            {"value", s == ColorScheme::dark ? "dark" : "light"}}}}});
  }
  const std::string& target() const { return target_; }
  // Its navigation hook's answer for a load that came through its opener.
  bool navigation_allowed(const std::string& url) {
    bool allow = true;
    with_hooks([&](WebviewHooks& h) {
      if (h.navigation) allow = h.navigation(url);
    });
    return allow && !closed();
  }
  void want_spare_after_load() { wants_spare_.store(true); }

 private:
  WebviewResult<void> set_visible(bool on) {
    if (closed()) return std::unexpected(std::string(kWebviewClosed));
    {
      std::lock_guard lk(mu_);
      visible_ = on;
    }
    cast_sync();
    return {};
  }
  static bj::object key_params(const KeyInput& k);
  static bj::object mouse_params(const MouseInput& m);
  void on_screencast_frame(const bj::value& p);
  WebviewResult<void> fire(std::string_view method, bj::object params, std::string_view session = {}) {
    auto b = browser_.lock();
    if (!b || closed()) return std::unexpected(std::string(kWebviewClosed));
    b->pipe().send(method, std::move(params), session.empty() ? std::string_view(session_) : session);
    return {};
  }
  WebviewResult<bj::value> call(std::string_view method, bj::object params) {
    auto b = browser_.lock();
    if (!b || closed()) return std::unexpected(std::string(kWebviewClosed));
    return b->pipe().call_wait(method, std::move(params), session_, b->timeout());
  }
  WebviewResult<void> history_step(int delta);
  void send_metrics() {
    WebviewBounds b{0, 0, kOffscreenWidth, kOffscreenHeight};
    double scale;
    {
      std::lock_guard lk(mu_);
      if (bounds_ && bounds_->width > 0 && bounds_->height > 0) b = *bounds_;
      scale = scale_;
    }
    fire("Emulation.setDeviceMetricsOverride",
         {{"width", b.width}, {"height", b.height}, {"deviceScaleFactor", scale}, {"mobile", false}});
  }
  // Arms a session (the page's or a frame's) before it runs.
  void arm_session(const std::string& session, bool top);
  void on_request_paused(const std::string& session, const bj::value& p);
  // Hooks run one at a time and never once close() has returned.
  // Runs the closed hook; the caller set `closed_` under hook_call_mu_.
  void tell_closed() {
    std::function<void()> hook;
    {
      std::lock_guard lk(hooks_mu_);
      hook = hooks_.closed;
    }
    if (hook) hook();
  }
  template <class F>
  void with_hooks(F&& f) {
    std::lock_guard call(hook_call_mu_);
    if (closed_.load()) return;
    WebviewHooks h;
    {
      std::lock_guard lk(hooks_mu_);
      h = hooks_;
    }
    f(h);
  }

  std::weak_ptr<HostCore> core_;
  std::weak_ptr<ProfileBrowser> browser_;
  const std::string label_;
  const std::filesystem::path dir_;
  const std::string init_script_;
  std::string target_;
  std::string session_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> failure_reported_{false};
  std::atomic<bool> wants_spare_{false};
  void spare_due() {
    if (!wants_spare_.exchange(false)) return;
    auto b = browser_.lock();
    auto core = core_.lock();
    if (b && core) b->refill_spare(core->own_origins());
  }

  mutable std::mutex mu_;
  std::optional<WebviewBounds> bounds_;
  bool visible_;
  double scale_;
  // The frames run at this size in device pixels.
  bool casting_ = false;
  // Starts of the frames and frames seen since the last start, for the
  // check that the browser really sends them.
  uint64_t cast_starts_ = 0;
  bool cast_seen_ = false;
  int cast_retries_ = 0;
  int64_t cast_width_ = 0, cast_height_ = 0;
  // Frames in a row not of the frames' size (on_screencast_frame).
  static constexpr int kStaleFramesMax = 30;
  int stale_frames_ = 0;
  Rgba background_;
  const ColorScheme scheme_;
  std::string url_ = "about:blank";
  std::string title_;
  std::string raw_title_;
  WebviewLoadState load_;
  std::set<std::string> frames_;           // frame ids below the main frame
  struct DocRequest {
    std::string url;
    std::optional<int32_t> status;
    bool failed = false;
  };
  std::map<std::string, DocRequest> docs_;  // main-frame navigations by loader id
  // The main frame's loaders seen lately, newest last; those seen when
  // navigate() was last called are stale while it is pending, and so is
  // every loader but its own once the browser named it.
  std::deque<std::string> recent_loaders_;
  std::set<std::string> old_loaders_;
  std::string expected_loader_;
  uint64_t navigations_ = 0;
  void loader_seen(const std::string& loader) {
    if (loader.empty()) return;
    if (std::find(recent_loaders_.begin(), recent_loaders_.end(), loader) != recent_loaders_.end()) return;
    recent_loaders_.push_back(loader);
    if (recent_loaders_.size() > 32) recent_loaders_.pop_front();
  }
  bool stale_locked(const std::string& loader) const {
    if (!load_.pending) return false;
    if (old_loaders_.contains(loader)) return true;
    return !expected_loader_.empty() && loader != expected_loader_;
  }
  std::set<std::string> seen_networks_;     // for redirect hops
  bool committed_error_ = false;
  std::map<std::string, std::string> download_urls_;  // guid -> URL, while it runs
  std::set<std::string> refused_downloads_;           // guids the start hook refused, until they end
  uint64_t title_asks_ = 0;

  std::mutex hooks_mu_;
  WebviewHooks hooks_;
  std::recursive_mutex hook_call_mu_;
};

// ---------------------------------------------------------------------------
// Browser.

std::expected<void, std::string> ProfileBrowser::start(const std::filesystem::path& chromium,
                                                std::chrono::milliseconds launch_timeout,
                                                const std::vector<std::string>& args) {
  auto p = ChromiumProcess::launch(ChromiumLaunch{chromium, dir_, args});
  if (!p) return std::unexpected(p.error());
  proc_ = std::move(*p);
  std::weak_ptr<ProfileBrowser> weak = weak_from_this();
  proc_->pipe().start([this](DevToolsEvent& ev) { on_event(ev); },
                      [this](const std::string& why) { on_closed(why); },
                      [this](DevToolsEvent& ev) { return on_inline(ev); });
  auto ready = proc_->pipe().call_wait("Browser.getVersion", {}, {}, launch_timeout);
  if (!ready) {
    proc_->end(std::chrono::milliseconds(0));
    return std::unexpected("browser did not answer: " + ready.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(downloads_, ec);
  auto& pipe = proc_->pipe();
  pipe.send("Target.setDiscoverTargets", {{"discover", true}}, {});
  pipe.send("Browser.setDownloadBehavior",
            {{"behavior", "allowAndName"}, {"downloadPath", downloads_.string()}, {"eventsEnabled", true}}, {});
  auto attach = pipe.call_wait("Target.setAutoAttach",
                               {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
                               launch_timeout);
  if (!attach) {
    proc_->end(std::chrono::milliseconds(0));
    return std::unexpected("browser refused auto-attach: " + attach.error());
  }
  log::info("shell.webview_browser").kv("pid", static_cast<int64_t>(proc_->pid())).kv("dir", dir_.string());
  return {};
}

bool ProfileBrowser::on_inline(DevToolsEvent& ev) {
  // A page the host is creating: its session is what new_page() waits for.
  if (ev.method != "Target.attachedToTarget" || !ev.session.empty()) return false;
  const bj::value* info = json_member(ev.params, "targetInfo");
  if (!info) return false;
  std::string target = str_of(*info, "targetId");
  std::lock_guard lk(mu_);
  // A window a page asked for: what a new-window hook, blocking the event
  // thread, waits for in window_claim().
  if (std::string opener = str_of(*info, "openerId"); !opener.empty() && str_of(*info, "type") == "page") {
    opened_by_[target] = {opener, str_of(ev.params, "sessionId")};
    attached_cv_.notify_all();
    return false;
  }
  if (creates_in_flight_ == 0 && !creating_.contains(target)) return false;
  attached_[target] = str_of(ev.params, "sessionId");
  attached_cv_.notify_all();
  // Still handed to the event thread, which closes it when nobody claims it.
  return false;
}

std::expected<std::pair<std::string, std::string>, std::string> ProfileBrowser::new_page() {
  {
    std::lock_guard lk(mu_);
    ++creates_in_flight_;
  }
  auto done = [this] {
    std::unique_lock lk(mu_);
    --creates_in_flight_;
    sweep_unclaimed(lk);
  };
  auto r = pipe().call_wait("Target.createTarget", {{"url", "about:blank"}, {"background", true}}, {}, timeout_);
  if (!r) {
    done();
    return std::unexpected(r.error());
  }
  std::string target = str_of(*r, "targetId");
  std::unique_lock lk(mu_);
  creating_.insert(target);
  bool ok = attached_cv_.wait_for(lk, timeout_, [&] { return attached_.contains(target) || pipe().closed(); });
  std::string session = ok && attached_.contains(target) ? attached_[target] : std::string();
  attached_.erase(target);
  creating_.erase(target);
  --creates_in_flight_;
  // Claimed until its webview adopts it, so it is never taken for a stranger.
  if (!session.empty()) pages_.emplace(target, std::weak_ptr<ChromiumWebview>());
  sweep_unclaimed(lk);
  if (session.empty()) return std::unexpected(std::string("the new page was not attached"));
  return std::make_pair(target, session);
}

void ProfileBrowser::refill_spare(std::vector<UrlParts> own) {
  {
    std::lock_guard lk(mu_);
    if (spare_ || spare_making_ || ending_.load() || exited_.load()) return;
    spare_making_ = true;
  }
  std::thread([self = shared_from_this(), own = std::move(own)] {
    auto p = self->new_page();
    ColorScheme scheme = self->scheme();
    if (p) {
      auto& pipe = self->pipe();
      const std::string& s = p->second;
      arm_page_session(pipe, s, "", own, true);
      pipe.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, s);
      pipe.send("Emulation.setEmulatedMedia",
                {{"features", bj::array{bj::object{{"name", "prefers-color-scheme"},
                                                   {"value", scheme == ColorScheme::dark ? "dark" : "light"}}}}},
                s);
      pipe.send("Emulation.setDeviceMetricsOverride",
                {{"width", kOffscreenWidth}, {"height", kOffscreenHeight}, {"deviceScaleFactor", 1}, {"mobile", false}},
                s);
      pipe.send("Runtime.runIfWaitingForDebugger", {}, s);
      // Answered once the page's renderer runs.
      pipe.call_wait("Runtime.evaluate", {{"expression", "0"}}, s, self->timeout());
    }
    std::lock_guard lk(self->mu_);
    self->spare_making_ = false;
    if (p) {
      self->spare_ = *p;
      self->spare_scheme_ = scheme;
    }
  }).detach();
}

void ProfileBrowser::backdrop_front() {
  {
    std::lock_guard lk(mu_);
    if (ending_.load() || exited_.load() || backdrop_making_) return;
    if (!backdrop_.empty()) {
      pipe().send("Page.bringToFront", {}, backdrop_);
      return;
    }
    backdrop_making_ = true;
  }
  std::thread([self = shared_from_this()] {
    auto p = self->new_page();
    std::string session;
    if (p) {
      session = p->second;
      self->pipe().send("Runtime.runIfWaitingForDebugger", {}, session);
      self->pipe().send("Page.bringToFront", {}, session);
    }
    std::lock_guard lk(self->mu_);
    self->backdrop_making_ = false;
    self->backdrop_ = session;
  }).detach();
}

void ProfileBrowser::adopt(const std::string& target, const std::string& session, std::weak_ptr<ChromiumWebview> view) {
  std::lock_guard lk(mu_);
  pages_[target] = view;
  sessions_[session] = view;
}

void ProfileBrowser::forget(const std::string& target) {
  std::lock_guard lk(mu_);
  pages_.erase(target);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto v = it->second.lock();
    if (!v || v->target() == target) it = sessions_.erase(it);
    else ++it;
  }
}

std::size_t ProfileBrowser::page_count() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& [t, w] : pages_) {
    if (auto v = w.lock(); v && !v->closed()) ++n;
  }
  return n;
}

void ProfileBrowser::set_scheme(ColorScheme s) {
  std::vector<std::shared_ptr<ChromiumWebview>> views;
  {
    std::lock_guard lk(mu_);
    scheme_ = s;
    for (auto& [t, w] : pages_) {
      if (auto v = w.lock()) views.push_back(v);
    }
  }
  for (auto& v : views) v->apply_scheme(s);
}

std::shared_ptr<ChromiumWebview> ProfileBrowser::view_of_target(const std::string& target) {
  std::lock_guard lk(mu_);
  auto it = pages_.find(target);
  return it == pages_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<ChromiumWebview> ProfileBrowser::view_of_session(const std::string& session) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<ChromiumWebview> ProfileBrowser::view_of_frame(const std::string& frame) {
  std::vector<std::shared_ptr<ChromiumWebview>> views;
  {
    std::lock_guard lk(mu_);
    for (auto& [t, w] : pages_) {
      if (auto v = w.lock()) views.push_back(v);
    }
  }
  for (auto& v : views) {
    if (v->owns_frame(frame)) return v;
  }
  return nullptr;
}

// A page nobody created here (a popup, a blank-target link): it was
// attached paused, so closing it now means it never ran.
void ProfileBrowser::stranger_check(const std::string& target, const std::string& session) {
  {
    std::lock_guard lk(mu_);
    opened_by_.erase(target);
    if (pages_.contains(target) || creating_.contains(target)) return;
    // Attached while a page was being made: perhaps that page; the last
    // create to end closes what nobody claimed (sweep_unclaimed).
    if (attached_.contains(target)) return;
  }
  retire_stranger(target, session);
}

// A window the page asked for shares its opener's renderer, so while it
// waits paused the opener waits with it (a load never finishes, scripts
// never answer). Every request of the window is held back first, then it
// runs; its first request is failed and only then is it closed (a request
// still held when its session goes is let out by the browser). One that
// asks for nothing is closed after kRetireGrace.
void ProfileBrowser::retire_stranger(const std::string& target, const std::string& session) {
  if (!session.empty()) {
    // Held back only once the browser says so; a window it cannot hold
    // back is closed still paused.
    auto held = pipe().call_wait("Fetch.enable", {{"patterns", bj::array{bj::object{{"urlPattern", "*"}}}}}, session,
                                 timeout_);
    if (held) {
      bool start_sweeper = false;
      {
        std::lock_guard lk(mu_);
        retiring_[session] = {target, std::chrono::steady_clock::now() + kRetireGrace};
        start_sweeper = !retire_sweeper_;
        retire_sweeper_ = true;
      }
      pipe().send("Runtime.runIfWaitingForDebugger", {}, session);
      if (start_sweeper) std::thread([weak = weak_from_this()] { retire_sweep(weak); }).detach();
      return;
    }
  }
  pipe().send("Target.closeTarget", {{"targetId", target}}, {});
  log::info("shell.webview_window_retired").kv("target", target).kv("how", "paused");
}

void ProfileBrowser::retire_now(const std::string& session, std::string_view how) {
  std::string target;
  {
    std::lock_guard lk(mu_);
    auto it = retiring_.find(session);
    if (it == retiring_.end()) return;
    target = it->second.first;
    retiring_.erase(it);
  }
  pipe().send("Target.closeTarget", {{"targetId", target}}, {});
  // After this nothing of the page goes out: its first request was failed
  // (or it asked for none) and its close is on the pipe.
  log::info("shell.webview_window_retired").kv("target", target).kv("how", how);
}

// One thread per browser while pages are being retired: closes those whose
// grace ran out; it holds the browser only while it looks.
void ProfileBrowser::retire_sweep(std::weak_ptr<ProfileBrowser> weak) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::string> due;
    {
      std::lock_guard lk(self->mu_);
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [session, r] : self->retiring_) {
        if (r.second <= now) due.push_back(session);
      }
      if (self->retiring_.size() == due.size() || self->gone()) {
        self->retire_sweeper_ = false;
        if (self->gone()) return;
      }
    }
    for (const auto& session : due) self->retire_now(session, "askedNothing");
    std::lock_guard lk(self->mu_);
    if (!self->retire_sweeper_) return;
  }
}

bool ProfileBrowser::on_retiring_event(DevToolsEvent& ev) {
  {
    std::lock_guard lk(mu_);
    if (!retiring_.contains(ev.session)) return false;
  }
  if (ev.method == "Fetch.requestPaused") {
    pipe().send("Fetch.failRequest", {{"requestId", str_of(ev.params, "requestId")}, {"errorReason", "BlockedByClient"}},
                ev.session);
    retire_now(ev.session, "requestFailed");
  } else if (ev.method == "Target.attachedToTarget" && bool_of(ev.params, "waitingForDebugger")) {
    pipe().send("Runtime.runIfWaitingForDebugger", {}, str_of(ev.params, "sessionId"));
  }
  return true;
}

std::string ProfileBrowser::window_begin(const std::string& opener_target) {
  std::string id = "window-" + std::to_string(g_window_ids.fetch_add(1));
  std::lock_guard lk(mu_);
  windows_[id] = opener_target;
  return id;
}

void ProfileBrowser::window_end(const std::string& id) {
  std::lock_guard lk(mu_);
  windows_.erase(id);
}

bool ProfileBrowser::window_held(const std::string& id) {
  std::lock_guard lk(mu_);
  return windows_.contains(id);
}

std::expected<std::pair<std::string, std::string>, std::string> ProfileBrowser::window_claim(const std::string& id) {
  std::unique_lock lk(mu_);
  auto w = windows_.find(id);
  if (w == windows_.end()) return std::unexpected(std::string("the window is no longer held"));
  const std::string opener = w->second;
  // One claim per window.
  windows_.erase(w);
  std::optional<std::pair<std::string, std::string>> found;
  attached_cv_.wait_for(lk, kWindowAttachWait, [&] {
    for (auto& [t, o] : opened_by_) {
      if (o.first == opener && !pages_.contains(t)) {
        found = std::make_pair(t, o.second);
        return true;
      }
    }
    return pipe().closed();
  });
  if (!found) return std::unexpected(std::string("the browser made no window"));
  opened_by_.erase(found->first);
  pages_.emplace(found->first, std::weak_ptr<ChromiumWebview>());
  return *found;
}

void ProfileBrowser::sweep_unclaimed(std::unique_lock<std::mutex>& lk) {
  if (creates_in_flight_ > 0) return;
  std::vector<std::pair<std::string, std::string>> strangers(attached_.begin(), attached_.end());
  attached_.clear();
  lk.unlock();
  for (const auto& [t, s] : strangers) retire_stranger(t, s);
}

void ProfileBrowser::on_event(DevToolsEvent& ev) {
  const auto& m = ev.method;
  if (ev.session.empty()) {
    if (m == "Target.attachedToTarget") {
      const bj::value* info = json_member(ev.params, "targetInfo");
      if (info && str_of(*info, "type") == "page") {
        stranger_check(str_of(*info, "targetId"), str_of(ev.params, "sessionId"));
      } else if (bool_of(ev.params, "waitingForDebugger")) {
        pipe().send("Runtime.runIfWaitingForDebugger", {}, str_of(ev.params, "sessionId"));
      }
    } else if (m == "Target.targetInfoChanged") {
      const bj::value* info = json_member(ev.params, "targetInfo");
      if (!info) return;
      if (auto v = view_of_target(str_of(*info, "targetId"))) v->on_title_info(str_of(*info, "title"));
    } else if (m == "Target.targetCrashed") {
      if (auto v = view_of_target(str_of(ev.params, "targetId"))) v->on_crashed(str_of(ev.params, "status"));
    } else if (m == "Target.targetDestroyed") {
      if (auto v = view_of_target(str_of(ev.params, "targetId"))) v->on_target_gone();
    } else if (m == "Browser.downloadWillBegin") {
      if (auto v = view_of_frame(str_of(ev.params, "frameId"))) {
        {
          std::lock_guard lk(mu_);
          downloads_by_guid_[str_of(ev.params, "guid")] = v->target();
        }
        v->on_download_begin(ev.params);
      } else {
        pipe().send("Browser.cancelDownload", {{"guid", str_of(ev.params, "guid")}}, {});
      }
    } else if (m == "Browser.downloadProgress") {
      std::string guid = str_of(ev.params, "guid");
      std::string target;
      {
        std::lock_guard lk(mu_);
        auto it = downloads_by_guid_.find(guid);
        if (it == downloads_by_guid_.end()) return;
        target = it->second;
        if (str_of(ev.params, "state") != "inProgress") downloads_by_guid_.erase(it);
      }
      if (auto v = view_of_target(target)) v->on_download_progress(ev.params);
    }
    return;
  }
  auto v = view_of_session(ev.session);
  if (!v && on_retiring_event(ev)) return;
  if (!v) {
    // A session of a page already closed, or a worker: let it run.
    if (m == "Target.attachedToTarget" && bool_of(ev.params, "waitingForDebugger")) {
      pipe().send("Runtime.runIfWaitingForDebugger", {}, str_of(ev.params, "sessionId"));
    }
    return;
  }
  if (m == "Target.attachedToTarget") {
    {
      std::lock_guard lk(mu_);
      sessions_[str_of(ev.params, "sessionId")] = v;
    }
    v->on_attached_child(ev.session, ev.params);
    return;
  }
  v->on_page_event(ev.session, ev);
}

void ProfileBrowser::on_closed(const std::string& reason) {
  std::string how = proc_ ? proc_->reap(std::chrono::milliseconds(ending_.load() ? 3000 : 500)) : reason;
  {
    std::lock_guard lk(mu_);
    attached_cv_.notify_all();
  }
  std::vector<std::shared_ptr<ChromiumWebview>> views;
  {
    std::lock_guard lk(mu_);
    for (auto& [t, w] : pages_) {
      if (auto v = w.lock()) views.push_back(v);
    }
  }
  if (!ending_.load()) {
    log::warn("shell.webview_browser").kv("outcome", "exited").kv("how", how).kv("dir", dir_.string());
    for (auto& v : views) v->on_browser_exited(how);
  }
  if (auto core = core_.lock()) core->browser_gone(shared_from_this());
  exited_.store(true);
}

// ---------------------------------------------------------------------------
// HostCore.

void HostCore::retire_locked(std::shared_ptr<ProfileBrowser> b) {
  auto it = browsers.find(b->dir());
  if (it != browsers.end() && it->second == b) browsers.erase(it);
  auto done = std::make_shared<std::promise<void>>();
  ending[b->dir()] = done->get_future().share();
  ++enders;
  // The browser object goes on this thread, never on its own pipe's.
  std::thread([self = shared_from_this(), b = std::move(b), done]() mutable {
    b->end();
    for (int i = 0; i < 500 && !b->gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.reset();
    done->set_value();
    std::lock_guard lk(self->mu);
    --self->enders;
    self->enders_cv.notify_all();
  }).detach();
}

void HostCore::view_closed(const std::string& label, const std::shared_ptr<ProfileBrowser>& b) {
  std::lock_guard lk(mu);
  auto it = views.find(label);
  if (it != views.end()) views.erase(it);
  if (b && !b->ending() && !b->gone() && b->idle()) retire_locked(b);
}

void HostCore::browser_gone(const std::shared_ptr<ProfileBrowser>& b) {
  std::lock_guard lk(mu);
  for (auto v = views.begin(); v != views.end();) {
    if (v->second->closed() && v->second->user_data_dir() == b->dir()) v = views.erase(v);
    else ++v;
  }
  if (!b->ending()) retire_locked(b);
}

// ---------------------------------------------------------------------------
// ChromiumWebview.

void ChromiumWebview::arm_session(const std::string& session, bool top) {
  auto b = browser_.lock();
  if (!b) return;
  arm_page_session(b->pipe(), session, init_script_, core_.lock() ? core_.lock()->own_origins() : std::vector<UrlParts>{},
                   top);
}

bj::array veto_patterns(const std::vector<UrlParts>& own) {
  bj::array patterns;
  patterns.push_back(bj::object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  for (const auto& o : own) {
    // Any request to the app's own origin, not only documents.
    std::string base = o.scheme + "://" + o.host + (o.port ? ":" + std::to_string(*o.port) : "") + "/*";
    patterns.push_back(bj::object{{"urlPattern", base}, {"requestStage", "Request"}});
    if (net::loopback_host(o.host) && o.port) {
      // Its other spellings (localhost, 127.0.0.2, [::1]...): every request
      // to the port is paused and judged by `refusal_for`.
      patterns.push_back(
          bj::object{{"urlPattern", o.scheme + "://*:" + std::to_string(*o.port) + "/*"}, {"requestStage", "Request"}});
    }
  }
  return patterns;
}

void arm_page_session(DevToolsPipe& pipe, const std::string& session, const std::string& init_script,
                      const std::vector<UrlParts>& own, bool top) {
  pipe.send("Page.enable", {}, session);
  if (top) {
    pipe.send("Network.enable", {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}}, session);
  }
  if (!init_script.empty()) {
    pipe.send("Page.addScriptToEvaluateOnNewDocument", {{"source", init_script}, {"runImmediately", true}}, session);
  }
  pipe.send("Fetch.enable", {{"patterns", veto_patterns(own)}}, session);
  pipe.send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
            session);
}

std::expected<void, std::string> ChromiumWebview::setup(const std::string& target, const std::string& session,
                                                        const std::string& url, bool spare,
                                                        ColorScheme spare_scheme) {
  target_ = target;
  session_ = session;
  auto b = browser_.lock();
  if (!b) return std::unexpected(std::string(kWebviewClosed));
  b->adopt(target, session, weak_from_this());
  auto& pipe = b->pipe();
  if (!spare) {
    arm_session(session, true);
  } else {
    // A spare page runs about:blank, armed without a script: this tab's
    // script is in place for the navigation below, and the veto takes the
    // own origins as they are now.
    if (!init_script_.empty()) {
      pipe.send("Page.addScriptToEvaluateOnNewDocument", {{"source", init_script_}, {"runImmediately", true}},
                session);
    }
    auto core = core_.lock();
    pipe.send("Fetch.enable", {{"patterns", veto_patterns(core ? core->own_origins() : std::vector<UrlParts>{})}},
              session);
  }
  Rgba bg;
  std::optional<WebviewBounds> bounds;
  {
    std::lock_guard lk(mu_);
    bg = background_;
    bounds = bounds_;
  }
  // A spare page has the defaults already (focus, the offscreen size, the
  // profile's scheme as it was, Chromium's white): only what differs is sent.
  if (!spare) pipe.send("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, session);
  if (!spare || bg != Rgba{}) {
    pipe.send("Emulation.setDefaultBackgroundColorOverride", {{"color", rgba_json(bg)}}, session);
  }
  // The scheme belongs to the profile: this tab's sets it for all of them.
  if (!spare || b->scheme() != scheme_ || spare_scheme != scheme_) {
    b->set_scheme(scheme_);
    apply_scheme(scheme_);
  }
  if (!spare || bounds || scale_ != 1.0) send_metrics();
  // Everything above is in place before the page runs a line.
  if (!spare) {
    auto run = pipe.call_wait("Runtime.runIfWaitingForDebugger", {}, session, b->timeout());
    if (!run) return std::unexpected("the page did not start: " + run.error());
  }
  if (url != "about:blank") {
    auto nav = navigate(url);
    if (!nav) return nav;
  }
  cast_sync();
  return {};
}

void ChromiumWebview::cast_sync() {
  bool hook;
  {
    std::lock_guard lk(hooks_mu_);
    hook = static_cast<bool>(hooks_.screencast_frame);
  }
  bool start = false, stop = false;
  int64_t w = 0, h = 0;
  {
    std::lock_guard lk(mu_);
    if (session_.empty()) return;  // not set up yet: setup() calls again
    const bool want = hook && !closed() && visible_ && bounds_ && bounds_->width > 0 && bounds_->height > 0;
    if (want) {
      w = std::llround(static_cast<double>(bounds_->width) * scale_);
      h = std::llround(static_cast<double>(bounds_->height) * scale_);
    }
    if (want && (!casting_ || w != cast_width_ || h != cast_height_)) {
      start = true;
      casting_ = true;
      cast_width_ = w;
      cast_height_ = h;
    } else if (!want && casting_) {
      stop = true;
      casting_ = false;
    }
  }
  if (stop) {
    log::debug("shell.webview_frames").kv("label", label_).kv("action", "stop");
    fire("Page.stopScreencast", {});
    // Out of sight, it stops drawing too (it was the window's front page).
    if (auto b = browser_.lock(); b && !closed()) b->backdrop_front();
  }
  if (!start) return;
  log::debug("shell.webview_frames").kv("label", label_).kv("action", "start").kv("width", w).kv("height", h);
  uint64_t nth;
  {
    std::lock_guard lk(mu_);
    nth = ++cast_starts_;
    cast_seen_ = false;
  }
  // A start answers with a first frame at once; a page that sends none was
  // not in front after all (another page of the profile came there since):
  // it is started again, a few times at most.
  std::thread([weak = weak_from_this(), nth] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto self = weak.lock();
    if (!self || self->closed()) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->cast_starts_ != nth || self->cast_seen_ || !self->casting_ || self->cast_retries_ >= 10) return;
      ++self->cast_retries_;
    }
    log::debug("shell.webview_frames").kv("label", self->label_).kv("action", "restart");
    self->cast_restart();
  }).detach();
  // Only the front page of the browser's window draws, and a page brought
  // there draws at the window's size until its metrics are told again.
  fire("Page.bringToFront", {});
  send_metrics();
  fire("Page.startScreencast",
       {{"format", "jpeg"}, {"quality", 85}, {"maxWidth", w}, {"maxHeight", h}, {"everyNthFrame", 1}});
}

void ChromiumWebview::on_screencast_frame(const bj::value& p) {
  ScreencastFrame f;
  f.ack = int_of(p, "sessionId").value_or(0);
  // The frame's own size: a frame the browser drew from its surface as it
  // was before the page took its bounds (the size it was parked at out of
  // sight, say) is no picture of it in its place. It is let go, and the
  // next one, drawn at the new size, is the first told; a run of them that
  // does not end is told after all, so nothing stays blank for it.
  std::optional<std::pair<uint32_t, uint32_t>> size;
  {
    const std::string data = str_of(p, "data");
    const size_t head = std::min<size_t>(data.size(), 8192) & ~size_t{3};
    if (auto bytes = text::base64_decode_strict(std::string_view(data).substr(0, head)))
      size = image::jpeg_size(*bytes);
  }
  bool casting;
  bool stale = false;
  {
    std::lock_guard lk(mu_);
    casting = casting_;
    stale = casting && size && stale_frames_ < kStaleFramesMax &&
            (std::llabs(static_cast<int64_t>(size->first) - cast_width_) > 2 ||
             std::llabs(static_cast<int64_t>(size->second) - cast_height_) > 2);
    if (stale) {
      ++stale_frames_;
    } else {
      stale_frames_ = 0;
      cast_seen_ = true;
      cast_retries_ = 0;
    }
  }
  if (stale) {
    if (f.ack != 0) fire("Page.screencastFrameAck", {{"sessionId", f.ack}});
    return;
  }
  bool told = false;
  if (casting) {
    f.jpeg_base64 = str_of(p, "data");
    with_hooks([&](WebviewHooks& hk) {
      if (!hk.screencast_frame) return;
      hk.screencast_frame(f);
      told = true;
    });
  }
  // A frame nobody draws (the frames stopped meanwhile) holds up no other.
  if (!told && f.ack != 0) fire("Page.screencastFrameAck", {{"sessionId", f.ack}});
}

WebviewResult<void> ChromiumWebview::navigate(const std::string& url) {
  if (closed()) return std::unexpected(std::string(kWebviewClosed));
  auto core = core_.lock();
  if (auto why = refusal_for(url, core ? core->own_origins() : std::vector<UrlParts>{})) {
    log::info("shell.webview_nav_refused").kv("label", label_).kv("reason", *why);
    return std::unexpected(std::string(*why));
  }
  if (url == "about:blank") {
    // No request for the veto to see: the hook is asked here.
    bool allow = true;
    with_hooks([&](WebviewHooks& h) {
      if (h.navigation) allow = h.navigation(url);
    });
    if (!allow) return std::unexpected(std::string("denied"));
  }
  auto b = browser_.lock();
  if (!b || closed()) return std::unexpected(std::string(kWebviewClosed));
  uint64_t nav;
  {
    std::lock_guard lk(mu_);
    load_.loading = true;
    load_.committed = false;
    load_.pending = true;
    old_loaders_ = std::set<std::string>(recent_loaders_.begin(), recent_loaders_.end());
    expected_loader_.clear();
    nav = ++navigations_;
    // A title asked of the document before is none of this navigation's:
    // its answer, were it to come after, would name the page left.
    ++title_asks_;
  }
  // The answer names the navigation's loader (none for one within the
  // document); it is read before any later event is handed on.
  std::weak_ptr<ChromiumWebview> weak = weak_from_this();
  b->pipe().send_inline("Page.navigate", {{"url", url}}, session_, [weak, nav](DevToolsReply r) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    if (self->navigations_ != nav || !self->load_.pending) return;
    const std::string loader = r ? str_of(*r, "loaderId") : std::string();
    if (!loader.empty()) {
      self->expected_loader_ = loader;
      return;
    }
    self->load_.pending = false;
    self->old_loaders_.clear();
    if (!r) {
      // Refused by the browser: nothing loads.
      self->load_.loading = false;
      self->load_.failed = true;
    } else if (str_of(*r, "errorText").empty()) {
      self->load_.committed = true;
      self->load_.loading = false;
    }
  });
  return {};
}

WebviewResult<void> ChromiumWebview::history_step(int delta) {
  auto hist = call("Page.getNavigationHistory", {});
  if (!hist) return std::unexpected(hist.error());
  auto cur = int_of(*hist, "currentIndex");
  const bj::value* entries = json_member(*hist, "entries");
  if (!cur || !entries || !entries->is_array()) return std::unexpected(std::string("no history"));
  int64_t want = *cur + delta;
  const auto& list = entries->get_array();
  if (want < 0 || want >= static_cast<int64_t>(list.size())) return std::unexpected(std::string("no history entry"));
  auto id = int_of(list[static_cast<size_t>(want)], "id");
  if (!id) return std::unexpected(std::string("no history entry"));
  return fire("Page.navigateToHistoryEntry", {{"entryId", *id}});
}

WebviewResult<void> ChromiumWebview::close() {
  {
    // A hook running on the event thread ends first (unless it is the
    // caller: the lock is recursive).
    std::lock_guard call(hook_call_mu_);
    if (closed_.exchange(true)) return {};
    tell_closed();
  }
  auto b = browser_.lock();
  if (b) {
    if (!b->gone()) b->pipe().send("Target.closeTarget", {{"targetId", target_}}, {});
    b->forget(target_);
  }
  if (auto core = core_.lock()) core->view_closed(label_, b);
  return {};
}

std::future<WebviewResult<std::vector<uint8_t>>> ChromiumWebview::capture_png() {
  std::promise<WebviewResult<std::vector<uint8_t>>> p;
  auto f = p.get_future();
  auto b = browser_.lock();
  if (!b || closed()) {
    p.set_value(std::unexpected(std::string(kWebviewClosed)));
    return f;
  }
  send_metrics();
  // Only the front page of the browser's window draws: a page behind
  // another of its profile (a held tab behind its shield) never gives the
  // frame the capture waits for.
  fire("Page.bringToFront", {});
  auto done = std::make_shared<std::promise<WebviewResult<std::vector<uint8_t>>>>(std::move(p));
  b->pipe().send_inline("Page.captureScreenshot",
                        {{"format", "png"}, {"fromSurface", true}, {"captureBeyondViewport", false}}, session_,
                        [done](DevToolsReply r) { done->set_value(png_of_reply(std::move(r))); });
  return f;
}

WebviewResult<std::vector<uint8_t>> png_of_reply(DevToolsReply r) {
  {
    if (!r) return std::unexpected("captureFailed: " + r.error());
    auto bytes = text::base64_decode_strict(str_of(*r, "data"));
    if (!bytes) return std::unexpected("captureFailed: " + bytes.error());
    std::vector<uint8_t> out(bytes->begin(), bytes->end());
    if (out.empty()) return std::unexpected(std::string("captureFailed: empty image"));
    return out;
  }
}

WebviewResult<void> ChromiumWebview::dispatch_mouse(const MouseInput& m) {
  // Sent, not awaited: a click may close the page it lands on, which then
  // never answers.
  return fire("Input.dispatchMouseEvent", mouse_params(m));
}

bj::object ChromiumWebview::mouse_params(const MouseInput& m) {
  const char* type = m.type == MouseInput::Type::pressed    ? "mousePressed"
                     : m.type == MouseInput::Type::released ? "mouseReleased"
                     : m.type == MouseInput::Type::wheel    ? "mouseWheel"
                                                            : "mouseMoved";
  const char* button = m.button == MouseInput::Button::left     ? "left"
                       : m.button == MouseInput::Button::middle ? "middle"
                       : m.button == MouseInput::Button::right  ? "right"
                                                                : "none";
  bj::object p{{"type", type},         {"x", m.x},
               {"y", m.y},            {"button", button},
               {"buttons", m.buttons}, {"clickCount", m.click_count},
               {"modifiers", m.modifiers}};
  if (m.type == MouseInput::Type::wheel) {
    p["deltaX"] = m.delta_x;
    p["deltaY"] = m.delta_y;
  }
  return p;
}

bj::object ChromiumWebview::key_params(const KeyInput& k) {
  const char* type = "keyDown";
  switch (k.type) {
    case KeyInput::Type::key_down: type = "keyDown"; break;
    case KeyInput::Type::raw_key_down: type = "rawKeyDown"; break;
    case KeyInput::Type::key_up: type = "keyUp"; break;
    case KeyInput::Type::character: type = "char"; break;
  }
  bj::object p{{"type", type}, {"modifiers", k.modifiers}, {"key", k.key}, {"code", k.code},
               {"autoRepeat", k.auto_repeat}};
  if (k.windows_virtual_key_code) {
    p["windowsVirtualKeyCode"] = k.windows_virtual_key_code;
    p["nativeVirtualKeyCode"] = k.windows_virtual_key_code;
  }
  if (!k.text.empty()) {
    p["text"] = k.text;
    p["unmodifiedText"] = k.text;
  }
  return p;
}

WebviewResult<void> ChromiumWebview::dispatch_key(const KeyInput& k) {
  auto r = call("Input.dispatchKeyEvent", key_params(k));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::future<WebviewResult<bj::value>> ChromiumWebview::evaluate(std::string script,
                                                                std::optional<std::chrono::milliseconds> terminate_after) {
  auto b = browser_.lock();
  if (!b || closed() || b->pipe().closed()) {
    std::promise<WebviewResult<bj::value>> p;
    p.set_value(std::unexpected(std::string(kWebviewClosed)));
    return p.get_future();
  }
  auto done = std::make_shared<std::promise<WebviewResult<bj::value>>>();
  auto f = done->get_future();
  bj::object params{{"expression", std::move(script)}, {"returnByValue", true}, {"awaitPromise", true}};
  if (terminate_after) params["timeout"] = terminate_after->count();
  // A reply comes on the pipe's reader thread; one given on this thread is
  // the write's own failure: the script never reached the browser.
  const auto sender = std::this_thread::get_id();
  b->pipe().send_inline("Runtime.evaluate", std::move(params), session_, [done, sender](DevToolsReply r) {
    if (!r && std::this_thread::get_id() == sender) return done->set_value(std::unexpected(std::string(kWebviewClosed)));
    done->set_value(value_of_reply(std::move(r)));
  });
  return f;
}

WebviewResult<std::vector<ContextMenuItem>> ChromiumWebview::context_menu(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("badPoint"));
  const std::string script =
      "(() => { const e = document.elementFromPoint(" + std::to_string(x) + ", " + std::to_string(y) + ");"
      " const f = e && e.closest('input, textarea, [contenteditable=\"\"], [contenteditable=\"true\"]');"
      " const a = document.activeElement;"
      " const field = a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA') && typeof a.selectionStart === 'number';"
      " const sel = field ? a.selectionEnd > a.selectionStart : String(getSelection()) !== '';"
      " return { editable: !!f && !(f.readOnly || f.disabled), selection: sel }; })()";
  auto f = evaluate(script, std::chrono::milliseconds(1000));
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::unexpected(std::string("timeout"));
  auto v = f.get();
  if (!v) return std::unexpected(v.error());
  ContextMenuPoint at;
  if (v->is_object()) {
    at.editable = bool_of(*v, "editable");
    at.selection = bool_of(*v, "selection");
  }
  auto items = context_menu_at(at);
  with_hooks([&](WebviewHooks& h) {
    if (h.context_menu) h.context_menu(items);
  });
  if (closed()) return std::unexpected(std::string(kWebviewClosed));
  return items;
}

WebviewResult<bj::value> value_of_reply(DevToolsReply r) {
  {
    if (!r) return std::unexpected(r.error());
    if (const bj::value* ex = json_member(*r, "exceptionDetails")) {
      std::string text;
      if (const bj::value* e = json_member(*ex, "exception")) text = str_of(*e, "description");
      if (text.empty()) text = str_of(*ex, "text");
      return std::unexpected(text.empty() ? std::string("script failed") : text);
    }
    const bj::value* res = json_member(*r, "result");
    if (!res) return bj::value(nullptr);
    const bj::value* v = json_member(*res, "value");
    return v ? *v : bj::value(nullptr);
  }
}

WebviewResult<std::string> ChromiumWebview::add_virtual_authenticator(const VirtualAuthenticatorOptions& o) {
  auto en = call("WebAuthn.enable", {{"enableUI", false}});
  if (!en) return std::unexpected(en.error());
  auto r = call("WebAuthn.addVirtualAuthenticator",
                {{"options", bj::object{{"protocol", o.protocol},
                                        {"transport", o.transport},
                                        {"hasResidentKey", o.has_resident_key},
                                        {"hasUserVerification", o.has_user_verification},
                                        {"isUserVerified", o.is_user_verified},
                                        {"automaticPresenceSimulation", true}}}});
  if (!r) return std::unexpected(r.error());
  return str_of(*r, "authenticatorId");
}

WebviewResult<void> ChromiumWebview::remove_virtual_authenticator(const std::string& id) {
  auto r = call("WebAuthn.removeVirtualAuthenticator", {{"authenticatorId", id}});
  if (!r) return std::unexpected(r.error());
  return {};
}

void ChromiumWebview::on_attached_child(const std::string& parent_session, const bj::value& params) {
  std::string session = str_of(params, "sessionId");
  const bj::value* info = json_member(params, "targetInfo");
  std::string type = info ? str_of(*info, "type") : "";
  if (type == "iframe") {
    std::lock_guard lk(mu_);
    frames_.insert(str_of(*info, "targetId"));
  }
  if (type == "iframe") arm_session(session, false);
  // A window this page asked for, attached below it as well: the browser's
  // own attach decides about it; this session only lets go of it.
  if (type == "page") {
    auto b = browser_.lock();
    if (!b) return;
    const std::string target = info ? str_of(*info, "targetId") : "";
    if (b->window_known(target)) b->pipe().send("Target.detachFromTarget", {{"sessionId", session}}, parent_session);
    else b->retire_stranger(target, session);
    return;
  }
  if (bool_of(params, "waitingForDebugger")) {
    if (auto b = browser_.lock()) b->pipe().send("Runtime.runIfWaitingForDebugger", {}, session);
  }
}

void ChromiumWebview::on_request_paused(const std::string& session, const bj::value& p) {
  auto b = browser_.lock();
  if (!b) return;
  std::string id = str_of(p, "requestId");
  const bj::value* req = json_member(p, "request");
  std::string url = req ? str_of(*req, "url") : "";
  if (req) {
    // The fragment is not part of the request; the navigation has it.
    std::string frag = str_of(*req, "urlFragment");
    if (!frag.empty()) url += frag;
  }
  std::string frame = str_of(p, "frameId");
  bool document = str_of(p, "resourceType") == "Document";
  bool top = document && session == session_ && frame == target_;
  auto core = core_.lock();
  auto why = refusal_for(url, core ? core->own_origins() : std::vector<UrlParts>{});
  bool allow = !why;
  // A document of no frame of this page: the first load of a window it
  // asked for, which comes through here while that window is held. It goes
  // on only as a webview that was made of it allows.
  if (document && !top && !owns_frame(frame)) {
    auto w = b->view_of_target(frame);
    allow = allow && w && w->navigation_allowed(url);
  }
  bool redirect = false;
  if (top) {
    std::string net = str_of(p, "networkId");
    {
      std::lock_guard lk(mu_);
      redirect = !net.empty() && seen_networks_.contains(net);
      if (!net.empty()) seen_networks_.insert(net);
    }
    if (allow) {
      with_hooks([&](WebviewHooks& h) {
        if (h.navigation) allow = h.navigation(url);
      });
    }
    with_hooks([&](WebviewHooks& h) {
      if (h.navigation_starting) h.navigation_starting(NavigationStarting{url, redirect, !allow});
    });
  }
  if (why) log::info("shell.webview_nav_refused").kv("label", label_).kv("reason", *why).kv("top", top);
  if (allow) {
    b->pipe().send("Fetch.continueRequest", {{"requestId", id}}, session);
  } else {
    // Aborted: the frame stays on its page, no error page.
    b->pipe().send("Fetch.failRequest", {{"requestId", id}, {"errorReason", document ? "Aborted" : "BlockedByClient"}},
                   session);
  }
}

void ChromiumWebview::on_page_event(const std::string& session, DevToolsEvent& ev) {
  const auto& m = ev.method;
  const auto& p = ev.params;
  if (m == "Fetch.requestPaused") return on_request_paused(session, p);
  if (session != session_) return;  // a frame's session: only its requests matter
  if (m == "Page.windowOpen") return on_window_open(p);
  if (m == "Page.screencastFrame") return on_screencast_frame(p);
  if (m == "Page.screencastVisibilityChanged") {
    // Another page of the profile came to the front (its spare page, a
    // capture of another tab): the shown one goes back there, or it would
    // send no frame again.
    bool casting;
    {
      std::lock_guard lk(mu_);
      casting = casting_;
    }
    if (casting && !bool_of(p, "visible")) {
      log::debug("shell.webview_frames").kv("label", label_).kv("action", "refront");
      fire("Page.bringToFront", {});
    }
    return;
  }
  if (m == "Page.frameAttached") {
    std::lock_guard lk(mu_);
    frames_.insert(str_of(p, "frameId"));
    return;
  }
  if (m == "Network.requestWillBeSent") {
    if (str_of(p, "type") == "Document" && str_of(p, "frameId") == target_) {
      const bj::value* req = json_member(p, "request");
      std::lock_guard lk(mu_);
      if (docs_.size() > 64) docs_.clear();
      loader_seen(str_of(p, "loaderId"));
      auto& d = docs_[str_of(p, "loaderId")];
      d.url = req ? str_of(*req, "url") + str_of(*req, "urlFragment") : "";
      d.status.reset();
    }
    return;
  }
  if (m == "Network.responseReceived") {
    if (str_of(p, "type") == "Document" && str_of(p, "frameId") == target_) {
      const bj::value* resp = json_member(p, "response");
      auto st = resp ? int_of(*resp, "status") : std::nullopt;
      std::lock_guard lk(mu_);
      if (auto it = docs_.find(str_of(p, "loaderId")); st && it != docs_.end()) {
        it->second.status = static_cast<int32_t>(*st);
      }
    }
    return;
  }
  if (m == "Network.loadingFailed") {
    std::string rid = str_of(p, "requestId");
    std::string err = str_of(p, "errorText");
    auto status = web_error_status_for_net_error(err);
    NavigationCompleted c;
    {
      std::lock_guard lk(mu_);
      // Navigation requests carry their loader's id.
      auto it = docs_.find(rid);
      if (it == docs_.end()) return;
      it->second.failed = true;
      c.url = it->second.url;
      c.http_status_code = it->second.status;
      c.stale = stale_locked(rid);
      if (!c.stale && load_.pending) {
        // The navigation asked for ends here, committing nothing (a stop
        // cancels it: the page before stays, and stops loading).
        load_.pending = false;
        old_loaders_.clear();
        if (status == WebErrorStatus::operation_canceled) load_.loading = false;
      }
      if (!c.stale && status != WebErrorStatus::operation_canceled) {
        load_.failed = true;
        load_.error = status;
        load_.loading = false;
      }
    }
    c.is_success = false;
    c.web_error_status = status;
    c.net_error = err;
    with_hooks([&](WebviewHooks& h) {
      if (h.navigation_completed) h.navigation_completed(c);
    });
    return;
  }
  if (m == "Page.backForwardCacheNotUsed") {
    // Why a history step loaded the page again instead of restoring it.
    std::string why;
    if (const bj::value* list = json_member(p, "notRestoredExplanations"); list && list->is_array())
      for (const auto& e : list->get_array()) why += (why.empty() ? "" : ",") + str_of(e, "reason");
    log::debug("shell.webview_bfcache").kv("label", label_).kv("restored", false).kv("reasons", why);
    return;
  }
  if (m == "Page.frameNavigated") {
    const bj::value* f = json_member(p, "frame");
    if (!f || json_member(*f, "parentId") || str_of(*f, "id") != target_) return;
    std::string url = str_of(*f, "url") + str_of(*f, "urlFragment");
    std::string unreachable = str_of(*f, "unreachableUrl");
    bool error_page = !unreachable.empty() || url.starts_with("chrome-error:");
    if (error_page && !unreachable.empty()) url = unreachable;
    std::optional<NavigationCompleted> unreported;
    const bool from_cache = str_of(p, "type") == "BackForwardCacheRestore";
    bool stale;
    {
      std::lock_guard lk(mu_);
      std::string loader = str_of(*f, "loaderId");
      loader_seen(loader);
      stale = stale_locked(loader);
      if (load_.pending && !stale && !loader.empty()) {
        load_.pending = false;
        old_loaders_.clear();
      }
      std::optional<int32_t> status;
      bool failure_told = false;
      if (auto it = docs_.find(loader); it != docs_.end()) {
        status = it->second.status;
        failure_told = it->second.failed;
        docs_.erase(it);
      }
      url_ = url;
      committed_error_ = error_page;
      if (!stale) {
        load_.http_status_code = status;
        load_.committed = true;
        load_.loading = true;
        if (!error_page) {
          load_.failed = false;
          load_.error.reset();
        } else if (!failure_told) {
          // Chromium's own page for an empty error answer: no request failed.
          load_.failed = true;
          load_.error = WebErrorStatus::unknown;
        }
      }
      if (error_page && !failure_told)
        unreported = NavigationCompleted{url, false, WebErrorStatus::unknown, status, "", stale};
      frames_.clear();
    }
    with_hooks([&](WebviewHooks& h) {
      if (h.content_loading) h.content_loading(ContentLoading{error_page, from_cache, stale});
      if (h.page_load) h.page_load(PageLoadEvent::started, url);
      if (unreported && h.navigation_completed) h.navigation_completed(*unreported);
    });
    // A page back from the back-forward cache is whole at once: no load
    // event follows, and without this the tab said it loaded for good.
    if (from_cache) on_page_loaded();
    cast_restart();
    return;
  }
  if (m == "Page.navigatedWithinDocument") {
    if (str_of(p, "frameId") != target_) return;
    std::string url = str_of(p, "url");
    {
      std::lock_guard lk(mu_);
      url_ = url;
    }
    // A same-document navigation has no request to veto and no load: the
    // navigation hook hears of it (its answer cannot undo it).
    with_hooks([&](WebviewHooks& h) {
      if (h.navigation) h.navigation(url);
    });
    return;
  }
  if (m == "Page.loadEventFired") return on_page_loaded();
}

void ChromiumWebview::on_page_loaded() {
  spare_due();
  ask_title();
  std::string url;
  bool failed;
  NavigationCompleted c;
  {
    std::lock_guard lk(mu_);
    url = url_;
    // An error page's failure was told when it failed.
    failed = committed_error_;
    // The load of the page before a navigation still to commit.
    c.stale = load_.pending;
    if (!c.stale) load_.loading = false;
    c.url = url_;
    c.http_status_code = load_.http_status_code;
  }
  c.is_success = !c.http_status_code || *c.http_status_code < 400;
  with_hooks([&](WebviewHooks& h) {
    if (h.page_load && !c.stale) h.page_load(PageLoadEvent::finished, url);
    if (!failed && h.navigation_completed) h.navigation_completed(c);
  });
  // A document that came in a renderer of its own (leaving an error page,
  // another site) may have had the old renderer's last frames counted as
  // its first, and then sends none: its load is a sure point to start the
  // frames again.
  if (!c.stale) cast_restart();
}

void ChromiumWebview::on_window_open(const bj::value& p) {
  NewWindowRequest req;
  req.url = str_of(p, "url");
  if (const bj::value* f = json_member(p, "windowFeatures")) req.features = features_of(*f);
  auto b = browser_.lock();
  if (!b) return;
  // Its page attaches paused after this event; unless the hook opens it,
  // the attach closes it unrun.
  req.window = b->window_begin(target_);
  const std::string id = req.window;
  with_hooks([&](WebviewHooks& h) {
    if (h.new_window) h.new_window(std::move(req));
  });
  b->window_end(id);
}

void ChromiumWebview::on_title_info(const std::string& raw_title) {
  {
    std::lock_guard lk(mu_);
    if (raw_title == raw_title_) return;
    raw_title_ = raw_title;
  }
  ask_title();
}

// The target's title falls back to the URL for a page without one; the
// document's own title is what the hook reports. Asked again at every load
// event: a change of the target's title can come while the page is still
// between documents, and its answer is then the old document's.
void ChromiumWebview::ask_title() {
  auto b = browser_.lock();
  if (!b || closed()) return;
  uint64_t ask;
  {
    std::lock_guard lk(mu_);
    ask = ++title_asks_;
  }
  std::weak_ptr<ChromiumWebview> weak = weak_from_this();
  b->pipe().send("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}}, session_,
                 [weak, ask](DevToolsReply r) {
                   auto self = weak.lock();
                   if (!self || !r) return;
                   const bj::value* res = json_member(*r, "result");
                   if (!res) return;
                   std::string t = str_of(*res, "value");
                   {
                     std::lock_guard lk(self->mu_);
                     if (ask != self->title_asks_ || t == self->title_) return;
                     self->title_ = t;
                   }
                   self->with_hooks([&](WebviewHooks& h) {
                     if (h.title) h.title(t);
                   });
                 });
}

void ChromiumWebview::on_crashed(const std::string& status) {
  {
    std::lock_guard lk(mu_);
    load_.loading = false;
    // The frames went with the renderer: the next page starts them again.
    casting_ = false;
  }
  with_hooks([&](WebviewHooks& h) {
    if (h.process_failed) h.process_failed(ProcessFailure{ProcessFailureKind::render_exited, status});
  });
}

void ChromiumWebview::on_browser_exited(const std::string& how) {
  std::lock_guard call(hook_call_mu_);
  // A webview the app closed hears nothing more.
  if (closed_.exchange(true) || failure_reported_.exchange(true)) return;
  ProcessFailedHook hook;
  {
    std::lock_guard lk(hooks_mu_);
    hook = hooks_.process_failed;
  }
  if (hook) hook(ProcessFailure{ProcessFailureKind::browser_exited, how});
  tell_closed();
}

void ChromiumWebview::on_target_gone() {
  // The page closed itself (window.close()).
  {
    std::lock_guard call(hook_call_mu_);
    if (closed_.exchange(true)) return;
    tell_closed();
  }
  auto b = browser_.lock();
  if (b) b->forget(target_);
  if (auto core = core_.lock()) core->view_closed(label_, b);
}

void ChromiumWebview::on_download_begin(const bj::value& p) {
  auto b = browser_.lock();
  if (!b) return;
  DownloadStart d{str_of(p, "guid"), str_of(p, "url"), str_of(p, "suggestedFilename"), {}};
  d.staging_path = b->downloads() / d.guid;
  {
    std::lock_guard lk(mu_);
    download_urls_[d.guid] = d.url;
  }
  bool allow = true;
  with_hooks([&](WebviewHooks& h) {
    if (h.download_starting) allow = h.download_starting(d);
  });
  if (!allow) {
    {
      std::lock_guard lk(mu_);
      refused_downloads_.insert(d.guid);
    }
    b->pipe().send("Browser.cancelDownload", {{"guid", d.guid}}, {});
  }
}

void ChromiumWebview::on_download_progress(const bj::value& p) {
  auto b = browser_.lock();
  if (!b) return;
  std::string guid = str_of(p, "guid");
  std::string state = str_of(p, "state");
  auto received = int_of(p, "receivedBytes").value_or(0);
  auto total = int_of(p, "totalBytes");
  if (state == "inProgress") {
    DownloadProgress d{guid, static_cast<uint64_t>(std::max<int64_t>(received, 0)), std::nullopt};
    if (total && *total > 0) d.total = static_cast<uint64_t>(*total);
    with_hooks([&](WebviewHooks& h) {
      if (h.download_progress) h.download_progress(d);
    });
    return;
  }
  std::string url;
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = download_urls_.find(guid); it != download_urls_.end()) {
      url = it->second;
      download_urls_.erase(it);
    }
    refused = refused_downloads_.erase(guid) > 0;
  }
  DownloadFinished d{guid, url, state == "completed" && !refused ? DownloadState::completed : DownloadState::canceled,
                     b->downloads() / guid};
  // A small file can finish before the browser reads the cancel of a refused
  // download: what it wrote goes, and the download ends cancelled.
  if (refused) {
    std::error_code ec;
    std::filesystem::remove(d.staging_path, ec);
  }
  with_hooks([&](WebviewHooks& h) {
    if (h.download_finished) h.download_finished(d);
  });
}

// ---------------------------------------------------------------------------
// The host.

class ChromiumHost final : public WebviewHost {
 public:
  explicit ChromiumHost(WebviewHostConfig c) : core_(std::make_shared<HostCore>(std::move(c))) {}
  ~ChromiumHost() override { close_all(); }

  WebviewResult<std::shared_ptr<Webview>> create(WebviewOptions o) override;
  WebviewResult<std::shared_ptr<Webview>> open_window(std::string_view window, WebviewOptions o) override;
  std::shared_ptr<Webview> find(std::string_view label) const override {
    std::lock_guard lk(core_->mu);
    auto it = core_->views.find(label);
    if (it == core_->views.end() || it->second->closed()) return nullptr;
    return it->second;
  }
  std::vector<std::string> labels() const override {
    std::lock_guard lk(core_->mu);
    std::vector<std::string> out;
    for (auto& [l, v] : core_->views) {
      if (!v->closed()) out.push_back(l);
    }
    return out;
  }
  WebviewResult<void> close(std::string_view label) override {
    auto v = find(label);
    if (!v) return std::unexpected(std::string(kWebviewClosed));
    return v->close();
  }
  void close_all() override;
  void set_refused_origins(std::vector<std::string> origins) override {
    std::lock_guard lk(core_->mu);
    core_->config.refused_origins = origins;
    core_->own = parse_origins(origins);
  }
  std::vector<WebviewBrowserInfo> browsers() const override {
    std::lock_guard lk(core_->mu);
    std::vector<WebviewBrowserInfo> out;
    for (auto& [dir, b] : core_->browsers) {
      std::size_t n = 0;
      for (auto& [l, v] : core_->views) {
        if (!v->closed() && v->user_data_dir() == dir) ++n;
      }
      out.push_back({dir, b->pid(), n});
    }
    // A browser that is ending still runs, and may still write its profile
    // folder, until its end is done.
    for (auto& [dir, done] : core_->ending)
      if (!core_->browsers.contains(dir) && done.valid() &&
          done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        out.push_back({dir, 0, 0});
    return out;
  }

 private:
  std::shared_ptr<HostCore> core_;
};

WebviewResult<std::shared_ptr<Webview>> ChromiumHost::create(WebviewOptions o) {
  if (o.label.empty()) return std::unexpected(std::string("empty label"));
  if (auto why = refusal_for(o.url, core_->own_origins())) return std::unexpected(std::string(*why));
  std::filesystem::path dir = o.user_data_dir.empty() ? core_->config.default_user_data_dir : o.user_data_dir;
  if (dir.empty()) return std::unexpected(std::string("no user-data folder"));
  dir = dir.lexically_normal();
  std::lock_guard launch(core_->launch_mu);
  std::shared_ptr<ProfileBrowser> browser;
  std::shared_future<void> ending;
  {
    std::lock_guard lk(core_->mu);
    if (auto it = core_->views.find(o.label); it != core_->views.end() && !it->second->closed()) {
      return std::unexpected(std::string("label taken"));
    }
    if (auto it = core_->browsers.find(dir); it != core_->browsers.end() && !it->second->gone() &&
                                             !it->second->ending()) {
      browser = it->second;
      browser->reserve(1);
    }
    if (auto it = core_->ending.find(dir); it != core_->ending.end()) ending = it->second;
  }
  if (!browser) {
    // The folder's previous browser holds its profile lock until it is gone.
    if (ending.valid()) ending.wait();
    std::filesystem::path downloads =
        core_->config.download_dir.empty() ? dir / "Downloads" : core_->config.download_dir;
    browser = std::make_shared<ProfileBrowser>(core_, dir, downloads, core_->config.command_timeout);
    if (auto s = browser->start(core_->config.chromium, core_->config.launch_timeout, core_->config.chromium_args); !s) {
      log::warn("shell.webview_browser").kv("outcome", "startFailed").kv("err", s.error());
      return std::unexpected(s.error());
    }
    std::lock_guard lk(core_->mu);
    core_->browsers[dir] = browser;
    core_->ending.erase(dir);
    browser->reserve(1);
  }
  ColorScheme spare_scheme = ColorScheme::light;
  auto spare = browser->take_spare(spare_scheme);
  auto page = spare ? std::expected<std::pair<std::string, std::string>, std::string>(*spare) : browser->new_page();
  if (!page) {
    std::lock_guard lk(core_->mu);
    browser->reserve(-1);
    if (!browser->ending() && browser->idle()) core_->retire_locked(browser);
    return std::unexpected("createFailed: " + page.error());
  }
  std::string url = o.url;
  auto view = std::make_shared<ChromiumWebview>(core_, browser, std::move(o));
  {
    std::lock_guard lk(core_->mu);
    core_->views[view->label()] = view;
  }
  auto s = view->setup(page->first, page->second, url, spare.has_value(), spare_scheme);
  // The next spare is made once this page has loaded, so the two do not
  // compete for the machine.
  view->want_spare_after_load();
  {
    std::lock_guard lk(core_->mu);
    browser->reserve(-1);
  }
  if (!s) {
    view->close();
    return std::unexpected(s.error());
  }
  return std::shared_ptr<Webview>(view);
}

WebviewResult<std::shared_ptr<Webview>> ChromiumHost::open_window(std::string_view window, WebviewOptions o) {
  if (o.label.empty()) return std::unexpected(std::string("empty label"));
  std::vector<std::shared_ptr<ProfileBrowser>> browsers;
  {
    std::lock_guard lk(core_->mu);
    if (auto it = core_->views.find(o.label); it != core_->views.end() && !it->second->closed()) {
      return std::unexpected(std::string("label taken"));
    }
    for (auto& [d, b] : core_->browsers) browsers.push_back(b);
  }
  const std::string id(window);
  std::shared_ptr<ProfileBrowser> browser;
  for (auto& b : browsers) {
    if (!b->gone() && b->window_held(id)) browser = b;
  }
  if (!browser) return std::unexpected(std::string("the window is no longer held"));
  auto page = browser->window_claim(id);
  if (!page) return std::unexpected(page.error());
  o.init_script.clear();
  auto view = std::make_shared<ChromiumWebview>(core_, browser, std::move(o));
  {
    std::lock_guard lk(core_->mu);
    core_->views[view->label()] = view;
  }
  // Armed like a new page, then let go: it loads what it asked for.
  auto s = view->setup(page->first, page->second, "about:blank", false);
  if (!s) {
    view->close();
    return std::unexpected(s.error());
  }
  return std::shared_ptr<Webview>(view);
}

void ChromiumHost::close_all() {
  std::vector<std::shared_ptr<ChromiumWebview>> views;
  std::vector<std::shared_ptr<ProfileBrowser>> browsers;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [l, v] : core_->views) views.push_back(v);
    for (auto& [d, b] : core_->browsers) browsers.push_back(b);
  }
  for (auto& v : views) v->close();
  std::unique_lock lk(core_->mu);
  for (auto& b : browsers) {
    if (!b->ending()) core_->retire_locked(b);
  }
  core_->enders_cv.wait(lk, [&] { return core_->enders == 0; });
}

}  // namespace

std::unique_ptr<WebviewHost> make_chromium_webview_host(WebviewHostConfig config) {
  return std::make_unique<ChromiumHost>(std::move(config));
}

}  // namespace quorrin::platform::shell
