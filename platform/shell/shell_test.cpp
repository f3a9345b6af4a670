#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/shell/acl.h"
#include "platform/shell/app.h"
#include "platform/shell/assets.h"
#include "platform/shell/window_state.h"
#include "tests/support/ws_client.h"

namespace quorrin::platform::shell {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test_support::Endpoint;
using test_support::http_exchange;

std::string br(std::string_view s) {
  size_t n = BrotliEncoderMaxCompressedSize(s.size()) + 64;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

class FakeAssets final : public AssetSource {
 public:
  FakeAssets() {
    table_["/index.html"] = br("<!doctype html><title>t</title>");
    table_["/about.html"] = br("about");
    table_["/docs/index.html"] = br("docs");
    table_["/assets/a.js"] = br("console.log(1)");
    table_["/favicon.png"] = br("\x89PNG");
    table_["/broken.css"] = "not brotli at all";
  }
  std::optional<std::string_view> compressed(std::string_view key) const override {
    auto it = table_.find(std::string(key));
    if (it == table_.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::span<const std::string_view> global_script_hashes() const override { return globals_; }
  std::span<const std::string_view> page_script_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> table_;
  std::array<std::string_view, 2> globals_{"'sha256-A'", "'sha256-B'"};
};

constexpr std::string_view kCsp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

TEST(Acl, GrantsMatchTheWindowAndTheAppsOwnPagesOnly) {
  std::map<std::string, std::vector<Grant>, std::less<>> g;
  g["plugin:agents|gui_send"].push_back(Grant{true, {"main"}, {}});
  g["plugin:window|close"].push_back(Grant{true, {"pop*"}, {}});
  Acl acl(std::move(g), {"https://*", "mailto:*"});
  EXPECT_TRUE(acl.admit("plugin:agents|gui_send", "main", true));
  struct Case {
    std::string_view key, label;
    bool local;
  } refused[] = {{"plugin:agents|gui_send", "Main", true},
                 {"plugin:agents|gui_send", "main-2", true},
                 {"plugin:agents|gui_send", "main", false},
                 {"plugin:agents|no_such_command", "main", true},
                 {"plugin:window|close", "main", true}};
  for (const auto& c : refused) {
    auto r = acl.admit(c.key, c.label, c.local);
    ASSERT_FALSE(r) << c.key << " " << c.label;
    EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
  }
  EXPECT_TRUE(acl.admit("plugin:window|close", "popup-1", true));
  // The application's own commands carry no permissions.
  EXPECT_TRUE(acl.admit("log_event", "anything", false));
  EXPECT_TRUE(acl.url_allowed("https://example.org/x"));
  EXPECT_TRUE(acl.url_allowed("mailto:a@b"));
  EXPECT_FALSE(acl.url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(acl.url_allowed("http://x"));
  EXPECT_TRUE(glob_match("a*c*", "abcde"));
  EXPECT_FALSE(glob_match("a*c", "abcde"));
}

TEST(Assets, LookupFallbackTypesAndPolicy) {
  FakeAssets a;
  struct Case {
    std::string_view path, key;
  } cases[] = {{"/", "/index.html"},
               {"", "/index.html"},
               {"/no/such/thing", "/index.html"},
               {"/Favicon.png", "/index.html"},  // exact, case-sensitive lookup
               {"/about", "/about.html"},
               {"/docs/", "/docs/index.html"},
               {"/assets/a.js", "/assets/a.js"},
               {"/assets/%61.js", "/assets/a.js"}};
  for (const auto& c : cases) EXPECT_EQ(asset_answer(a, kCsp, c.path).key, c.key) << c.path;
  auto page = asset_answer(a, kCsp, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>t</title>");
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.csp);
  EXPECT_EQ(*page.csp,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'");
  auto js = asset_answer(a, kCsp, "/assets/a.js");
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_FALSE(js.csp);
  EXPECT_EQ(asset_answer(a, kCsp, "/favicon.png").content_type, "image/png");
  EXPECT_EQ(asset_answer(a, kCsp, "/broken.css").status, 500);
  EXPECT_EQ(content_type_for("/fonts/x.ttf"), "font/ttf");
  EXPECT_EQ(content_type_for("/x.svg"), "image/svg+xml");
  EXPECT_EQ(csp_with_hashes("default-src 'self'", std::array<std::string_view, 1>{"'h'"}, {}),
            "default-src 'self'; script-src 'self' 'h'");
  EXPECT_FALSE(brotli_decode("garbage"));
}

TEST(Events, NamesAreChecked) {
  for (auto ok : {"gui:status", "distro://progress", "shell:update-state", "a_b"}) EXPECT_TRUE(event_name_valid(ok)) << ok;
  for (auto bad : {"", "a b", "a.b", "ü", "x\n"}) EXPECT_FALSE(event_name_valid(bad)) << bad;
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<IpcAnswer> got;
  {
    Responder r([&](IpcAnswer a) { got.push_back(std::move(a)); });
    Responder copy = r;
    copy.resolve(bj::value(1));
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].body, "1");
  { Responder dropped([&](IpcAnswer a) { got.push_back(std::move(a)); }); }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].body, "\"command was dropped without an answer\"");
}

TEST(Window, StateOperationsAndInjectedFailures) {
  FixedScreen screen({{"A", 2000, 1000, 0, 0, 2.0}});
  Window w(WindowConfig{"main", "index.html", "t", 800, 400, true, false, true}, screen);
  EXPECT_EQ(*w.inner_size(), (PhysicalSize{1600, 800}));
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{1616, 839}));
  EXPECT_EQ(*w.position(), (PhysicalPosition{200, 100}));
  EXPECT_FALSE(*w.is_visible());
  ASSERT_TRUE(w.show());
  ASSERT_TRUE(w.focus());
  EXPECT_TRUE(*w.is_visible());
  EXPECT_TRUE(w.is_focused());
  ASSERT_TRUE(w.minimize());
  EXPECT_TRUE(w.is_minimized());
  ASSERT_TRUE(w.unminimize());
  ASSERT_TRUE(w.set_decorations(false));
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{1600, 800}));
  w.fail_next("show");
  EXPECT_FALSE(w.show());
  EXPECT_TRUE(w.show());
  EXPECT_EQ(w.show_count(), 2u);
}

TEST(Tray, MenuOpensOnRightClickOnlyWhenLeftIsOff) {
  std::vector<std::string> menu;
  int icon_events = 0;
  Tray t(TrayConfig{"main", {}, "tip", {{"a", "A"}}, false, [&](const std::string& id) { menu.push_back(id); },
                    [&](const TrayIconEvent&) { ++icon_events; }});
  t.deliver_icon_event({TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up});
  EXPECT_EQ(t.menu_opened(), 0u);
  t.deliver_icon_event({TrayIconEvent::Kind::click, MouseButton::right, ButtonState::up});
  EXPECT_EQ(t.menu_opened(), 1u);
  EXPECT_EQ(icon_events, 2);
  t.deliver_menu_choice("a");
  EXPECT_EQ(menu, std::vector<std::string>{"a"});
  ASSERT_TRUE(t.set_tooltip("x"));
  EXPECT_EQ(t.tooltip(), "x");
}

TEST(WindowState, SavesAdmittedWindowsAndRestoresGeometry) {
  test_support::TempDir dir;
  FixedScreen screen({{"A", 1920, 1080, 0, 0, 1.0}});
  Window main(WindowConfig{"main", "", "", 800, 600, false, false, true}, screen);
  Window popup(WindowConfig{"popup-1", "", "", 300, 200, false, false, true}, screen);
  ASSERT_TRUE(main.set_position({-100, 50}));
  ASSERT_TRUE(main.set_maximized(true));
  auto file = dir / ".window-state.json";
  ASSERT_TRUE(window_state_save(file, {&main, &popup}, [](std::string_view l) { return !l.starts_with("popup-"); }));
  Window again(WindowConfig{"main", "", "", 100, 100, false, false, true}, screen);
  ASSERT_TRUE(window_state_restore(file, again));
  EXPECT_EQ(*again.inner_size(), (PhysicalSize{800, 600}));
  EXPECT_EQ(*again.position(), (PhysicalPosition{-100, 50}));
  EXPECT_TRUE(again.is_maximized());
  Window p2(WindowConfig{"popup-1", "", "", 10, 10, false, false, true}, screen);
  ASSERT_TRUE(window_state_restore(file, p2));
  EXPECT_EQ(*p2.inner_size(), (PhysicalSize{10, 10}));
}

// ---- the loopback server ----------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig c;
    c.product_name = "P";
    c.identifier = "id";
    c.csp = std::string(kCsp);
    c.windows.push_back(WindowConfig{"main", "index.html", "t", 800, 600, true, false, true});
    c.assets = &assets_;
    std::map<std::string, std::vector<Grant>, std::less<>> g;
    g["plugin:agents|ping"].push_back(Grant{true, {"main"}, {}});
    c.acl = Acl(std::move(g), {});
    c.open_browser = false;
    c.limits = ServerLimits{8, 4096, 512, ServerTimings{1000ms, 1000ms, 1000ms, 1000ms}};
    app_ = std::make_unique<App>(std::move(c));
    app_->set_invoke_handler([this](Invocation& inv) {
      ++handled_;
      if (inv.cmd == "echo") {
        bj::object o{{"label", inv.window_label}, {"raw", inv.raw_body}, {"bytes", inv.bytes}, {"args", inv.args}};
        bj::object h;
        for (const auto& [k, v] : inv.headers) h[k] = v;
        o["headers"] = h;
        inv.responder.resolve(o);
        return true;
      }
      if (inv.cmd == "later") {
        auto shared = std::make_shared<Invocation>(std::move(inv));
        std::thread([shared] {
          std::this_thread::sleep_for(20ms);
          shared->responder.resolve(bj::value("done"));
        }).detach();
        return true;
      }
      return false;
    });
    app_->register_plugin("agents", [this](Invocation& inv) {
      ++handled_;
      inv.responder.resolve(bj::value("pong"));
      return true;
    });
    ASSERT_TRUE(app_->start());
    loop_ = std::thread([this] { code_ = app_->run(); });
    auto url = app_->window_url("main");
    key_ = url.substr(url.find("#key=") + 5);
    host_ = app_->origin().substr(7);
    port_ = static_cast<uint16_t>(std::stoi(host_.substr(host_.find(':') + 1)));
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
    app_.reset();
  }

  test_support::HttpAnswer post(std::string_view cmd, std::string_view body, std::string host, std::string origin,
                                std::string key, std::string ctype = "application/json", std::string extra = "") {
    std::string req = "POST /ipc/" + std::string(cmd) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    if (!key.empty()) req += "x-quorrin-key: " + key + "\r\n";
    req += "Content-Type: " + ctype + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
    auto a = http_exchange(Endpoint::tcp(port_), req);
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? *a : test_support::HttpAnswer{};
  }
  std::string origin() const { return "http://" + host_; }

  FakeAssets assets_;
  std::unique_ptr<App> app_;
  std::thread loop_;
  int code_ = -1;
  std::atomic<int> handled_{0};
  std::string key_, host_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, OnlyTheAppsOwnPageWithItsKeyReachesAHandler) {
  auto ok = post("echo", R"({"a":1})", host_, origin(), key_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.raw.find("x-quorrin-ipc: ok"), std::string::npos);
  auto v = bj::parse(ok.body);
  EXPECT_EQ(v.at("label"), "main");
  EXPECT_EQ(v.at("args").at("a"), 1);
  // The key is never handed to a handler.
  EXPECT_FALSE(v.at("headers").as_object().contains("x-quorrin-key"));
  EXPECT_EQ(handled_.load(), 1);

  std::string wrong_key = key_;
  wrong_key.back() = wrong_key.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, host, origin, key;
  } refused[] = {{"no key", host_, origin(), ""},
                 {"wrong key", host_, origin(), wrong_key},
                 {"key prefix", host_, origin(), key_.substr(0, 10)},
                 {"foreign origin", host_, "http://evil.example", key_},
                 {"no origin", host_, "", key_},
                 {"other port origin", host_, "http://127.0.0.1:1", key_},
                 {"forged host", "evil.example", origin(), key_},
                 {"localhost host", "localhost:" + std::to_string(port_), origin(), key_}};
  for (const auto& c : refused) {
    auto a = post("echo", "{}", c.host, c.origin, c.key);
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(a.body.find(key_), std::string::npos);
  }
  // Assets need the right Host too.
  auto get = http_exchange(Endpoint::tcp(port_), "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 403);
  EXPECT_EQ(handled_.load(), 1);
}

TEST_F(ServerTest, CallsArePermissionCheckedAnsweredOnceAndRawBodiesKeepTheirHeaders) {
  auto pong = post("plugin:agents%7Cping", "{}", host_, origin(), key_);
  EXPECT_EQ(pong.body, "\"pong\"");
  auto refused = post("plugin:agents%7Cother", "{}", host_, origin(), key_);
  EXPECT_NE(refused.raw.find("x-quorrin-ipc: error"), std::string::npos);
  EXPECT_EQ(refused.body, "\"Command plugin:agents|other not allowed by ACL\"");
  auto unknown = post("nope", "{}", host_, origin(), key_);
  EXPECT_EQ(unknown.body, "\"Command nope not found\"");
  auto later = post("later", "{}", host_, origin(), key_);
  EXPECT_EQ(later.body, "\"done\"");
  auto raw = post("echo", std::string("\x00\x01zz", 4), host_, origin(), key_, "application/octet-stream",
                  "x-vuvudazid-filename: a%20b.txt\r\n");
  auto v = bj::parse(raw.body);
  EXPECT_EQ(v.at("raw"), true);
  EXPECT_EQ(v.at("bytes").as_string().size(), 4u);
  EXPECT_EQ(v.at("headers").at("x-vuvudazid-filename"), "a%20b.txt");
  EXPECT_EQ(post("echo", "{not json", host_, origin(), key_).status, 400);
}

TEST_F(ServerTest, OversizedRequestsAndAFloodOfIdleConnectionsAreBounded) {
  // A body past the limit is answered 413 and never reaches a handler.
  auto big = post("echo", std::string(5000, 'x'), host_, origin(), key_, "application/octet-stream");
  EXPECT_EQ(big.status, 413);
  // A head past 16 KiB ends the connection.
  std::string huge = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n";
  auto head = http_exchange(Endpoint::tcp(port_), huge);
  EXPECT_TRUE(!head || head->status != 200);
  // Idle connections fill the slots; each one is dropped after the idle
  // limit, and the server serves again by itself.
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  for (int i = 0; i < 8; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    s->connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_});
    idle.push_back(std::move(s));
  }
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto a = http_exchange(Endpoint::tcp(port_), "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n", 1s);
    served = a && a->status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(handled_.load(), 0);
}

// A small WebSocket client that can send any Host, Origin and subprotocol.
struct RawWs {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  std::string error;
  // Ends a read that waits too long (blocking Asio reads ignore SO_RCVTIMEO).
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog;
  ~RawWs() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
  }
  RawWs(uint16_t port, std::string host, std::string origin, std::string protocol, int rcvbuf = 0) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf) ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
    ws.set_option(boost::beast::websocket::stream_base::decorator([=](boost::beast::websocket::request_type& r) {
      if (!origin.empty()) r.set(boost::beast::http::field::origin, origin);
      if (!protocol.empty()) r.set(boost::beast::http::field::sec_websocket_protocol, protocol);
    }));
    watchdog = std::thread([this, fd = sock.native_handle()] {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 30s, [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    boost::beast::websocket::response_type res;
    ws.handshake(res, host, "/events", ec);
    if (ec) error = "status " + std::to_string(res.result_int());
  }
  std::optional<std::string> read() {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(b.data());
  }
};

TEST_F(ServerTest, EventsReachPagesWithTheKeyAndAStalledPageIsDropped) {
  RawWs bad_key(port_, host_, origin(), "quorrin-key.nope");
  EXPECT_EQ(bad_key.error, "status 403");
  RawWs bad_origin(port_, host_, "http://evil.example", "quorrin-key." + key_);
  EXPECT_EQ(bad_origin.error, "status 403");
  RawWs bad_host(port_, "evil.example", origin(), "quorrin-key." + key_);
  EXPECT_EQ(bad_host.error, "status 403");

  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  RawWs stalled(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(stalled.error, "");
  EXPECT_FALSE(app_->emit("bad name", nullptr));
  // Wait until both sockets are registered: an event reaches each.
  ASSERT_TRUE(app_->emit("first", bj::value(0)));
  ASSERT_TRUE(page.read());
  ASSERT_TRUE(stalled.read());
  // The stalled page never reads again; the app keeps no more than its
  // queue for it and closes it, while the reading page gets every event.
  std::string big(64 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(app_->emit("gui:status", bj::object{{"i", i}, {"pad", big}}));
    if (i % 100 == 99) {
      for (int k = 0; k < 100; ++k) {
        auto f = page.read();
        ASSERT_TRUE(f);
        EXPECT_EQ(bj::parse(*f).at("payload").at("i"), i - 99 + k);
      }
    }
  }
  int late = 0;
  while (stalled.read()) ++late;
  EXPECT_LT(late, 2000);
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace quorrin::platform::shell
