// The pane's commands through the plugin's dispatcher, on tabs in real
// Chromium against the loopback page server: opening (its refusals in
// order, its argument reading, reuse and adoption), bounds, the page-level
// commands, fullscreen and its Escape, unloading with each reason word, and
// the tab strip's snapshot of held tabs.
#include "plugin/browser/pane_commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/test_page_events.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/page_server.h"

namespace quorrin::agents::browser {
namespace {

namespace bj = boost::json;
namespace sh = platform::shell;
using namespace std::chrono_literals;
using test_support::PageServer;

template <class F>
bool pane_eventually(F&& f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A loopback port that refuses connections (bound, not listening: a load
// there fails at once) until `hang()`, after which it takes them and never
// answers (a load there goes on).
class RefuseThenHang {
 public:
  RefuseThenHang() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~RefuseThenHang() { ::close(fd_); }
  void hang() { ::listen(fd_, 16); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Answer {
  bool ok = false;
  std::string body;
  bj::value value() const { return ok ? bj::parse(body) : bj::value(); }
  // A refusal's text.
  std::string error() const {
    if (ok) return "";
    auto v = bj::parse(body);
    return v.is_string() ? std::string(v.get_string()) : body;
  }
};

namespace stdfs = std::filesystem;

class PaneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORRIN_BROWSER_NO_INIT", "1", 1);
    st.events = events;
    st.folders = std::make_shared<vuvudazid::FixedAppFolders>(tmp.path() / "config", tmp.path() / "data", std::nullopt);
    auto& doc = st.vuvudazid->document.doc;
    for (auto [project, agent] : {std::pair{"p1", "a"}, std::pair{"p1", "w"}, std::pair{"p2", "b"}}) {
      if (doc.projects.empty() || doc.projects.back().id != project) {
        doc.projects.emplace_back();
        doc.projects.back().id = project;
      }
      vuvudazid::Agent a;
      a.id = agent;
      doc.projects.back().agents.push_back(a);
    }
    sh::WebviewHostConfig c;
    c.default_user_data_dir = tmp.path() / "default";
    c.refused_origins = {app.origin()};
    host = sh::make_chromium_webview_host(std::move(c));
    auto shell = std::make_shared<BrowserShell>();
    shell->webviews = host.get();
    shell->main_window = [] { return true; };
    shell->ui_origin = [this] { return app.origin(); };
    b.shell = shell;
    browser_tabs_install(d);
    // Warmth is decided by the memory load; this one allows it.
    const auto f = tmp.path() / "memory-load";
    std::ofstream(f) << 50 << "\n";
    ::setenv("QUORRIN_TEST_MEMORY_LOAD_FILE", f.c_str(), 1);
    pages.put_html("/one", "<title>one</title>one");
    pages.put_html("/two", "<title>two</title>two");
  }
  void TearDown() override {
    ::unsetenv("QUORRIN_BROWSER_NO_INIT");
    ::unsetenv("QUORRIN_TEST_MEMORY_LOAD_FILE");
    if (HasFailure())
      for (const auto& l : logs.lines()) std::fprintf(stderr, "%s\n", l.c_str());
    host->close_all();
    b.shell.reset();
    host.reset();
  }

  Answer call(const std::string& name, bj::value body) {
    auto [ok, text] = browser_test_call(d, name, std::move(body));
    return {ok, text};
  }
  Answer open(const std::string& tab, const std::string& url, bool navigate = true, bj::value bounds = pane,
              const std::string& agent = "a", const std::string& project = "p1") {
    return call("browser_open", bj::object{{"projectId", project}, {"agentId", agent}, {"tabId", tab}, {"url", url},
                                           {"bounds", bounds}, {"navigate", navigate}});
  }
  Answer tab_cmd(const std::string& name, const std::string& tab, bj::object more = {}) {
    more["agentId"] = "a";
    more["tabId"] = tab;
    return call(name, std::move(more));
  }
  std::shared_ptr<sh::Webview> view(std::string_view tab, std::string_view agent = "a") {
    return host->find(browser_webview_key(agent, tab));
  }
  std::optional<BrowserTab> shown() { return *b.shown.lock(); }
  bool shown_loaded(std::string_view tab, const std::string& url) {
    bool ok = pane_eventually([&] {
      auto t = shown();
      return t && t->tab_id == tab && t->url == url && !t->loading;
    });
    if (auto t = shown(); !ok && t) ADD_FAILURE() << "shown " << t->tab_id << " url=" << t->url << " loading=" << t->loading;
    return ok;
  }
  std::vector<bj::object> states() {
    std::vector<bj::object> out;
    for (const auto& p : events->of("browser:state")) out.push_back(bj::parse(p).as_object());
    return out;
  }

  static inline const bj::value pane = bj::object{{"x", 10.4}, {"y", 20.5}, {"width", 640.6}, {"height", 400}};
  test_support::LogCapture logs;
  test_support::TempDir tmp{"quorrin-pane-commands"};
  PageServer pages;
  PageServer app;  // stands for the app's own page server
  AppState st;
  CommandRuns runs;
  BrowserState& b = st.get<BrowserState>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::unique_ptr<sh::WebviewHost> host;
  Dispatcher d{Dispatcher::Hooks{[this] { return &st; }, [this] { return &runs; },
                                 [](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }}};
};

// Each check refuses before the next is asked: a scheme before the own
// origin, the own origin before the agent; nothing opens.
TEST_F(PaneCommands, OpenRefusesInOrderAndReadsItsBoundsStrictly) {
  struct Case {
    std::string project, agent, url, word, host;
  };
  for (const Case& c : std::vector<Case>{
           {"p1", "nobody", "javascript:alert(1)", "unsafeScheme", "unknown"},
           {"p1", "nobody", "ABOUT:BLANK", "unsafeScheme", "unknown"},
           {"p1", "nobody", "about:blank#x", "unsafeScheme", "unknown"},
           {"p1", "nobody", "file:///etc/passwd", "unsafeScheme", "unknown"},
           {"p1", "nobody", app.url("/elsewhere"), "ownOrigin", "127.0.0.1"},
           {"p1", "nobody", pages.url("/one"), "unknownAgent", "127.0.0.1"},
           {"p1", "b", "about:blank", "unknownAgent", "blank"},  // agent b is p2's
       }) {
    SCOPED_TRACE(c.url + " " + c.agent);
    auto r = open("t", c.url, true, pane, c.agent, c.project);
    EXPECT_EQ(r.error(), c.word);
    EXPECT_TRUE(logs.has("INFO browser.open agent=" + c.agent + " tab=t host=" + c.host + " outcome=refused reason=" +
                         c.word + " took_ms=0"));
  }
  EXPECT_TRUE(host->labels().empty());

  // Bounds: four numbers in an object or an array, nothing else.
  for (const bj::value& bad : {bj::value(bj::array{1, 2, 3}), bj::value(bj::array{1, 2, 3, 4, 5}),
                               bj::value(bj::object{{"x", 1}, {"y", 2}, {"width", 3}}),
                               bj::value(bj::array{1, 2, "3", 4})}) {
    auto r = open("t", "about:blank", true, bad);
    EXPECT_FALSE(r.ok) << bj::serialize(bad);
    EXPECT_NE(r.body, "null");
  }
  EXPECT_TRUE(host->labels().empty());
  auto r = open("t", "HTTP://127.0.0.1:" + pages.origin().substr(pages.origin().rfind(':') + 1) + "/one", true,
                bj::array{0, 0, 300, 200});
  ASSERT_TRUE(r.ok) << r.body;
  ASSERT_TRUE(shown_loaded("t", pages.url("/one")));
  EXPECT_EQ(view("t")->bounds(), (Bounds{0, 0, 300, 200}));
}

TEST_F(PaneCommands, OpenReusesAdoptsOrCreatesAndBoundsFollowThePane) {
  ASSERT_TRUE(open("t1", pages.url("/one")).ok);
  EXPECT_TRUE(logs.has("INFO browser.open agent=a tab=t1 host=127.0.0.1 outcome=opened took_ms="));
  // The page scripts are off here, and the new webview says so.
  EXPECT_EQ(logs.matching("WARN browser.init_script_disabled reason=QUORRIN_BROWSER_NO_INIT").size(), 1u);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/one")));
  auto v = view("t1");
  EXPECT_EQ(v->bounds(), (Bounds{10, 21, 641, 400}));  // halves away from zero
  EXPECT_TRUE(v->visible());
  ASSERT_FALSE(states().empty());
  EXPECT_EQ(states().front().at("tabId"), "t1");

  // The shown tab again: no navigation without a change, a fragment is one.
  ASSERT_TRUE(open("t1", pages.url("/one"), true).ok);
  EXPECT_TRUE(logs.has("outcome=reopened navigated=false"));
  ASSERT_TRUE(open("t1", pages.url("/one#part"), true).ok);
  EXPECT_TRUE(logs.has("outcome=reopened navigated=true"));
  EXPECT_TRUE(pane_eventually([&] { return v->url() == pages.url("/one#part"); }));
  // A fragment loads nothing: the tab does not stay loading.
  EXPECT_TRUE(pane_eventually([&] { return shown()->url == pages.url("/one#part"); }));
  EXPECT_FALSE(shown()->loading);

  // Bounds: only the agent's shown tab moves, and once per rectangle.
  const size_t moves = logs.matching("DEBUG browser.bounds agent=a").size();
  const bj::value wide = bj::object{{"x", 0}, {"y", 0}, {"width", 800.2}, {"height", 600}};
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("browser_set_bounds", bj::object{{"agentId", "a"}, {"bounds", wide}}).body, "null");
  EXPECT_EQ(logs.matching("DEBUG browser.bounds agent=a").size(), moves + 1);
  EXPECT_EQ(v->bounds(), (Bounds{0, 0, 800, 600}));
  EXPECT_EQ(call("browser_set_bounds", bj::object{{"agentId", "w"}, {"bounds", pane}}).body, "null");
  EXPECT_EQ(v->bounds(), (Bounds{0, 0, 800, 600}));
  // An empty rectangle hides the page.
  call("browser_set_bounds", bj::object{{"agentId", "a"}, {"bounds", bj::array{0, 0, 0.4, 300}}});
  EXPECT_FALSE(v->visible());

  // Another tab displaces it (kept warm), and showing it again adopts it.
  ASSERT_TRUE(open("t2", pages.url("/two")).ok);
  EXPECT_TRUE(logs.has("INFO browser.unload agent=a reason=replaced"));
  EXPECT_TRUE(logs.has("INFO browser.detain agent=a tab=t1 reason=warm"));
  ASSERT_TRUE(open("t1", pages.url("/one#part"), false).ok);
  EXPECT_TRUE(logs.has("INFO browser.detain_adopt agent=a tab=t1 host=127.0.0.1 loading=false took_ms="));
  EXPECT_EQ(shown()->tab_id, "t1");
  EXPECT_EQ(view("t1"), v);
  EXPECT_TRUE(v->visible());
  EXPECT_EQ(v->bounds(), (Bounds{10, 21, 641, 400}));

  // The agent's profile changed: the same tab is not the shown one any
  // more, and its new webview takes the place of the old.
  st.vuvudazid->document.doc.browser_profiles.push_back({"work", "Work", {}});
  st.vuvudazid->document.doc.projects[0].agents[0].browser_profile_id = "work";
  ASSERT_TRUE(open("t1", pages.url("/one#part"), false).ok);
  EXPECT_EQ(shown()->profile_id, "work");
  EXPECT_NE(view("t1"), v);
  EXPECT_TRUE(logs.has("INFO browser.open agent=a tab=t1 host=127.0.0.1 outcome=reopened took_ms="));
}

TEST_F(PaneCommands, PageLevelCommandsActOnTheShownTabOnly) {
  ASSERT_TRUE(open("t1", pages.url("/one")).ok);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/one")));
  ASSERT_TRUE(open("t1", pages.url("/two")).ok);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/two")));
  ASSERT_TRUE(pane_eventually([&] { return shown()->title == "two"; }));
  auto v = view("t1");

  // delta: a 32-bit integer, and only one step either way.
  for (const bj::value& bad : {bj::value(1.5), bj::value(4294967296LL), bj::value(1.0), bj::value("1")}) {
    auto r = tab_cmd("browser_history", "t1", {{"delta", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error().find("`delta`"), std::string::npos) << r.body;
  }
  EXPECT_EQ(tab_cmd("browser_history", "t1", {{"delta", 2}}).error(), "badDelta");
  EXPECT_EQ(tab_cmd("browser_history", "t1", {{"delta", 1}}).body, "null");  // nothing forward
  events->clear();
  EXPECT_EQ(tab_cmd("browser_history", "t1", {{"delta", -1}}).body, "null");
  ASSERT_FALSE(states().empty());
  EXPECT_EQ(states()[0].at("url"), bj::value(pages.url("/one")));
  EXPECT_EQ(states()[0].at("loading"), true);
  EXPECT_EQ(states()[0].at("canGoForward"), true);
  EXPECT_TRUE(pane_eventually([&] { return v->url() == pages.url("/one"); }));
  EXPECT_EQ(tab_cmd("browser_history", "t1", {{"delta", 1}}).body, "null");
  EXPECT_TRUE(pane_eventually([&] { return v->url() == pages.url("/two"); }));

  // A failed load is the load state's; a reload clears it and loads.
  RefuseThenHang server;
  ASSERT_TRUE(open("t1", server.url()).ok);
  EXPECT_TRUE(pane_eventually([&] {
    auto s = tab_cmd("browser_load_state", "t1");
    return s.ok && s.value().is_object() && s.value().at("failed") == true;
  })) << tab_cmd("browser_load_state", "t1").body;
  server.hang();
  events->clear();
  EXPECT_EQ(tab_cmd("browser_reload", "t1").body, "null");
  EXPECT_EQ(tab_cmd("browser_load_state", "t1").value(), bj::parse(R"({"committed":false,"loading":true,"failed":false})"));
  ASSERT_FALSE(states().empty());
  EXPECT_EQ(states()[0].at("loading"), true);

  // Stop: the page is asked, the flags stay.
  ASSERT_TRUE(open("t1", pages.url("/delay?ms=4000")).ok);
  EXPECT_EQ(tab_cmd("browser_stop", "t1").body, "null");
  EXPECT_TRUE(pane_eventually([&] { return !v->load_state().loading; }, 3s));
  EXPECT_EQ(shown()->loading, true);

  // Another tab, or none: null, and nothing moves.
  ASSERT_TRUE(open("t2", pages.url("/one")).ok);
  events->clear();
  for (const char* name : {"browser_reload", "browser_stop", "browser_load_state"})
    EXPECT_EQ(tab_cmd(name, "t1").body, "null") << name;
  EXPECT_EQ(tab_cmd("browser_history", "t1", {{"delta", -1}}).body, "null");
  EXPECT_EQ(tab_cmd("browser_fullscreen_flag", "t1", {{"on", true}}).body, "null");
  EXPECT_EQ(tab_cmd("browser_load_state", "nope").body, "null");
  EXPECT_TRUE(states().empty());
}

// The page's scripts forward Escape only while the app says the pane is
// fullscreen.
// The dock's drawing of the pane's tab: a person's input reaches only the
// shown tab, and waits while the agent holds it; "Take over" takes a held
// shown tab back, as the shield's does.
TEST_F(PaneCommands, TheDockDrivesTheShownTabAndTakesAHeldOneBack) {
  ASSERT_TRUE(open("t1", pages.url("/one")).ok);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/one")));
  const bj::array key{bj::object{{"type", "keyDown"}, {"key", "a"}, {"code", "KeyA"}, {"text", "a"}, {"keyCode", 65}}};
  EXPECT_EQ(tab_cmd("browser_input", "t1", {{"inputs", key}}).body, "null");
  EXPECT_EQ(tab_cmd("browser_input", "t9", {{"inputs", key}}).error(), "notShown");
  EXPECT_EQ(tab_cmd("browser_input", "t1", {{"inputs", bj::array{bj::object{{"type", "teleport"}}}}}).error(), "badInput");
  EXPECT_EQ(tab_cmd("browser_frame_ack", "t1", {{"ack", 1.5}}).error(), "badAck");
  EXPECT_EQ(tab_cmd("browser_take_over", "t1").error(), "notHeld");
  EXPECT_EQ(tab_cmd("browser_take_over", "t9").error(), "notShown");
  // The page's menu is the one the tab's hook left: no developer tools.
  const bj::object at{{"x", 5}, {"y", 5}};
  auto menu = tab_cmd("browser_page_menu", "t1", at);
  ASSERT_TRUE(menu.ok) << menu.body;
  EXPECT_EQ(menu.value(), bj::parse(R"([{"name":"back","label":"Back"},{"name":"forward","label":"Forward"},)"
                                    R"({"name":"reload","label":"Reload"},{"name":"","label":""},{"name":"copy","label":"Copy"},)"
                                    R"({"name":"selectAll","label":"Select all"},{"name":"","label":""}])"));
  EXPECT_TRUE(logs.has("DEBUG browser.context_menu label=browser-a-t1 removed=1"));
  EXPECT_EQ(tab_cmd("browser_page_menu", "t9", at).error(), "notShown");
  // A tab's webview is no popup to close or drive.
  EXPECT_EQ(call("browser_popup_close", bj::object{{"label", "browser-a-t1"}}).error(), "unknownPopup");
  EXPECT_EQ(call("browser_popup_input", bj::object{{"label", "popup-999"}, {"inputs", key}}).error(), "unknownPopup");

  // The agent holds it: the person's input and copy wait for the take-over.
  {
    auto g = b.shown.lock();
    (*g)->held = true;
  }
  EXPECT_EQ(tab_cmd("browser_input", "t1", {{"inputs", key}}).error(), "tabHeld");
  EXPECT_EQ(tab_cmd("browser_copy", "t1", {{"cut", false}}).error(), "tabHeld");
  EXPECT_EQ(tab_cmd("browser_page_menu", "t1", at).error(), "tabHeld");
  events->clear();
  EXPECT_EQ(tab_cmd("browser_take_over", "t1").body, "null");
  EXPECT_FALSE(shown()->held);
  EXPECT_TRUE(browser_tab_taken_over(b, "a", "t1"));
  EXPECT_TRUE(logs.has("INFO browser.hold agent=a tab=t1 outcome=released reason=takenOver"));
  auto holds = events->of("browser:hold");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_FALSE(bj::parse(holds[0]).at("held").as_bool());
  EXPECT_EQ(tab_cmd("browser_input", "t1", {{"inputs", key}}).body, "null");
}

// Back to a page the browser kept (cacheable, one origin), with the tab's
// own scripts in it: the page comes back whole, unloaded again from no
// server, and its load state reads committed and loaded.
TEST_F(PaneCommands, BackToAKeptPageReadsCommitted) {
  ::unsetenv("QUORRIN_BROWSER_NO_INIT");
  const std::vector<std::pair<std::string, std::string>> keep{{"Cache-Control", "max-age=0"}};
  pages.put("/kept", {200, "text/html; charset=utf-8", "<!doctype html><title>kept</title>kept", keep});
  pages.put("/next", {200, "text/html; charset=utf-8", "<!doctype html><title>next</title>next", keep});
  ASSERT_TRUE(open("t1", pages.url("/kept")).ok);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/kept")));
  ASSERT_TRUE(open("t1", pages.url("/next")).ok);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/next")));
  const auto committed = bj::parse(R"({"committed":true,"loading":false,"failed":false})");
  ASSERT_TRUE(pane_eventually([&] { return tab_cmd("browser_load_state", "t1").value() == committed; }));
  EXPECT_EQ(tab_cmd("browser_history", "t1", {{"delta", -1}}).body, "null");
  ASSERT_TRUE(shown_loaded("t1", pages.url("/kept")));
  EXPECT_TRUE(pane_eventually([&] { return tab_cmd("browser_load_state", "t1").value() == committed; }))
      << tab_cmd("browser_load_state", "t1").body;
  EXPECT_EQ(pages.hits("/kept"), 1) << "loaded again, not restored";
  EXPECT_TRUE(logs.matching("shell.webview_bfcache").empty()) << logs.matching("shell.webview_bfcache")[0];
}

// A shown tab whose renderer dies is told as such, not left looking live
// and loaded; its reload brings the page back and the word goes.
TEST_F(PaneCommands, ATabWhoseRendererDiedIsToldAsCrashedUntilItsReload) {
  ASSERT_TRUE(open("t1", pages.url("/one")).ok);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/one")));
  auto has_error = [&](std::string_view word) {
    auto all = states();
    return !all.empty() && all.back().contains("error") && all.back().at("error") == bj::value(bj::string(word));
  };
  auto browsers = host->browsers();
  ASSERT_EQ(browsers.size(), 1u);
  std::vector<pid_t> renderers;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) != browsers[0].pid) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("--type=renderer") != std::string::npos) renderers.push_back(pid);
  }
  ASSERT_FALSE(renderers.empty());
  for (pid_t r : renderers) ::kill(r, SIGKILL);
  ASSERT_TRUE(pane_eventually([&] { return has_error("crashed"); })) << events->of("browser:state").back();
  EXPECT_FALSE(states().back().at("loading").as_bool());
  EXPECT_EQ(tab_cmd("browser_reload", "t1").body, "null");
  EXPECT_TRUE(pane_eventually([&] {
    auto all = states();
    return !all.empty() && !all.back().contains("error") && !all.back().at("loading").as_bool();
  })) << events->of("browser:state").back();
}

TEST_F(PaneCommands, FullscreenLetsEscapeReachTheApp) {
  ::unsetenv("QUORRIN_BROWSER_NO_INIT");
  ASSERT_TRUE(open("t1", pages.url("/one")).ok);
  ASSERT_TRUE(shown_loaded("t1", pages.url("/one")));
  EXPECT_TRUE(pane_eventually([&] { return logs.has("DEBUG browser.paint agent=a committed=true"); }));
  auto v = view("t1");
  using K = sh::KeyInput;
  auto escape = [&] {
    ASSERT_TRUE(v->dispatch_key(K{K::Type::raw_key_down, "Escape", "Escape", "", 0, 27, false}));
    ASSERT_TRUE(v->dispatch_key(K{K::Type::key_up, "Escape", "Escape", "", 0, 27, false}));
  };
  escape();
  // A chord that is always forwarded goes through the same listener and
  // marker after the Escape, so once it has arrived an Escape sent would have.
  ASSERT_TRUE(v->dispatch_key(K{K::Type::raw_key_down, "Control", "ControlLeft", "", K::kCtrl, 17, false}));
  ASSERT_TRUE(v->dispatch_key(K{K::Type::raw_key_down, "p", "KeyP", "", K::kCtrl, 80, false}));
  ASSERT_TRUE(v->dispatch_key(K{K::Type::key_up, "p", "KeyP", "", K::kCtrl, 80, false}));
  ASSERT_TRUE(v->dispatch_key(K{K::Type::key_up, "Control", "ControlLeft", "", 0, 17, false}));
  ASSERT_TRUE(pane_eventually([&] { return !events->of("browser:key").empty(); }));
  ASSERT_EQ(events->of("browser:key").size(), 1u);
  EXPECT_EQ(bj::parse(events->of("browser:key")[0]).at("code"), "KeyP");
  EXPECT_EQ(tab_cmd("browser_fullscreen_flag", "t1", {{"on", true}}).body, "null");
  // The flag is handed to the page, not awaited: a script evaluated after it
  // answers once the flag's own has run.
  auto after = v->evaluate("0");
  ASSERT_EQ(after.wait_for(15s), std::future_status::ready);
  ASSERT_TRUE(after.get());
  escape();
  ASSERT_TRUE(pane_eventually([&] { return events->of("browser:key").size() == 2; }));
  EXPECT_EQ(bj::parse(events->of("browser:key")[1]).at("key"), "Escape");
  EXPECT_FALSE(logs.has("browser.init_script_disabled"));
  EXPECT_EQ(browser_fullscreen_script("a\"b", false), R"(window.dispatchEvent(new CustomEvent("a\"b",{detail:false}));)");
}

TEST_F(PaneCommands, UnloadWordsCloseAllAndTheOrphan) {
  struct Case {
    std::string reason;
    bool kept;        // the shown tab's webview lives on
    std::string logged;  // the reason as the line writes it
  };
  for (const Case& c : std::vector<Case>{{"tabSwitch", true, "tabSwitch"},
                                         {"paneInactive", true, "paneInactive"},
                                         {"lastTabClosed", false, "lastTabClosed"},
                                         {"bye\nINFO browser.forged x=1", false, R"("bye\nINFO browser.forged x=1")"}}) {
    SCOPED_TRACE(c.logged);
    ASSERT_TRUE(open("t1", pages.url("/one")).ok);
    EXPECT_EQ(call("browser_unload", bj::object{{"agentId", "a"}, {"reason", c.reason}}).body, "null");
    EXPECT_FALSE(shown());
    EXPECT_EQ(view("t1") != nullptr, c.kept);
    EXPECT_TRUE(logs.has("INFO browser.unload agent=a reason=" + c.logged));
    // Another agent's unload touches nothing of this one.
    ASSERT_TRUE(open("t1", pages.url("/one"), false).ok);
    const size_t lines = logs.matching("browser.unload").size();
    EXPECT_EQ(call("browser_unload", bj::object{{"agentId", "w"}, {"reason", c.reason}}).body, "null");
    EXPECT_EQ(logs.matching("browser.unload").size(), lines);
    call("browser_close_all", bj::object{{"agentId", "a"}});
  }
  for (const auto& l : logs.lines()) EXPECT_NE(l.rfind("INFO browser.forged", 0), 0u) << l;
  EXPECT_TRUE(logs.has("INFO browser.unload agent=a reason=agentClosed"));
  EXPECT_TRUE(host->labels().empty());

  // The page reloaded: the tab it had shown goes; a second time, nothing.
  ASSERT_TRUE(open("t1", pages.url("/one")).ok);
  EXPECT_EQ(call("browser_unload_orphan", bj::object{}).body, "null");
  EXPECT_TRUE(logs.has("INFO browser.unload agent=a reason=frontendReloaded"));
  EXPECT_FALSE(view("t1"));
  logs.clear();
  EXPECT_EQ(call("browser_unload_orphan", bj::object{}).body, "null");
  EXPECT_FALSE(logs.has("browser.unload"));
}

// Held tabs in every holder are the snapshot's, sorted, whatever the UI's
// list says; the URL the page reached stands for the synced one.
TEST_F(PaneCommands, SnapshotListsHeldTabsSortedAfterASync) {
  ASSERT_TRUE(open("t-b", pages.url("/one")).ok);
  ASSERT_TRUE(shown_loaded("t-b", pages.url("/one")));
  browser_tab_hold_for_agent(st, "a", "t-b");
  ASSERT_TRUE(open("t-a", pages.url("/two")).ok);  // the held one stays live offscreen
  ASSERT_TRUE(shown_loaded("t-a", pages.url("/two")));
  ASSERT_TRUE(pane_eventually([&] { return shown()->title == "two"; }));  // the title comes after the load
  EXPECT_TRUE(b.offscreen.lock()->has_value());
  browser_tab_hold_for_agent(st, "a", "t-a");
  auto sync = call("browser_tabs_sync",
                   bj::object{{"agentId", "a"},
                              {"projectId", "p1"},
                              {"tabs", bj::array{bj::object{{"id", "t-a"}, {"url", "about:blank"}, {"title", "A"}, {"active", true}},
                                                 bj::object{{"id", "t-c"}, {"url", "https://c.example/"}, {"title", "C"}, {"active", false}}}}});
  ASSERT_TRUE(sync.ok) << sync.body;
  auto snap = call("browser_tabs_snapshot", bj::object{{"agentId", "a"}});
  ASSERT_TRUE(snap.ok) << snap.body;
  EXPECT_EQ(snap.value(), bj::parse(R"({"tabs":[{"id":"t-a","url":")" + pages.url("/two") +
                                    R"(","title":"two","active":true},{"id":"t-c","url":"https://c.example/","title":"C","active":false}],"held":["t-a","t-b"]})"));
  EXPECT_TRUE(logs.has("DEBUG browser.tabs_snapshot agent=a tabs=2 held=2"));
}

}  // namespace
}  // namespace quorrin::agents::browser
