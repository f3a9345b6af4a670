#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <thread>

#include "base/fs/fs.h"
#include "base/image/image.h"
#include "base/os/os.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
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
    table_["/assets/app-Ab3_-x9Z.js"] = br("console.log(2)");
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

TEST(Assets, APagesOptionalSectionsAreShownOnlyWhereAsked) {
  const auto shown = [](std::string_view name) { return name == "on" || name == "a-2"; };
  struct Case {
    std::string_view html, want;
  } cases[] = {
      {"<head><!--quorrin-if:on <link a><link b>--></head>", "<head> <link a><link b></head>"},
      {"<head><!--quorrin-if:off <link a>--></head>", "<head><!--quorrin-if:off <link a>--></head>"},
      {"<!--quorrin-if:a-2 x--><!--quorrin-if:off y--><!--quorrin-if:on z-->", " x<!--quorrin-if:off y--> z"},
      {"<!-- a plain comment --><!--quorrin-if:on", "<!-- a plain comment --><!--quorrin-if:on"},  // unclosed
      {"<!--quorrin-if: nameless-->", "<!--quorrin-if: nameless-->"},
      {"no sections", "no sections"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_sections_apply(std::string(c.html), shown), c.want) << c.html;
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

TEST(Assets, OnlyHashedBuildFilesAreKeptByTheBrowser) {
  struct Case {
    std::string_view key;
    bool kept;
  } cases[] = {{"/assets/index-By0JqkKT.js", true},
               {"/assets/AgentsRoot-D8Fm-POx.js", true},
               {"/assets/Terminal-aB_3xY9z.css", true},
               {"/assets/a.js", false},
               {"/assets/index-By0JqkK.js", false},       // seven letters
               {"/assets/indexBy0JqkKTx.js", false},      // no dash before the hash
               {"/assets/index-By0Jq.kT.js", false},      // a dot inside
               {"/assets/index-By0JqkKT.", false},
               {"/assets/sub/index-By0JqkKT.js", false},
               {"/index-By0JqkKT.js", false},
               {"/fonts/JetBrainsMonoNLNerdFontMono-Regular.ttf", false},
               {"/index.html", false},
               {"/assets/-By0JqkKT.js", false}};
  for (const auto& c : cases) EXPECT_EQ(asset_is_immutable(c.key), c.kept) << c.key;
  FakeAssets a;
  EXPECT_TRUE(asset_answer(a, kCsp, "/assets/app-Ab3_-x9Z.js").immutable);
  EXPECT_TRUE(asset_answer(a, kCsp, "/assets/app-Ab3_%2Dx9Z.js").immutable);
  // A hashed name that is not in the build is answered by the page, which
  // is asked for again each time.
  auto missing = asset_answer(a, kCsp, "/assets/app-Zz3_-x9Z.js");
  EXPECT_EQ(missing.key, "/index.html");
  EXPECT_FALSE(missing.immutable);
  EXPECT_FALSE(asset_answer(a, kCsp, "/").immutable);
  EXPECT_FALSE(asset_answer(a, kCsp, "/assets/a.js").immutable);
}

TEST(Events, NamesAreChecked) {
  // Letters and digits of any script: a host id "hé" names its terminal's events.
  for (auto ok : {"gui:status", "distro://progress", "shell:update-state", "a_b", "pty:data:host-login:hé", "ü",
                  "主机", "x\u0663"})
    EXPECT_TRUE(event_name_valid(ok)) << ok;
  // Other characters, also outside ASCII (a dash, a no-break space), and bytes that are no UTF-8.
  for (auto bad : {"", "a b", "a.b", "x\n", "a\u2014b", "a\u00a0b", "a\xff" "b", "\xc3"})
    EXPECT_FALSE(event_name_valid(bad)) << bad;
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

// A body of one byte array is read straight into bytes; anything else is
// left to the JSON reader, so its texts and its rules stay what they are.
TEST(Ipc, AByteArrayBodyIsReadStraightAndAnythingElseIsLeftToJson) {
  struct Case {
    const char* body;
    std::optional<std::string> bytes;  // none: left to the JSON reader
  } cases[] = {
      {R"({"bytes":[0,1,9,10,99,100,255]})", std::string("\x00\x01\x09\x0a\x63\x64\xff", 7)},
      {" \t{ \"bytes\" :\n[ 7 , 8 ]\r\n} \n", std::string("\x07\x08")},
      {R"({"bytes":[]})", std::string()},
      {R"({"bytes":[ ]})", std::string()},
      {R"({"bytes":[256]})", std::nullopt},
      {R"({"bytes":[-1]})", std::nullopt},
      {R"({"bytes":[1.0]})", std::nullopt},
      {R"({"bytes":[1e2]})", std::nullopt},
      {R"({"bytes":[01]})", std::nullopt},
      {R"({"bytes":[1000]})", std::nullopt},
      {R"({"bytes":["1"]})", std::nullopt},
      {R"({"bytes":[[1]]})", std::nullopt},
      {R"({"bytes":[1,]})", std::nullopt},
      {R"({"bytes":[1 2]})", std::nullopt},
      {R"({"bytes":[1]} x)", std::nullopt},
      {R"({"bytes":[1],"more":2})", std::nullopt},
      {R"({"other":1,"bytes":[1]})", std::nullopt},
      {R"({"bytes":[1],"bytes":[2]})", std::nullopt},
      {R"({"byte":[1]})", std::nullopt},
      {R"({"bytesx":[1]})", std::nullopt},
      {R"({"\u0062ytes":[1]})", std::nullopt},
      {R"({"bytes":null})", std::nullopt},
      {R"({"bytes":[1])", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    const bool read = ipc_byte_array_member(c.body, "bytes", out);
    EXPECT_EQ(read, c.bytes.has_value()) << c.body;
    if (c.bytes) EXPECT_EQ(out, *c.bytes) << c.body;
    else EXPECT_EQ(out, "") << c.body;
  }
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

// ---- the display's clipboard ------------------------------------------------

// A picture copied on the display (xclip serving it, under a private Xvfb)
// is what the app's clipboard holds; text there, or no display, is no
// picture.
TEST(Clipboard, ThePictureOnTheDisplaysClipboardIsTheAppsPicture) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xclip", X_OK) != 0)
    GTEST_SKIP() << "Xvfb and xclip come from scripts/setup.sh";
  test_support::TempDir dir("shell-xclip");
  // Xvfb picks a free display and writes its number to the pipe. It never
  // resets: a server that resets when its last client leaves refuses the
  // clients that connect meanwhile (a holder starting as a reader ends).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Command xvfb;
  xvfb.program = "/usr/bin/Xvfb";
  xvfb.args = {"-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "64x64x24"};
  const int writer = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  xvfb.extra_fds = {{3, writer}};
  auto server = Child::spawn(xvfb, Stdio::null(), Stdio::null(), Stdio::null());
  ::close(writer);
  ASSERT_TRUE(server);
  std::string number;
  char ch = 0;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty());
  const char* old_display = std::getenv("DISPLAY");
  const std::optional<std::string> saved = old_display ? std::optional<std::string>(old_display) : std::nullopt;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::unsetenv("QUORRIN_TEST_CLIPBOARD_PICTURE");
  AppConfig c;
  c.open_browser = false;
  App app(std::move(c));
  // Serves the clipboard until it is ended; what it says goes to a file
  // of its own.
  auto serve = [&](const std::string& target, const std::filesystem::path& file) {
    Command x;
    x.program = "/usr/bin/xclip";
    x.args = {"-quiet", "-selection", "clipboard", "-target", target, "-in", file.string()};
    os::Fd err(::open((dir / (target == "image/png" ? "serve-png.err" : "serve-text.err")).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return Child::spawn(x, Stdio::null(), Stdio::null(), Stdio::from_fd(err.get()));
  };
  // The picture's bytes as another program of the display reads them.
  auto png_now = [&] {
    std::string out;
    const std::string cmd = "xclip -out -selection clipboard -target image/png 2>>" + (dir / "read-png.err").string();
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char b[256];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
      ::pclose(f);
    }
    return out;
  };
  auto said = [&] {
    std::string all;
    for (const char* name : {"serve-png.err", "read-png.err", "serve-text.err", "read-text.err"})
      all += std::string(name) + ": " + fs::read_file(dir / name).value_or("") + "\n";
    return all;
  };
  // What the clipboard answers for text, as another program reads it.
  auto text_now = [&] {
    std::string out;
    if (FILE* f = ::popen(("xclip -out -selection clipboard 2>>" + (dir / "read-text.err").string()).c_str(), "r")) {
      char b[256];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
      ::pclose(f);
    }
    return out;
  };
  std::vector<uint8_t> px(3 * 2 * 4, 0x7f);
  auto png = image::png_encode_rgba(px, 3, 2);
  ASSERT_TRUE(png);
  std::ofstream(dir / "pic.png", std::ios::binary) << *png;
  auto holder = serve("image/png", dir / "pic.png");
  ASSERT_TRUE(holder);
  // xclip owns the selection a moment after it starts (longer on a busy
  // machine): another program reads the picture first.
  bool offered = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !offered && std::chrono::steady_clock::now() < end;) {
    offered = png_now() == *png;
    if (!offered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(offered) << said();
  std::optional<ClipboardPicture> pic;
  for (auto end = std::chrono::steady_clock::now() + 20s; !pic && std::chrono::steady_clock::now() < end;) {
    pic = app.clipboard_picture();
    if (!pic) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(pic) << said();
  EXPECT_EQ(pic->width, 3u);
  EXPECT_EQ(pic->height, 2u);
  EXPECT_EQ(pic->rgba, px);
  holder->terminate();
  (void)holder->wait_for(std::chrono::seconds(5));
  // Text on the clipboard: no picture.
  std::ofstream(dir / "note.txt") << "just words";
  auto text = serve("UTF8_STRING", dir / "note.txt");
  ASSERT_TRUE(text);
  bool serving = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !serving && std::chrono::steady_clock::now() < end;) {
    serving = text_now() == "just words";
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(serving) << said();
  EXPECT_FALSE(app.clipboard_picture());
  text->terminate();
  (void)text->wait_for(std::chrono::seconds(5));
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(app.clipboard_picture());
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  server->terminate();
  (void)server->wait_for(std::chrono::seconds(5));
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
    if (grant_pty_input()) g["plugin:agents|write_to_pty"].push_back(Grant{true, {"main"}, {}});
    c.acl = Acl(std::move(g), {});
    c.open_browser = false;
    c.limits = limits();
    c.page_input_cmd = "plugin:agents|write_to_pty";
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
      if (inv.cmd == "big") {
        inv.responder.resolve(bj::value(std::string(2u << 20, 'x')));
        return true;
      }
      if (inv.cmd == "held") {
        std::lock_guard lk(seen_mu_);
        held_.push_back(std::move(inv.responder));
        return true;
      }
      if (inv.cmd == "repeats") {
        inv.responder.resolve(bj::object{{"text", inv.repeated_keys_text}, {"under", inv.repeated_keys_under}});
        return true;
      }
      if (inv.cmd == "rawback") {
        inv.responder.resolve_raw(std::string("\0\x01" "bytes", 7));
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
      {
        std::lock_guard lk(seen_mu_);
        seen_.push_back(bj::object{{"cmd", inv.cmd}, {"label", inv.window_label}, {"args", inv.args}});
      }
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
  virtual bool grant_pty_input() const { return false; }
  virtual ServerLimits limits() const {
    return ServerLimits{8, 4096, 32u << 20, ServerTimings{1000ms, 1000ms, 1000ms, 1000ms, 1000ms, kEventStall}};
  }
  static constexpr auto kEventStall = 1000ms;
  void TearDown() override {
    if (!app_) return;  // a test that ended the app itself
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
  std::mutex seen_mu_;
  std::vector<bj::value> seen_;  // the agents plugin's calls: cmd, label, args
  std::vector<Responder> held_;  // "held" calls, answered by the test (under seen_mu_)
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

// What is asked for again is confirmed by its tag when the browser kept
// it: a 304 without the body, the same tag; another tag gets the body.
TEST_F(ServerTest, HashedBuildFilesAreKeptAndThePageIsAskedForAgainByItsTag) {
  struct Case {
    std::string path, cache;
  } cases[] = {{"/assets/app-Ab3_-x9Z.js", "public, max-age=31536000, immutable"},
               {"/assets/app-Zz3_-x9Z.js", "no-cache"},
               {"/assets/a.js", "no-cache"},
               {"/", "no-cache"}};
  auto ask = [&](const std::string& path, const std::string& extra) {
    return http_exchange(Endpoint::tcp(port_), "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "Connection: close\r\n\r\n");
  };
  auto tag_of = [](const std::string& raw) {
    auto at = raw.find("ETag: ");
    return at == std::string::npos ? std::string() : raw.substr(at + 6, raw.find("\r\n", at) - at - 6);
  };
  // Each file's tag is its own: a tag kept from the first answer is kept
  // for that file alone.
  std::map<std::string, std::string> body_of_tag;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto get = ask(c.path, "");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_NE(get->raw.find("Cache-Control: " + c.cache + "\r\n"), std::string::npos) << get->raw;
    std::string tag = tag_of(get->raw);
    if (c.cache != "no-cache") {
      EXPECT_EQ(tag, "");
      continue;
    }
    ASSERT_EQ(tag.size(), 34u) << get->raw;
    auto [seen, fresh] = body_of_tag.try_emplace(tag, get->body);
    EXPECT_TRUE(fresh || seen->second == get->body) << "one tag for two texts";
    auto same = ask(c.path, "If-None-Match: " + tag + "\r\n");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_EQ(same->body, "");
    EXPECT_EQ(tag_of(same->raw), tag);
    EXPECT_NE(same->raw.find("Cache-Control: no-cache\r\n"), std::string::npos) << same->raw;
    auto other = ask(c.path, "If-None-Match: \"0\"\r\n");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, get->body);
  }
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

// A call's body may come in chunks; requests sent back to back on one
// connection are each answered, in order; a chunked body past the limit is
// refused like a declared one.
TEST_F(ServerTest, ChunkedBodiesAndRequestsBackToBackOnOneConnection) {
  auto head = [&](std::string_view extra) {
    return "POST /ipc/echo HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin() + "\r\nx-quorrin-key: " + key_ +
           "\r\nContent-Type: application/octet-stream\r\n" + std::string(extra);
  };
  auto chunked = http_exchange(Endpoint::tcp(port_), head("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n") +
                                                         "3\r\nzab\r\n5;x=y\r\ncdefg\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  ASSERT_EQ(chunked->status, 200) << chunked->raw;
  EXPECT_EQ(bj::parse(chunked->body).at("bytes"), "zabcdefg");

  std::string two = head("Content-Length: 2\r\n\r\n") + "hi" + "GET / HTTP/1.1\r\nHost: " + host_ +
                    "\r\nConnection: close\r\n\r\n";
  auto both = http_exchange(Endpoint::tcp(port_), two);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 200);
  auto second = both->raw.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << both->raw;
  EXPECT_NE(both->raw.find("\"bytes\":\"hi\""), std::string::npos);
  EXPECT_NE(both->raw.find("text/html", second), std::string::npos) << both->raw;

  const int before = handled_.load();
  std::string big = head("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 5; ++i) big += "400\r\n" + std::string(1024, 'x') + "\r\n";
  big += "0\r\n\r\n";
  auto refused = http_exchange(Endpoint::tcp(port_), big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(handled_.load(), before);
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
  bool send(std::string_view text, bool binary = false) {
    boost::system::error_code ec;
    ws.text(!binary);
    ws.write(boost::asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  std::optional<std::string> read() {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(b.data());
  }
};

// A body one of whose objects names a key twice reaches its handler with
// its text, for the readers that refuse a repeated field; another does not.
TEST_F(ServerTest, ABodyThatRepeatsAKeyKeepsItsText) {
  const std::string twice = R"({"a":[{"n":1,"n":2}]})";
  auto v = bj::parse(post("repeats", twice, host_, origin(), key_).body);
  EXPECT_EQ(v, (bj::object{{"text", twice}, {"under", ""}}));
  v = bj::parse(post("repeats", R"({"a":[{"n":1}],"n":1})", host_, origin(), key_).body);
  EXPECT_EQ(v, (bj::object{{"text", ""}, {"under", ""}}));
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  const std::string frame = R"({"call":1,"cmd":"repeats","args":{"a":{"n":1,"n":2}}})";
  ASSERT_TRUE(page.send(frame));
  auto f = page.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(bj::parse(*f).at("payload").at("value"), (bj::object{{"text", frame}, {"under", "args"}}));
}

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

// The terminal's keys on the event socket: taken as the page's own
// write_to_pty, in order, answered to that page by its number only when
// refused; the page's permission set decides, and whatever else comes is
// dropped.
class PageInputTest : public ServerTest {
 protected:
  bool grant_pty_input() const override { return true; }
};

TEST_F(PageInputTest, KeysOnTheEventSocketAreThePagesOwnWritesInOrder) {
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  const std::string hostile = "it's \"q\" $HOME; rm -rf /\n\xC3\xA9\x01";
  const std::vector<std::string> datas{"a", hostile, std::string(1000, 'z')};
  for (size_t i = 0; i < datas.size(); ++i)
    ASSERT_TRUE(page.send(bj::serialize(bj::object{{"input", i + 1}, {"agentId", "a1"}, {"data", datas[i]}})));
  auto taken = [&] {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lk(seen_mu_);
      if (seen_.size() >= datas.size()) return true;
    }
    return false;
  };
  ASSERT_TRUE(taken());
  {
    std::lock_guard lk(seen_mu_);
    for (size_t i = 0; i < datas.size(); ++i)
      EXPECT_EQ(seen_[i], (bj::object{{"cmd", "plugin:agents|write_to_pty"}, {"label", "main"},
                                      {"args", bj::object{{"agentId", "a1"}, {"data", datas[i]}}}}));
  }
  // A write that went through is not answered unless its frame asks: the
  // next frame the page reads is that answer.
  ASSERT_TRUE(page.send(R"({"input":7,"agentId":"a1","data":"","answer":true})"));
  auto f = page.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(bj::parse(*f), (bj::object{{"event", "pty:input-answer"}, {"payload", bj::object{{"input", 7}, {"ok", true}}}}));
}

TEST_F(ServerTest, KeysOnTheEventSocketFollowThePermissionSetAndOddFramesAreDropped) {
  test_support::LogCapture logs;
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  // Not JSON, another shape, a wrong type, a binary frame: no answer, no call.
  for (const char* odd : {"hello", R"({"cmd":"plugin:agents|ping","args":{}})", R"({"input":"1","agentId":"a1","data":"x"})"})
    ASSERT_TRUE(page.send(odd));
  ASSERT_TRUE(page.send(R"({"input":9,"agentId":"a1","data":"x"})", true));
  // This page may not write to a pty: the refusal comes back by number.
  ASSERT_TRUE(page.send(R"({"input":2,"agentId":"a1","data":"x"})"));
  auto f = page.read();
  ASSERT_TRUE(f);
  auto v = bj::parse(*f);
  EXPECT_EQ(v.at("event"), "pty:input-answer");
  EXPECT_EQ(v.at("payload").at("input"), 2);
  EXPECT_EQ(v.at("payload").at("ok"), false);
  EXPECT_TRUE(v.at("payload").at("error").is_string()) << *f;
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_EQ(logs.matching("shell.page_input_dropped bytes=").size(), 3u);
  // The socket still carries events.
  ASSERT_TRUE(app_->emit("after", bj::value(1)));
  auto e = page.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(bj::parse(*e).at("event"), "after");
}

// A call on the event socket is the page's own call of that command (its
// window label, its permission set, the JSON arguments), answered to the
// page by its number; a frame of another shape is dropped unanswered.
TEST_F(ServerTest, CallsOnTheEventSocketAreThePagesOwnCallsAnsweredByNumber) {
  test_support::LogCapture logs;
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  for (const char* odd : {R"({"call":"1","cmd":"echo","args":{}})", R"({"call":2,"cmd":"echo"})", R"({"call":3,"cmd":"","args":{}})",
                          R"({"call":4,"cmd":"echo","args":[1]})", R"({"call":5,"cmd":7,"args":{}})"})
    ASSERT_TRUE(page.send(odd));
  struct Case {
    const char* frame;
    bj::value payload;  // the answer's, whole
  };
  const std::vector<Case> cases{
      {R"({"call":10,"cmd":"echo","args":{"a":[1,"it's \"q\" $HOME"]}})",
       bj::object{{"call", 10}, {"ok", true},
                  {"value", bj::object{{"label", "main"}, {"raw", false}, {"bytes", ""}, {"args", bj::object{{"a", bj::array{1, "it's \"q\" $HOME"}}}},
                                       {"headers", bj::object{{"content-type", "application/json"}}}}}}},
      // Answered from another thread, later.
      {R"({"call":11,"cmd":"later","args":{}})", bj::object{{"call", 11}, {"ok", true}, {"value", "done"}}},
      {R"({"call":12,"cmd":"rawback","args":{}})", bj::object{{"call", 12}, {"ok", true}, {"raw", "AAFieXRlcw=="}}},
      {R"({"call":13,"cmd":"nope","args":{}})", bj::object{{"call", 13}, {"ok", false}, {"value", "Command nope not found"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page.send(c.frame));
    auto f = page.read();
    ASSERT_TRUE(f) << c.frame;
    EXPECT_EQ(bj::parse(*f), (bj::object{{"event", "ipc:answer"}, {"payload", c.payload}})) << *f;
  }
  EXPECT_EQ(logs.matching("shell.page_call_dropped fields=").size(), 5u);
  // This page may not write to a pty: refused before any handler runs.
  const int before = handled_.load();
  ASSERT_TRUE(page.send(R"({"call":14,"cmd":"plugin:agents|write_to_pty","args":{"agentId":"a1","data":"x"}})"));
  auto f = page.read();
  ASSERT_TRUE(f);
  auto v = bj::parse(*f);
  EXPECT_EQ(v.at("payload").at("call"), 14);
  EXPECT_EQ(v.at("payload").at("ok"), false);
  EXPECT_EQ(handled_.load(), before);
}

// A page's call answered on another thread just as the server ends: the
// answer reaches the page or goes nowhere, and nothing of the server (its
// page's socket and timer, its io_context) is used once it has gone; the
// sanitizers see to that. The two meet now and then, so many times over.
TEST_F(ServerTest, TheServersEndWaitsForTheAnswersOnTheirWayIn) {
  for (int round = 0; round < 40; ++round) {
    // Answers of several sizes, so their way in spans the server's end at
    // several points.
    const std::string big(static_cast<size_t>(round % 8 + 1) << 17, 'a');
    if (round > 0) SetUp();
    auto page = std::make_unique<RawWs>(port_, host_, origin(), "quorrin-key." + key_);
    ASSERT_EQ(page->error, "");
    ASSERT_TRUE(page->send(R"({"call":1,"cmd":"held","args":{}})"));
    ASSERT_TRUE(page->send(R"({"call":2,"cmd":"held","args":{}})"));
    std::vector<Responder> calls;
    for (auto until = std::chrono::steady_clock::now() + 10s; calls.size() < 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lk(seen_mu_);
      for (auto& r : held_) calls.push_back(std::move(r));
      held_.clear();
    }
    ASSERT_EQ(calls.size(), 2u);
    std::atomic<bool> go{false};
    std::thread answering([&] {
      while (!go.load()) std::this_thread::yield();
      // The second comes in while the server is going, or after it went.
      calls[0].resolve(bj::value(big));
      calls[1].resolve(bj::value(big));
    });
    go = true;
    TearDown();
    answering.join();
    page.reset();
  }
}

// The page's own control frames are answered between whole event frames,
// its close is echoed, and a frame past the page's limit ends its socket
// with the close code that says so.
TEST_F(ServerTest, ThePagesPingAndCloseAreAnsweredAndAnOversizedFrameEndsItsSocket) {
  namespace websocket = boost::beast::websocket;
  {
    RawWs page(port_, host_, origin(), "quorrin-key." + key_);
    ASSERT_EQ(page.error, "");
    std::vector<std::string> pongs;
    page.ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    boost::system::error_code ec;
    page.ws.ping("are you there", ec);
    ASSERT_FALSE(ec);
    // The pong comes before some event sent after it; reading events is how
    // the page sees it. Events can reach the page without the server
    // thread, so the loop gives that thread time to read the ping.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; pongs.empty() && std::chrono::steady_clock::now() < until; ++i) {
      ASSERT_TRUE(app_->emit("after-ping", bj::value(i)));
      auto e = page.read();
      ASSERT_TRUE(e);
      EXPECT_EQ(bj::parse(*e).at("event"), "after-ping");
    }
    EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
    page.ws.close(websocket::close_code::going_away, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  {
    RawWs page(port_, host_, origin(), "quorrin-key." + key_);
    ASSERT_EQ(page.error, "");
    ASSERT_TRUE(page.send(std::string(5000, 'k')));
    EXPECT_FALSE(page.read());
    EXPECT_EQ(page.ws.reason().code, websocket::close_code::too_big);
  }
  // The server carries on for the next page.
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  ASSERT_TRUE(app_->emit("still", bj::value(2)));
  auto e = page.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(bj::parse(*e).at("event"), "still");
  EXPECT_EQ(handled_.load(), 0);
}

// A page whose pace the test sets: it leaves its socket unread only where
// the test says, and for as long as the test takes there (seconds on a busy
// machine), so the server may drop it only for what it still reads.
class PacedPageTest : public ServerTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits l = ServerTest::limits();
    l.timings.event_stall = 25s;  // within the reader's 30 s watchdog
    return l;
  }
};

// Events broadcast from several threads at once to a page whose socket
// takes them a little at a time (a frame it does not take whole is handed
// back to the server thread mid-frame) while the page pings: every frame
// arrives whole, each thread's in the order it sent them, and the pongs
// come between frames.
TEST_F(PacedPageTest, EventsFromManyThreadsReachASlowPageWholeAndInOrderBesideItsPongs) {
  test_support::LogCapture logs;
  namespace websocket = boost::beast::websocket;
  RawWs page(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(page.error, "");
  int pongs = 0;
  page.ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(app_->emit("burst", bj::object{{"t", t}, {"i", i}, {"pad", std::string(3000, static_cast<char>('a' + t))}}));
    });
  std::vector<int64_t> next(kThreads, 0);
  boost::system::error_code ec;
  for (int n = 0; n < kThreads * kEach; ++n) {
    if (n % 100 == 0) {
      page.ws.ping("p", ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    auto f = page.read();
    ASSERT_TRUE(f) << "after " << n << " frames";
    auto v = bj::parse(*f);
    const int64_t t = v.at("payload").at("t").as_int64();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(v.at("payload").at("i").as_int64(), next[t]++);
    EXPECT_EQ(std::string(v.at("payload").at("pad").as_string()), std::string(3000, static_cast<char>('a' + t)));
  }
  for (auto& s : senders) s.join();
  EXPECT_GT(pongs, 0);
  // Frames larger than the socket takes while the page is not reading: the
  // sending thread writes what fits of one and the server thread the rest,
  // before anything else, a pong among them.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(app_->emit("big", bj::object{{"i", i}, {"pad", std::string(1000000, static_cast<char>('k' + i))}}));
    if (i == 6) {
      page.ws.ping("p", ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 12; ++i) {
    auto f = page.read();
    ASSERT_TRUE(f) << "big frame " << i;
    auto v = bj::parse(*f);
    EXPECT_EQ(v.at("payload").at("i").as_int64(), i);
    EXPECT_EQ(std::string(v.at("payload").at("pad").as_string()), std::string(1000000, static_cast<char>('k' + i)));
  }
  EXPECT_FALSE(logs.has("shell.events_dropped"));
}

// ---- floods, bodies and the one-time window address ---------------------

// Short deadlines, so a flood shows its effect within a test.
class ServerFloodTest : public ServerTest {
 protected:
  ServerLimits limits() const override {
    // The body limit is the app's own, so a body read in full would show.
    // As many event sockets as connections, as in the app: pages that hold
    // theirs must not keep anyone else out.
    ServerTimings t{300ms, 300ms, 300ms, 300ms, 200ms};
    t.pong_wait = kPongWait;
    return ServerLimits{8, ServerLimits{}.max_body, 32u << 20, t, 8};
  }
  static constexpr auto kPongWait = 300ms;
  std::string get_req(std::string_view path) const {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n";
  }
};

using SteadyClock = std::chrono::steady_clock;

int connect_fd(uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Whether the server has ended this connection (a FIN or a reset), whatever
// the peer left unread.
bool ended_by_server(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

size_t rss_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Keeps `n` hostile connections open at all times, opening a new one for
// each that the server ends.
class Flood {
 public:
  enum class Kind { silent, trickle, pipeline, keyed_pipeline, wrong_key_upgrade, keyed_upgrade };
  Flood(uint16_t port, std::string host, std::string key, Kind kind, size_t n)
      : port_(port), kind_(kind), fds_(n, -1), next_line_(n) {
    std::string origin = "http://" + host;
    if (kind == Kind::pipeline) {
      for (int i = 0; i < 64; ++i) block_ += "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    } else if (kind == Kind::keyed_pipeline) {
      // Large answers, so the server's send buffer (which loopback grows to
      // megabytes) fills after a few dozen of them even on a slow run.
      std::string body(65536, 'x');
      for (int i = 0; i < 4; ++i)
        block_ += "POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\nx-quorrin-key: " + key +
                  "\r\nContent-Type: application/octet-stream\r\nContent-Length: 65536\r\n\r\n" + body;
    } else if (kind == Kind::wrong_key_upgrade || kind == Kind::keyed_upgrade) {
      block_ = "GET /events HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorrin-key." +
               (kind == Kind::keyed_upgrade ? key : std::string("0000")) + "\r\n\r\n";
    } else {
      block_ = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  size_t ended() const { return ended_.load(); }
  size_t opened() const { return opened_.load(); }

 private:
  void run() {
    while (!stop_) {
      auto now = SteadyClock::now();
      for (size_t i = 0; i < fds_.size(); ++i) {
        int& fd = fds_[i];
        if (fd >= 0 && ended_by_server(fd)) {
          ::close(fd);
          fd = -1;
          ++ended_;
        }
        if (fd < 0) {
          fd = connect_fd(port_, kind_ == Kind::pipeline || kind_ == Kind::keyed_pipeline ? 4096 : 0);
          if (fd < 0) continue;
          ++opened_;
          (void)!::send(fd, block_.data(), block_.size(), MSG_NOSIGNAL);
          next_line_[i] = now + 100ms;
          continue;
        }
        if (kind_ == Kind::trickle && now >= next_line_[i]) {
          // One more header line, well inside the head deadline each time.
          (void)!::send(fd, "X-More: 1\r\n", 11, MSG_NOSIGNAL);
          next_line_[i] = now + 100ms;
        } else if (kind_ == Kind::pipeline || kind_ == Kind::keyed_pipeline) {
          (void)!::send(fd, block_.data(), block_.size(), MSG_NOSIGNAL);  // never read a byte
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  uint16_t port_;
  Kind kind_;
  std::vector<int> fds_;
  std::vector<SteadyClock::time_point> next_line_;
  std::string block_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> ended_{0}, opened_{0};
  std::thread thread_;
};

TEST_F(ServerFloodTest, ThePageAndKeyedCallsAreAnsweredUnderEachFlood) {
  // Median and worst answer times of the page and of a keyed call.
  // A newcomer can still be pushed out before its head is read by a flood
  // that reconnects as fast as it is dropped; a browser then asks again on
  // a new connection, and the figures count how often that was needed. How
  // often depends on the machine, not the server: a client descheduled
  // between its connect and its send (a few milliseconds on a busy machine)
  // looks like one more unfinished head, and the flood's reconnects make it
  // the oldest. So each ask may take up to five connections, as a browser
  // would, and the extra connections of the whole run (0 to 1 a flood
  // here) are bounded, well above that: a server that lets one newcomer in
  // five go needs about 25 of them for the run's 120 asks.
  constexpr int kAgainLimit = 10;
  int again_total = 0;
  std::string ping = "POST /ipc/plugin:agents%7Cping HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin() +
                     "\r\nx-quorrin-key: " + key_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  auto answers = [&](const char* name) {
    std::vector<double> page_ms, ipc_ms;
    int again = 0;
    auto ask = [&](const std::string& req, std::vector<double>& ms) {
      auto t0 = SteadyClock::now();
      auto a = http_exchange(Endpoint::tcp(port_), req, 2s);
      for (int tries = 1; !a && tries < 5; ++tries) {
        ++again;
        a = http_exchange(Endpoint::tcp(port_), req, 2s);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      return a;
    };
    for (int i = 0; i < 10; ++i) {
      auto page = ask(get_req("/"), page_ms);
      EXPECT_TRUE(page && page->status == 200) << name << ": " << (page ? page->raw : page.error());
      auto pong = ask(ping, ipc_ms);
      EXPECT_TRUE(pong && pong->body == "\"pong\"") << name << ": " << (pong ? pong->raw : pong.error());
    }
    std::sort(page_ms.begin(), page_ms.end());
    std::sort(ipc_ms.begin(), ipc_ms.end());
    std::printf("%s: page median %.1f ms max %.1f ms, keyed call median %.1f ms max %.1f ms (%d connections more for 20 asks)",
                name, page_ms[5], page_ms.back(), ipc_ms[5], ipc_ms.back(), again);
    again_total += again;
  };
  answers("no flood (baseline)");
  std::printf("\n");
  struct Case {
    const char* name;
    Flood::Kind kind;
  } cases[] = {{"flood of unfinished heads", Flood::Kind::silent},
               {"flood of trickled heads", Flood::Kind::trickle},
               {"flood of pipelining peers that never read", Flood::Kind::pipeline},
               {"flood of event sockets with a wrong key that stay", Flood::Kind::wrong_key_upgrade},
               // Pages with the key that hold their event sockets and never
               // read, twice as many as there are event sockets.
               {"flood of event sockets with the key that never read", Flood::Kind::keyed_upgrade}};
  for (const auto& c : cases) {
    size_t rss0 = rss_bytes();
    Flood flood(port_, host_, key_, c.kind, 2 * 8);
    std::this_thread::sleep_for(400ms);  // the flood holds every slot
    answers(c.name);
    EXPECT_GT(flood.opened(), 16u) << c.name << ": the server ended none of the flood's connections";
    std::printf(", rss %+.1f MiB, connections opened %zu\n",
                (static_cast<double>(rss_bytes()) - static_cast<double>(rss0)) / (1 << 20), flood.opened());
  }
  EXPECT_LE(again_total, kAgainLimit) << "newcomers pushed out over the run's 120 asks";
}

TEST_F(ServerFloodTest, DeadlinesEndTrickledHeadsAndPeersThatNeverRead) {
  // A head trickled a line at a time is cut at the head deadline however
  // often it sends.
  int fd = connect_fd(port_);
  ASSERT_GE(fd, 0);
  std::string first = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
  (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  auto t0 = SteadyClock::now();
  while (!ended_by_server(fd) && SteadyClock::now() - t0 < 3s) {
    (void)!::send(fd, "X-More: 1\r\n", 11, MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
  }
  auto cut = SteadyClock::now() - t0;
  ::close(fd);
  EXPECT_LT(cut, 1s);
  EXPECT_GE(cut, 250ms);

  // Keyed peers that pipeline calls and never read hold every slot and
  // cannot be dropped for a newcomer: the write deadline ends them.
  Flood keyed(port_, host_, key_, Flood::Kind::keyed_pipeline, 8);
  t0 = SteadyClock::now();
  while (keyed.ended() < 8 && SteadyClock::now() - t0 < 5s) std::this_thread::sleep_for(20ms);
  EXPECT_GE(keyed.ended(), 8u) << "peers that never read were never ended";
  std::printf("keyed peers that never read: %zu of 8 ended after %lld ms\n", keyed.ended(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count()));
}

TEST_F(ServerFloodTest, PagesHoldingEventSocketsKeepNoCallOutAndTheLongestIdleMakesRoom) {
  test_support::LogCapture logs;
  auto wait_for = [](const std::function<bool()>& pred) {
    for (auto end = SteadyClock::now() + 5s; SteadyClock::now() < end; std::this_thread::sleep_for(10ms))
      if (pred()) return true;
    return pred();
  };
  std::string ping = "POST /ipc/plugin:agents%7Cping HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin() +
                     "\r\nx-quorrin-key: " + key_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  auto median_ping_ms = [&](const char* name) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      auto t0 = SteadyClock::now();
      auto a = http_exchange(Endpoint::tcp(port_), ping, 2s);
      ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      EXPECT_TRUE(a && a->body == "\"pong\"") << name << ": " << (a ? a->raw : a.error());
    }
    std::sort(ms.begin(), ms.end());
    return std::pair{ms[10], ms.back()};
  };
  auto [base_med, base_max] = median_ping_ms("no event sockets");

  // As many pages as there are event sockets, each with a small receive
  // buffer, none of them reading.
  const size_t kPool = limits().max_event_connections;
  std::vector<std::unique_ptr<RawWs>> pages;
  auto open_page = [&] {
    pages.push_back(std::make_unique<RawWs>(port_, host_, origin(), "quorrin-key." + key_, 4096));
    return pages.back()->error;
  };
  for (size_t i = 0; i < kPool; ++i) ASSERT_EQ(open_page(), "") << "page " << i;
  const auto pool_open = SteadyClock::now();
  // The first page shows a sign of life after the others opened, so the
  // second is now the one idle the longest.
  ASSERT_TRUE(pages[0]->send("typing"));
  ASSERT_TRUE(wait_for([&] { return logs.matching("shell.page_input_dropped").size() == 1; }));
  // Past the wait for the ping of their upgrade, unanswered, they are pages
  // that never read, all of them (a newcomer would wait until then).
  std::this_thread::sleep_until(pool_open + kPongWait);

  auto [held_med, held_max] = median_ping_ms("every event socket held");
  auto page = http_exchange(Endpoint::tcp(port_), get_req("/"), 2s);
  EXPECT_TRUE(page && page->status == 200) << (page ? page->raw : page.error());

  auto ended = [&](size_t i) { return ended_by_server(pages[i]->ws.next_layer().native_handle()); };
  // A new page with the key is served; the longest idle page makes room,
  // then the next, in that order, and nobody else loses a socket. The last
  // is served once the first new page is past its wait too.
  const std::vector<size_t> order{1, 2, 3, 4, 5, 6, 7, 0, kPool};
  for (size_t n = 0; n < order.size(); ++n) {
    const auto asked = SteadyClock::now();
    ASSERT_EQ(open_page(), "") << "new page " << n;
    if (n + 1 == order.size()) std::printf("new page %zu waited %lld ms\n", n, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked).count()));
    ASSERT_TRUE(wait_for([&] { return ended(order[n]); })) << "page " << order[n] << " kept its socket; ended: " << [&] {
      std::string gone;
      for (size_t i = 0; i < pages.size(); ++i)
        if (ended(i)) gone += std::to_string(i) + " ";
      return gone;
    }() << "\n" << [&] {
      std::string all;
      for (const auto& l : logs.lines()) all += l + "\n";
      return all;
    }();
    for (size_t i = 0; i < pages.size(); ++i) {
      bool gone = std::find(order.begin(), order.begin() + static_cast<long>(n) + 1, i) != order.begin() + static_cast<long>(n) + 1;
      EXPECT_EQ(ended(i), gone) << "after new page " << n << ", page " << i;
    }
  }
  // The newest page gets its events.
  ASSERT_TRUE(app_->emit("after", bj::value(1)));
  auto e = pages.back()->read();
  ASSERT_TRUE(e);
  EXPECT_EQ(bj::parse(*e).at("event"), "after");
  EXPECT_EQ(logs.matching("shell.events_dropped reason=eventSlotsFull").size(), order.size());
  std::printf("keyed call median %.2f ms max %.2f ms without event sockets, %.2f ms max %.2f ms with %zu held\n",
              base_med, base_max, held_med, held_max, kPool);
}

// Keyed pages that never read, twice as many as there are event sockets,
// each opened again as soon as the server ends it, so every socket is
// always taken and each newcomer pushes one out. A page that reads keeps
// its socket however long they churn, and gets its events.
TEST_F(ServerFloodTest, PagesThatReadKeepTheirEventSocketsAgainstPagesThatNeverRead) {
  const size_t kPool = limits().max_event_connections;
  Flood flood(port_, host_, key_, Flood::Kind::keyed_upgrade, 2 * kPool);
  auto churned = [&](size_t n) {
    for (auto end = SteadyClock::now() + 20s; SteadyClock::now() < end; std::this_thread::sleep_for(2ms))
      if (flood.ended() >= n) return true;
    return false;
  };
  ASSERT_TRUE(churned(2 * kPool)) << "the flood never filled the event sockets";
  struct Reader {
    std::unique_ptr<RawWs> ws;
    std::optional<std::string> got;
    std::thread t;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int round = 0; round < 4; ++round) {
    auto r = std::make_unique<Reader>();
    // Served in its turn, ahead of the peers that reconnect after it came.
    const auto asked = SteadyClock::now();
    r->ws = std::make_unique<RawWs>(port_, host_, origin(), "quorrin-key." + key_);
    ASSERT_EQ(r->ws->error, "") << "reader " << round;
    std::printf("reader %d served after %lld ms\n", round,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked).count()));
    // Reading answers the server's ping, as a browser does.
    r->t = std::thread([p = r.get()] { p->got = p->ws->read(); });
    readers.push_back(std::move(r));
    // Many times round the pool: a newcomer that is not preferred would be
    // the one idle the longest long before this.
    EXPECT_TRUE(churned(flood.ended() + 8 * kPool)) << "round " << round;
    for (size_t i = 0; i < readers.size(); ++i)
      EXPECT_FALSE(ended_by_server(readers[i]->ws->ws.next_layer().native_handle())) << "round " << round << ", reader " << i;
  }
  ASSERT_TRUE(app_->emit("after", bj::value(1)));
  for (size_t i = 0; i < readers.size(); ++i) {
    readers[i]->t.join();
    EXPECT_TRUE(readers[i]->got) << "reader " << i << " lost its socket";
    if (readers[i]->got) {
      EXPECT_EQ(bj::parse(*readers[i]->got).at("event"), "after") << "reader " << i;
    }
  }
}

// Answers that wait for their reader far longer than a call takes.
class ServerSlowWriteTest : public ServerFloodTest {
 protected:
  ServerLimits limits() const override {
    auto l = ServerFloodTest::limits();
    l.timings.write_deadline = 20s;
    return l;
  }
};

TEST_F(ServerSlowWriteTest, KeyedCallersThatNeverReadTheirAnswersKeepNoCallOrPageOut) {
  // As many keyed callers as there are connections, each sending calls with
  // large answers and never reading one; they stay connected.
  std::string body(65536, 'x');
  std::string calls;
  for (int i = 0; i < 4; ++i)
    calls += "POST /ipc/echo HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin() + "\r\nx-quorrin-key: " + key_ +
             "\r\nContent-Type: application/octet-stream\r\nContent-Length: 65536\r\n\r\n" + body;
  std::vector<int> callers;
  for (size_t i = 0; i < limits().max_connections; ++i) {
    int fd = connect_fd(port_, 4096);
    ASSERT_GE(fd, 0);
    callers.push_back(fd);
  }
  // Until the server's answers back up: every caller's socket stops taking
  // bytes for a few rounds in a row, so the server has stopped reading each
  // one and waits on its reader (a slower build takes longer to get there).
  int quiet_rounds = 0;
  for (auto until = SteadyClock::now() + 20s; quiet_rounds < 3 && SteadyClock::now() < until;) {
    bool took = false;
    for (int fd : callers)
      for (int k = 0; k < 4; ++k) took |= ::send(fd, calls.data(), calls.size(), MSG_NOSIGNAL) > 0;
    quiet_rounds = took ? 0 : quiet_rounds + 1;
    std::this_thread::sleep_for(quiet_rounds ? 50ms : 10ms);
  }
  ASSERT_EQ(quiet_rounds, 3) << "the callers' sockets kept taking bytes";
  std::string ping = "POST /ipc/plugin:agents%7Cping HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: " + origin() +
                     "\r\nx-quorrin-key: " + key_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::vector<double> ms;
  for (int i = 0; i < 4; ++i) {
    auto t0 = SteadyClock::now();
    auto pong = http_exchange(Endpoint::tcp(port_), ping, 2s);
    EXPECT_TRUE(pong && pong->body == "\"pong\"") << (pong ? pong->raw : pong.error());
    auto page = http_exchange(Endpoint::tcp(port_), get_req("/"), 2s);
    EXPECT_TRUE(page && page->status == 200) << (page ? page->raw : page.error());
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  size_t ended = 0;
  for (int fd : callers) {
    ended += ended_by_server(fd) ? 1 : 0;
    ::close(fd);
  }
  // Each newcomer took the slot of the caller whose answer waited longest.
  EXPECT_GE(ended, 1u);
  EXPECT_LE(ended, 8u);
  std::printf("with %zu keyed callers that never read: call and page %.2f / %.2f / %.2f / %.2f ms, %zu callers ended\n",
              callers.size(), ms[0], ms[1], ms[2], ms[3], ended);
}

TEST_F(ServerFloodTest, BodiesAreNotReadWithoutTheKeyOrPastTheLimit) {
  ASSERT_EQ(http_exchange(Endpoint::tcp(port_), get_req("/"))->status, 200);
  std::string wrong_key = key_;
  wrong_key.back() = wrong_key.back() == '0' ? '1' : '0';
  const size_t kBody = limits().max_body + (6u << 20);
  auto head = [&](std::string_view method, std::string_view path, std::string_view key) {
    std::string h = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host_ +
                    "\r\nOrigin: " + origin() + "\r\nContent-Type: application/octet-stream\r\n";
    if (!key.empty()) h += "x-quorrin-key: " + std::string(key) + "\r\n";
    return h + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {{"no key", head("POST", "/ipc/echo", ""), 403},
               {"no key", head("POST", "/ipc/echo", ""), 403},
               {"wrong key", head("POST", "/ipc/echo", wrong_key), 403},
               {"wrong key", head("POST", "/ipc/echo", wrong_key), 403},
               {"an asset with a body", head("GET", "/", ""), 413},
               {"an asset with a body", head("GET", "/", ""), 413},
               {"keyed, past the limit", head("POST", "/ipc/echo", key_), 413},
               {"keyed, past the limit", head("POST", "/ipc/echo", key_), 413}};
  // Each peer sends its whole body as fast as it can while it reads the answer.
  std::vector<std::thread> peers;
  std::vector<std::string> answers(std::size(cases));
  std::vector<size_t> sent(std::size(cases));
  const std::string chunk(1u << 20, 'x');  // one buffer for every peer: the figure is the server's
  size_t rss0 = rss_bytes();
  auto t0 = SteadyClock::now();
  for (size_t i = 0; i < std::size(cases); ++i) {
    peers.emplace_back([&, i] {
      int fd = connect_fd(port_);
      if (fd < 0) return;
      std::string out = cases[i].head;
      size_t off = 0;
      auto end = SteadyClock::now() + 5s;
      while (SteadyClock::now() < end) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent[i] < kBody + cases[i].head.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (p.revents & POLLIN) {
          char b[4096];
          ssize_t n = ::recv(fd, b, sizeof b, 0);
          if (n <= 0) break;
          answers[i].append(b, static_cast<size_t>(n));
        }
        if (p.revents & POLLOUT) {
          std::string_view rest = off < out.size() ? std::string_view(out).substr(off) : std::string_view(chunk);
          ssize_t n = ::send(fd, rest.data(), std::min(rest.size(), kBody + cases[i].head.size() - sent[i]), MSG_NOSIGNAL);
          if (n < 0) break;
          sent[i] += static_cast<size_t>(n);
          if (off < out.size()) off += static_cast<size_t>(n);
        }
        if (p.revents & (POLLERR | POLLHUP)) break;
      }
      ::close(fd);
    });
  }
  for (auto& t : peers) t.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
  size_t rss1 = rss_bytes();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 " + std::to_string(cases[i].status)))
        << cases[i].name << ": " << answers[i].substr(0, 80);
  }
  EXPECT_EQ(handled_.load(), 0);
  double grew = (static_cast<double>(rss1) - static_cast<double>(rss0)) / (1 << 20);
  EXPECT_LT(grew, 24.0) << "the bodies were read";
  size_t total = 0;
  for (size_t n : sent) total += n;
  std::printf("8 bodies of 70 MiB without a key or past the limit: rss %.1f -> %.1f MiB (%+.1f), "
              "%.1f MiB taken off the peers in %lld ms\n",
              static_cast<double>(rss0) / (1 << 20), static_cast<double>(rss1) / (1 << 20), grew,
              static_cast<double>(total) / (1 << 20), static_cast<long long>(took));
}

// Long enough for a process started as another user to try an address
// under a loaded machine, short enough to wait out once.
class WindowAddressTest : public ServerFloodTest {
 protected:
  static constexpr auto kTtl = 2000ms;
  ServerLimits limits() const override {
    auto l = ServerFloodTest::limits();
    l.timings.ticket_ttl = kTtl;
    return l;
  }
};

TEST_F(WindowAddressTest, TheWindowAddressOpensOnceSoonAndOnlyForThisUser) {
  test_support::LogCapture logs;
  auto path_of = [&](const std::string& address) { return address.substr(address.find("/open/")); };
  auto minted = SteadyClock::now();
  std::string late = app_->window_open_address("main");  // tried once it has expired
  std::string first = app_->window_open_address("main");
  ASSERT_NE(first.find(app_->origin() + "/open/"), std::string::npos);
  EXPECT_EQ(first.find(key_), std::string::npos);
  EXPECT_EQ(app_->window_open_address("nope"), "");

  // Another user, who can read the browser's command line, is refused and
  // leaves the address for the browser.
  if (::geteuid() == 0) {
    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' " +
                      first + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char b[64];
      while (size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    EXPECT_EQ(out, "403");
    EXPECT_TRUE(logs.has("shell.window_open_refused reason=foreignPeer"));
  } else {
    std::printf("skipped the other user's attempt: it needs root to run a process as another user\n");
  }

  auto opened = http_exchange(Endpoint::tcp(port_), get_req(path_of(first)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_NE(opened->raw.find("Location: /index.html#key=" + key_ + "\r\n"), std::string::npos) << opened->raw;
  EXPECT_TRUE(logs.has("shell.window_opened window=main"));

  // A second use, a late one and a made-up one are refused and logged; the
  // refusal offers a fresh address and shows no key.
  std::this_thread::sleep_until(minted + kTtl + 100ms);
  struct Case {
    std::string path, reason;
  } refused[] = {{path_of(first), "used"}, {path_of(late), "expired"}, {"/open/0123abcd", "unknown"}};
  for (const auto& c : refused) {
    auto a = http_exchange(Endpoint::tcp(port_), get_req(c.path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403) << c.reason;
    EXPECT_NE(a->body.find("action=\"/open/fresh/main\""), std::string::npos) << c.reason;
    EXPECT_EQ(a->raw.find(key_), std::string::npos);
    EXPECT_TRUE(logs.has("shell.window_open_refused reason=" + c.reason)) << c.reason;
  }

  // The fresh address is given only to the refusal page's own form.
  auto fresh_req = [&](std::string_view origin_line) {
    return "POST /open/fresh/main HTTP/1.1\r\nHost: " + host_ + "\r\n" + std::string(origin_line) +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  };
  EXPECT_EQ(http_exchange(Endpoint::tcp(port_), fresh_req(""))->status, 403);
  EXPECT_EQ(http_exchange(Endpoint::tcp(port_), fresh_req("Origin: http://evil.example\r\n"))->status, 403);
  auto fresh = http_exchange(Endpoint::tcp(port_), fresh_req("Origin: " + origin() + "\r\n"));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->status, 303);
  auto loc = fresh->raw.find("Location: /open/");
  ASSERT_NE(loc, std::string::npos);
  std::string next = fresh->raw.substr(loc + 10, fresh->raw.find("\r\n", loc) - loc - 10);
  auto again = http_exchange(Endpoint::tcp(port_), get_req(next));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303);
  // The fresh address opens the window's own page again, not the root.
  EXPECT_NE(again->raw.find("Location: /index.html#key=" + key_ + "\r\n"), std::string::npos) << again->raw;
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(key_), std::string::npos) << l;
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace quorrin::platform::shell

namespace quorrin::platform::shell {
namespace {

TEST_F(ServerTest, APreSerializedPayloadReachesThePageAsTheSameFrame) {
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  ASSERT_TRUE(app_->emit("first", bj::value(0)));
  ASSERT_TRUE(page.read());
  const bj::value payload = bj::object{{"chunk", "caf\xC3\xA9 \x1b[0m \"q\" \\"}};
  ASSERT_TRUE(app_->emit("pty:data:a1", payload));
  ASSERT_TRUE(app_->emit_serialized("pty:data:a1", bj::serialize(payload)));
  auto one = page.read(), two = page.read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(bj::parse(*two).at("payload"), payload);
  EXPECT_FALSE(app_->emit_serialized("bad name", "null"));

  // Written straight into the frame: the same frame; a failed write or a
  // bad name sends nothing, and a bad name never calls the writer.
  auto text = bj::serialize(payload);
  ASSERT_TRUE(app_->emit_written("pty:data:a1", 0, [&](std::string& out) -> std::expected<void, std::string> {
    out.append(text);
    return {};
  }));
  auto three = page.read();
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, *one);
  EXPECT_FALSE(app_->emit_written("gui:event:x", 1 << 20, [](std::string& out) -> std::expected<void, std::string> {
    out.append("{\"half\":");
    return std::unexpected(std::string("encode failed"));
  }));
  int calls = 0;
  EXPECT_FALSE(app_->emit_written("bad name", 0, [&](std::string&) -> std::expected<void, std::string> {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 0);
  // A window of megabytes arrives whole.
  std::string big(5u << 20, 'r');
  ASSERT_TRUE(app_->emit_written("gui:event:x", big.size(), [&](std::string& out) -> std::expected<void, std::string> {
    out.append("\"").append(big).append("\"");
    return {};
  }));
  auto four = page.read();
  ASSERT_TRUE(four);
  EXPECT_EQ(bj::parse(*four).at("event"), "gui:event:x");
  EXPECT_EQ(bj::parse(*four).at("payload").as_string().size(), big.size());
}

// A page slower than the source gets every paced frame, in order; one that
// stopped reading holds the source up for one wait only and is dropped.
TEST_F(ServerTest, PacedEventsWaitForASlowPageButNotForAStalledOne) {
  RawWs slow(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(slow.error, "");
  ASSERT_TRUE(app_->emit("first", bj::value(0)));
  ASSERT_TRUE(slow.read());
  const std::string pad(16 * 1024, 'x');
  constexpr int kFrames = 1500;
  std::thread source([&] {
    for (int i = 0; i < kFrames; ++i)
      ASSERT_TRUE(app_->emit_serialized_paced("pty:data:a", bj::serialize(bj::object{{"i", i}, {"pad", pad}}), 64, 5s));
  });
  for (int i = 0; i < kFrames; ++i) {
    auto f = slow.read();
    ASSERT_TRUE(f) << "dropped at frame " << i;
    ASSERT_EQ(bj::parse(*f).at("payload").at("i"), i);
    if (i % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  source.join();

  RawWs stalled(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(stalled.error, "");
  ASSERT_TRUE(app_->emit("second", bj::value(0)));
  ASSERT_TRUE(stalled.read());
  ASSERT_TRUE(slow.read());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(app_->emit_serialized_paced("pty:data:a", bj::serialize(bj::object{{"i", i}, {"pad", pad}}), 64, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the source crawled behind a stalled page";
  // Reading now would be progress: the page is judged after its stall.
  std::this_thread::sleep_for(kEventStall + 500ms);
  int late = 0;
  while (stalled.read()) ++late;
  EXPECT_LT(late, 2000);
}

// A page that reads as fast as it can keeps its socket through a burst far
// faster than one write per frame, and gets every frame whole and in order;
// one that never reads, in the same burst, is dropped once its socket has
// taken nothing for the stall time.
TEST_F(ServerTest, AReadingPageGetsAWholeBurstAndOneThatNeverReadsIsDropped) {
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  RawWs stalled(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(stalled.error, "");
  ASSERT_TRUE(app_->emit("first", bj::value(0)));
  ASSERT_TRUE(page.read());
  ASSERT_TRUE(stalled.read());
  constexpr int kBurst = 100'000;
  std::thread source([&] {
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(app_->emit_serialized("gui:event:a", "{\"i\":" + std::to_string(i) + "}"));
  });
  int got = 0;
  for (; got < kBurst; ++got) {
    auto f = page.read();
    if (!f) break;
    if (bj::parse(*f).at("payload").at("i") != got) {
      ADD_FAILURE() << "frame " << got << " out of order: " << *f;
      break;
    }
  }
  source.join();
  EXPECT_EQ(got, kBurst) << "the reading page lost its socket";

  std::this_thread::sleep_for(kEventStall + 500ms);
  auto t0 = std::chrono::steady_clock::now();
  int late = 0;
  while (stalled.read()) ++late;
  EXPECT_LT(late, kBurst);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the stalled page was never dropped";
  // The reading page is still served after the other was dropped.
  ASSERT_TRUE(app_->emit("after", bj::value(1)));
  auto f = page.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(bj::parse(*f).at("event"), "after");
}

// A page that reads, but slower than the source for long, is dropped once
// it falls its byte bound behind: progress alone does not buy it memory.
class ServerSmallQueueTest : public ServerTest {
 protected:
  ServerLimits limits() const override {
    auto l = ServerTest::limits();
    l.event_queue_bytes = 1u << 20;
    return l;
  }
};

TEST_F(ServerSmallQueueTest, AReadingPageTooFarBehindIsDropped) {
  RawWs page(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(page.error, "");
  ASSERT_TRUE(app_->emit("first", bj::value(0)));
  ASSERT_TRUE(page.read());
  const std::string pad(64 * 1024, 'x');
  constexpr int kFrames = 400;  // 25 MiB, far past the bound and the socket's buffers
  auto frame = [&](int i) { return bj::serialize(bj::object{{"i", i}, {"pad", pad}}); };
  // The page keeps up at first: it has made progress before the flood.
  constexpr int kKept = 4;
  int got = 0;
  for (; got < kKept; ++got) {
    ASSERT_TRUE(app_->emit_serialized("gui:event:a", frame(got)));
    auto f = page.read();
    ASSERT_TRUE(f);
    ASSERT_EQ(bj::parse(*f).at("payload").at("i"), got);
  }
  for (int i = kKept; i < kFrames; ++i) ASSERT_TRUE(app_->emit_serialized("gui:event:a", frame(i)));
  while (auto f = page.read()) {
    ASSERT_EQ(bj::parse(*f).at("payload").at("i"), got) << "frames reached the page out of order";
    ++got;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(got, kFrames);
}

// A page that keeps asking without its answers coming has its calls past
// the bound refused at once; answered ones make room again.
TEST_F(ServerTest, CallsWaitingOnOnePageAreBounded) {
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  constexpr int kBound = 256, kMore = 4;
  for (int i = 1; i <= kBound + kMore; ++i) ASSERT_TRUE(page.send(R"({"call":)" + std::to_string(i) + R"(,"cmd":"held","args":{}})"));
  for (int i = kBound + 1; i <= kBound + kMore; ++i) {
    auto f = page.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(bj::parse(*f).at("payload"), (bj::object{{"call", i}, {"ok", false}, {"value", "too many calls waiting for their answers"}}));
  }
  std::vector<Responder> held;
  for (auto end = std::chrono::steady_clock::now() + 5s; held.size() < size_t(kBound) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(seen_mu_);
    for (auto& r : held_) held.push_back(std::move(r));
    held_.clear();
  }
  ASSERT_EQ(held.size(), size_t(kBound));
  for (auto& r : held) r.resolve(bj::value(1));
  for (int i = 1; i <= kBound; ++i) {
    auto f = page.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(bj::parse(*f).at("payload").at("call"), i);
  }
  ASSERT_TRUE(page.send(R"({"call":999,"cmd":"later","args":{}})"));
  auto f = page.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(bj::parse(*f).at("payload"), (bj::object{{"call", 999}, {"ok", true}, {"value", "done"}}));
}

// An answer larger than a page's whole queue refuses the call and leaves
// the socket open.
TEST_F(ServerSmallQueueTest, AnAnswerPastThePagesQueueIsRefusedAndTheSocketStays) {
  RawWs page(port_, host_, origin(), "quorrin-key." + key_);
  ASSERT_EQ(page.error, "");
  ASSERT_TRUE(page.send(R"({"call":1,"cmd":"big","args":{}})"));
  auto f = page.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(bj::parse(*f).at("payload"), (bj::object{{"call", 1}, {"ok", false}, {"value", "answer too large for the event socket"}}));
  ASSERT_TRUE(app_->emit("after", bj::value(1)));
  auto e = page.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(bj::parse(*e).at("event"), "after");
}

// A thread that gathers its events (a burst of harness records) holds them
// until its burst ends or a write's worth is held; another thread's event
// sends the held ones first. A slow page still gets every event whole and
// in order, and a page that stopped reading still loses its socket.
// A short stall, so a page that stopped reading is dropped within the test.
class GatherTest : public ServerTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits l;
    l.timings.event_stall = 300ms;
    return l;
  }
};

TEST_F(GatherTest, GatheredEventsGoOutTogetherInOrderAndAStalledPageIsStillDropped) {
  test_support::LogCapture logs;
  RawWs page(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(page.error, "");
  RawWs stalled(port_, host_, origin(), "quorrin-key." + key_, 4096);
  ASSERT_EQ(stalled.error, "");
  ASSERT_TRUE(app_->emit("first", bj::value(0)));
  ASSERT_TRUE(page.read());
  ASSERT_TRUE(stalled.read());
  auto pending_bytes = [](RawWs& p) {
    int n = 0;
    ::ioctl(p.ws.next_layer().native_handle(), FIONREAD, &n);
    return n;
  };
  // Held while gathering; sent at its end.
  ASSERT_TRUE(app_->events_gather_begin());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app_->emit("held", bj::object{{"i", i}}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pending_bytes(page), 0);
  // Another thread's event goes out at once, behind the held ones.
  std::thread([&] { ASSERT_TRUE(app_->emit("other", bj::object{{"i", 3}})); }).join();
  for (int i = 0; i < 4; ++i) {
    auto f = page.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(bj::parse(*f).at("payload").at("i").as_int64(), i);
  }
  ASSERT_TRUE(app_->emit("held", bj::object{{"i", 4}}));
  app_->events_gather_end();
  {
    auto f = page.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(bj::parse(*f).at("payload").at("i").as_int64(), 4);
  }
  // A burst gathered on one thread beside one that does not gather, to a
  // page that reads slowly and one that reads nothing more.
  constexpr int kEach = 1500;
  auto pad = [](int t) { return std::string(3000, static_cast<char>('a' + t)); };
  std::thread gathering([&] {
    ASSERT_TRUE(app_->events_gather_begin());
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(app_->emit("burst", bj::object{{"t", 0}, {"i", i}, {"pad", pad(0)}}));
      if (i % 500 == 499) {
        app_->events_gather_end();
        ASSERT_TRUE(app_->events_gather_begin());
      }
    }
    app_->events_gather_end();
  });
  std::thread plain([&] {
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(app_->emit("burst", bj::object{{"t", 1}, {"i", i}, {"pad", pad(1)}}));
  });
  int64_t next[2] = {0, 0};
  for (int n = 0; n < 2 * kEach; ++n) {
    if (n % 200 == 0) std::this_thread::sleep_for(2ms);
    auto f = page.read();
    ASSERT_TRUE(f) << "after " << n << " frames";
    auto v = bj::parse(*f);
    const int64_t t = v.at("payload").at("t").as_int64();
    ASSERT_TRUE(t == 0 || t == 1);
    EXPECT_EQ(v.at("payload").at("i").as_int64(), next[t]++);
    EXPECT_EQ(std::string(v.at("payload").at("pad").as_string()), pad(static_cast<int>(t)));
  }
  gathering.join();
  plain.join();
  const auto until = SteadyClock::now() + 5s;
  while (logs.matching("shell.events_dropped").empty() && SteadyClock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logs.matching("shell.events_dropped").size(), 1u);
  EXPECT_NE(logs.matching("shell.events_dropped")[0].find("reason=pageNotReading"), std::string::npos);
  int late = 0;
  while (stalled.read()) ++late;
  EXPECT_LT(late, 2 * kEach);
}

}  // namespace
}  // namespace quorrin::platform::shell
