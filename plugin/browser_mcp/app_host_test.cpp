// The app's tool host driving real tabs: the tool dispatcher's calls reach
// a Chromium tab on the loopback page server, as an agent's calls do.
#include "plugin/browser_mcp/app_host.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "base/image/image.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "base/text/base64.h"
#include "plugin/browser/browser_state.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/holds.h"
#include "plugin/browser_mcp/dispatch.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/page_server.h"
#include "tests/support/refusing_port.h"

namespace quorrin::agents::browser_mcp {
namespace {

namespace bj = boost::json;
namespace sh = platform::shell;
using namespace std::chrono_literals;

class HoldEvents : public vuvudazid::AppEvents {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mu);
    if (event == "browser:hold") holds.emplace_back(payload);
    return {};
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(holds, {});
  }
  std::mutex mu;
  std::vector<std::string> holds;
};

class AppHostTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    st.events = events;
    st.folders = std::make_shared<vuvudazid::FixedAppFolders>(tmp.path() / "config", tmp.path() / "data", std::nullopt);
    vuvudazid::Project p;
    p.id = "p1";
    vuvudazid::Agent a;
    a.id = "a";
    p.agents.push_back(a);
    st.vuvudazid->document.doc.projects.push_back(p);
    sh::WebviewHostConfig c;
    c.default_user_data_dir = tmp.path() / "default";
    c.refused_origins = {app.origin()};
    webviews = sh::make_chromium_webview_host(std::move(c));
    auto shell = std::make_shared<browser::BrowserShell>();
    shell->webviews = webviews.get();
    shell->main_window = [] { return true; };
    shell->ui_origin = [this] { return app.origin(); };
    st.get<BrowserState>().shell = shell;
    host = std::make_shared<AppToolHost>(st);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : logs.lines()) std::fprintf(stderr, "%s\n", l.c_str());
    webviews->close_all();
    st.get<BrowserState>().shell.reset();
    webviews.reset();
  }
  ToolResult call(const std::string& tool, bj::object args = {}) {
    return browser_mcp_call_tool(*host, locks, "a", tool, args, bj::value(1), app.origin());
  }
  static std::string text_of(const ToolResult& r) {
    std::string out;
    for (const auto& c : r.content)
      if (c.kind == ToolContent::text) out += c.body;
    return out;
  }
  // The ref the read listing gives the element of that role and name.
  static int64_t ref_of(const std::string& listing, const std::string& role, const std::string& name) {
    std::smatch m;
    std::regex re("\\[(\\d+)\\] " + role + " \"" + name + "\"");
    if (!std::regex_search(listing, m, re)) return -1;
    return std::stoll(m[1]);
  }

  test_support::LogCapture logs;
  test_support::TempDir tmp{"quorrin-app-tool-host"};
  test_support::PageServer pages;
  test_support::PageServer app;  // stands for the app's own page server
  AppState st;
  std::shared_ptr<HoldEvents> events = std::make_shared<HoldEvents>();
  std::unique_ptr<sh::WebviewHost> webviews;
  AgentLockRegistry locks = browser_mcp_agent_locks(st);
  std::shared_ptr<AppToolHost> host;
};

TEST_F(AppHostTabs, AnAgentNavigatesReadsClicksTypesCapturesAndReadsTheConsole) {
  pages.put_html("/form",
                 "<title>Form page</title><p>Hello from the loopback page</p>"
                 "<input aria-label=\"Name\" id=\"n\"><button onclick=\"document.title='clicked '+"
                 "document.getElementById('n').value;console.log('pressed '+document.getElementById('n').value)\">Go</button>"
                 "<script>console.log('page started')</script>");

  ToolResult nav = call("browser_navigate", {{"url", pages.url("/form")}});
  ASSERT_FALSE(nav.is_error) << text_of(nav);
  EXPECT_NE(text_of(nav).find("host=127.0.0.1 title=\"Form page\" status=loaded"), std::string::npos) << text_of(nav);
  auto tabs = host->list_tabs("a");
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].id.size(), 32u);
  EXPECT_TRUE(tabs[0].active);
  EXPECT_TRUE(tabs[0].held);
  EXPECT_EQ(events->taken().size(), 1u);  // held, once

  ToolResult read = call("browser_read");
  ASSERT_FALSE(read.is_error) << text_of(read);
  const std::string listing = text_of(read);
  EXPECT_NE(listing.find("Hello from the loopback page"), std::string::npos) << listing;
  const int64_t input = ref_of(listing, "textbox", "Name"), button = ref_of(listing, "button", "Go");
  ASSERT_GE(input, 0) << listing;
  ASSERT_GE(button, 0) << listing;

  ToolResult typed = call("browser_type", {{"ref", input}, {"text", "Ada"}});
  ASSERT_FALSE(typed.is_error) << text_of(typed);
  ToolResult clicked = call("browser_click", {{"ref", button}});
  ASSERT_FALSE(clicked.is_error) << text_of(clicked);
  // The page saw both: its handler read the typed value.
  ToolResult title = call("browser_evaluate", {{"expression", "document.title"}});
  ASSERT_FALSE(title.is_error) << text_of(title);
  EXPECT_NE(text_of(title).find("clicked Ada"), std::string::npos) << text_of(title);

  ToolResult shot = call("browser_screenshot", {{"maxWidth", 640}});
  ASSERT_FALSE(shot.is_error) << text_of(shot);
  ASSERT_EQ(shot.content.size(), 2u);
  ASSERT_EQ(shot.content[0].kind, ToolContent::image);
  auto png = quorrin::text::base64_decode_strict(shot.content[0].body);
  ASSERT_TRUE(png);
  auto head = image::header_read(*png);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->width, 640u);
  EXPECT_EQ(head->height, 400u);  // the parked 1280 × 800 viewport, halved
  EXPECT_NE(text_of(shot).find("640x400 png"), std::string::npos);

  // Since the last call: the first read has everything, the next only what
  // came after it.
  ToolResult first = call("browser_console", {{"since", "lastCall"}});
  ASSERT_FALSE(first.is_error) << text_of(first);
  EXPECT_NE(text_of(first).find("page started"), std::string::npos) << text_of(first);
  EXPECT_NE(text_of(first).find("pressed Ada"), std::string::npos) << text_of(first);
  ASSERT_FALSE(call("browser_evaluate", {{"expression", "console.log('later one')"}}).is_error);
  const std::string second = text_of(call("browser_console", {{"since", "lastCall"}}));
  EXPECT_NE(second.find("later one"), std::string::npos) << second;
  EXPECT_EQ(second.find("page started"), std::string::npos) << second;

  // Released with a note: the page hears it, the tab is no longer held.
  ToolResult released = call("browser_release", {{"message", "done"}});
  ASSERT_FALSE(released.is_error) << text_of(released);
  EXPECT_FALSE(host->list_tabs("a")[0].held);
  auto holds = events->taken();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(bj::parse(holds[0]), bj::parse(R"({"agentId":"a","tabId":")" + tabs[0].id + R"(","held":false,"message":"done"})"));
}

TEST_F(AppHostTabs, RefusalsLeaveTheTabsAsTheyWere) {
  pages.put_html("/p", "<title>p</title>p");
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/p")}}).is_error);
  const std::string tab = host->list_tabs("a")[0].id;
  struct Case {
    const char* what;
    bj::object args;
    std::string error;
  };
  const Case cases[] = {
      {"file URL", {{"url", "file:///etc/passwd"}}, "Refused: only http and https URLs"},
      {"the app's own page", {{"url", app.url("/")}}, "Refused: the app's own origin"},
      {"a tab it never had", {{"url", pages.url("/p")}, {"tab", "nope"}}, "Unknown tab"},
  };
  for (const auto& c : cases) {
    ToolResult r = call("browser_navigate", c.args);
    EXPECT_TRUE(r.is_error) << c.what;
    EXPECT_EQ(text_of(r), c.error) << c.what;
  }
  EXPECT_EQ(host->list_tabs("a").size(), 1u);
  EXPECT_EQ(app.hits("/"), 0);

  // A tab the user took over is refused to every tool, and left unheld.
  ASSERT_TRUE(call("browser_release").content.size());
  st.get<BrowserState>().taken_over.lock()->insert(browser::browser_tab_key("a", tab));
  for (const char* tool : {"browser_read", "browser_navigate"}) {
    ToolResult r = call(tool, {{"url", pages.url("/p")}});
    EXPECT_EQ(text_of(r), "Tab taken over by the user") << tool;
  }
  EXPECT_FALSE(host->list_tabs("a")[0].held);
}

// A page tool's lease, tab choice and checks are one call into the browser:
// none of the single steps is asked on the way to the page, and the
// refusals still come in their order.
TEST_F(AppHostTabs, APageToolAsksTheBrowserOnceBeforeThePage) {
  struct Counting : AppToolHost {
    using AppToolHost::AppToolHost;
    int starts = 0, steps = 0;
    ToolStart tool_start(const std::string& agent, const std::optional<std::string>& wanted, ToolCallKind kind,
                         bool new_tab) override {
      ++starts;
      return AppToolHost::tool_start(agent, wanted, kind, new_tab);
    }
    LeaseRelease mcp_lease(const std::string& agent) override { return ++steps, AppToolHost::mcp_lease(agent); }
    std::vector<ToolTab> list_tabs(const std::string& agent) override { return ++steps, AppToolHost::list_tabs(agent); }
    bool is_taken_over(const std::string& agent, Tab tab) override { return ++steps, AppToolHost::is_taken_over(agent, tab); }
    Or<bool> resolve_tab(const std::string& agent, Tab tab) override { return ++steps, AppToolHost::resolve_tab(agent, tab); }
    Or<void> check_control(const std::string& agent, Tab tab) override {
      return ++steps, AppToolHost::check_control(agent, tab);
    }
  };
  auto counting = std::make_shared<Counting>(st);
  host = counting;
  EXPECT_EQ(text_of(call("browser_read")), "No tabs: navigate somewhere first");
  pages.put_html("/p", "<title>p</title><p>once</p>");
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/p")}}).is_error);
  const std::string tab = counting->list_tabs("a")[0].id;
  counting->starts = counting->steps = 0;

  EXPECT_NE(text_of(call("browser_read")).find("once"), std::string::npos);
  EXPECT_EQ(text_of(call("browser_evaluate", {{"expression", "1 + 2"}})), "3");
  EXPECT_EQ(text_of(call("browser_read", {{"tab", "nope"}})), "Unknown tab");
  EXPECT_EQ(counting->starts, 3);
  EXPECT_EQ(counting->steps, 0);
  EXPECT_TRUE(counting->list_tabs("a")[0].held);
  // The tool line names the tab the browser picked.
  EXPECT_FALSE(logs.matching("browser.mcp.tool agent=a tool=browser_evaluate tab=" + tab).empty());
}

// Each navigation is answered with its own outcome: a failed one's late
// signals do not fail the next, the page before does not answer for a
// slow one, and a page still loading at the limit is slow, not failed.
TEST_F(AppHostTabs, EachNavigationIsAnsweredWithItsOwnOutcome) {
  test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  struct Step {
    std::string url;
    std::string want;  // in the answer's text
  };
  const Step steps[] = {
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/", "status=failed"},
      {pages.url("/delay?ms=2500"), "title=\"delayed\" status=loaded"},
      // Committed, its body still coming at the limit: slow, not failed.
      {pages.url("/slow?chunks=110&ms=100"), "status=timeout"},
      // No answer within the limit, so the navigation never committed.
      {pages.url("/delay?ms=11000"), "status=failed"},
  };
  for (const auto& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    ToolResult r = call("browser_navigate", {{"url", step.url}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(text_of(r).find(step.want), std::string::npos) << step.url << ": " << text_of(r);
    if (step.url.find("ms=2500") != std::string::npos) {
      EXPECT_GE(took, 2400ms) << "answered before the page came";
    }
  }
}

// Back to the page the tab showed before a failed navigation: it loads
// again (its server is asked) and answers its own status and title. The
// failed one answers the title the tab has (its error page's, titled with
// its host, once that page has told it), never the page before's.
TEST_F(AppHostTabs, TheWayBackAfterAFailedNavigationLoads) {
  test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  pages.put_html("/back", "<title>Back page</title>back");
  const std::string back = pages.url("/back");
  const std::string gone = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/gone";
  EXPECT_NE(text_of(call("browser_navigate", {{"url", back}})).find("title=\"Back page\" status=loaded"), std::string::npos);
  const std::string failed = text_of(call("browser_navigate", {{"url", gone}}));
  EXPECT_TRUE(std::regex_search(failed, std::regex("title=\"(127\\.0\\.0\\.1)?\" status=failed$"))) << failed;
  // The error page's own title, as the tab lists it.
  const auto listed = [&] { return text_of(call("browser_tabs")).find("\"127.0.0.1\" active+held") != std::string::npos; };
  for (int i = 0; i < 500 && !listed(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(listed()) << text_of(call("browser_tabs"));
  EXPECT_NE(text_of(call("browser_navigate", {{"url", back}})).find("title=\"Back page\" status=loaded"), std::string::npos);
  EXPECT_EQ(pages.hits("/back"), 2);
}

// A page whose title is the one the tab showed before is answered, and
// listed, with that title (the webview tells no title that did not change).
TEST_F(AppHostTabs, APageOfTheLastPagesTitleIsAnsweredWithIt) {
  pages.put_html("/same-a", "<title>Same</title>a");
  pages.put_html("/same-b", "<title>Same</title>b");
  for (const char* path : {"/same-a", "/same-b"}) {
    ToolResult r = call("browser_navigate", {{"url", pages.url(path)}});
    EXPECT_NE(text_of(r).find("title=\"Same\" status=loaded"), std::string::npos) << path << ": " << text_of(r);
  }
  EXPECT_NE(text_of(call("browser_tabs")).find("\"Same\" active+held"), std::string::npos) << text_of(call("browser_tabs"));
}

// A tab left in the background for a new one keeps its page's title in the
// agent's listing: its webview, kept aside, still has the page.
TEST_F(AppHostTabs, ABackgroundTabKeepsItsTitle) {
  pages.put_html("/first", "<title>First page</title>first");
  pages.put_html("/second", "<title>Second page</title>second");
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/first")}}).is_error);
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/second")}, {"newTab", true}}).is_error);
  auto tabs = host->list_tabs("a");
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].title, "First page");
  EXPECT_EQ(tabs[1].title, "Second page");
  EXPECT_NE(text_of(call("browser_tabs")).find("First page"), std::string::npos) << text_of(call("browser_tabs"));
  // The page's own list, read back, has the title it recorded (none).
  auto snap = browser::browser_tabs_snapshot_build(st, "a");
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].title, "");
}

// A tool call holds the browser's own lease and agent lock (the ones its
// turn handlers and warm keeping look at), and giving the lease back runs
// the warm capacity pass.
TEST_F(AppHostTabs, ACallHoldsTheBrowsersLeaseAndLockAndItsEndRunsTheWarmPass) {
  pages.put_html("/p", "<title>p</title>p");
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/p")}}).is_error);
  auto& b = st.get<BrowserState>();
  for (const char* t : {"w1", "w2", "w3"}) {
    browser::BrowserTab warm;
    warm.agent_id = "z";
    warm.tab_id = t;
    b.detained.lock()->push_back(browser::DetainedTab{warm, true});
  }
  auto slow = std::async(std::launch::async, [&] {
    return call("browser_evaluate", {{"expression", "(() => { const end = Date.now() + 1500; while (Date.now() < end) {} return 'late'; })()"}});
  });
  for (int i = 0; i < 500 && !browser::browser_mcp_lease_held_by(st, "a"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(browser::browser_mcp_lease_held_by(st, "a"));
  auto lock = browser::browser_agent_lock(st, "a");
  EXPECT_FALSE(lock->try_lock());  // the call's own
  EXPECT_EQ(b.detained.lock()->size(), 3u);
  EXPECT_EQ(text_of(slow.get()), "late");
  EXPECT_FALSE(browser::browser_mcp_lease_held_by(st, "a"));
  ASSERT_TRUE(lock->try_lock());
  lock->unlock();
  // All warm tabs but one went when the lease was given back.
  EXPECT_EQ(b.detained.lock()->size(), 1u);
  EXPECT_EQ(logs.matching("browser.warm_evicted agent=z").size(), 2u);
}

// A script that never ends is answered with the time-out, and the tab goes
// on answering the next call.
TEST_F(AppHostTabs, AnEndlessScriptIsAnsweredAtItsTimeOutAndTheTabStaysUsable) {
  pages.put_html("/busy", "<title>busy</title><p>still here</p>");
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/busy")}}).is_error);
  const auto start = std::chrono::steady_clock::now();
  ToolResult endless = call("browser_evaluate", {{"expression", "(() => { for (;;) {} })()"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(endless.is_error);
  EXPECT_EQ(text_of(endless), "Page did not respond within 10 s");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
  ToolResult read = call("browser_read");
  EXPECT_FALSE(read.is_error) << text_of(read);
  EXPECT_NE(text_of(read).find("still here"), std::string::npos) << text_of(read);
  ToolResult two = call("browser_evaluate", {{"expression", "1 + 1"}});
  EXPECT_EQ(text_of(two), "2");
}

// The app's page script as a tab runs it: a value (a promise awaited) comes
// back as its JSON, no value and a throw as null, so the text a page throws
// reaches neither the caller nor the log.
TEST_F(AppHostTabs, APageScriptThatThrowsAnswersNullAndTheTextStaysInThePage) {
  struct Open : AppToolHost {
    using AppToolHost::AppToolHost;
    using AppToolHost::page_eval;
  };
  Open open(st);
  pages.put_html("/p", "<title>secret-title</title>p");
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/p")}}).is_error);
  const std::string tab = host->list_tabs("a")[0].id;
  struct Case {
    const char* script;
    const char* want;
  };
  for (const Case& c : {Case{"Promise.resolve({a: [1, 'x']})", R"({"a":[1,"x"]})"}, Case{"void 0", "null"},
                        Case{"(() => { throw new Error('thrown ' + document.title); })()", "null"},
                        Case{"Promise.reject(new Error(document.title))", "null"}, Case{"document.title // end", R"("secret-title")"}}) {
    auto r = open.page_eval("a", tab, c.script);
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.script;
  }
  // One that does not parse: the browser's answer is an error, no failure
  // to send, so nothing is logged.
  EXPECT_EQ(open.page_eval("a", tab, "1 +").error(), "Page did not respond within 10 s");
  EXPECT_TRUE(logs.matching("secret-title").empty());
  EXPECT_TRUE(logs.matching("eval_failed").empty());
  EXPECT_EQ(open.page_eval("a", "nope", "1").error(), "Unknown tab");
}

// The capture follows the tab's size: a parked tab's 1280 × 800 comes
// back as it is, the pane's 2560-wide tab 1280 wide, and a picture past
// 3 MiB is halved once. (The test moves the tab into the pane itself, with
// the pane's bounds, as the pane's tab opener would, so that only the
// capture is under test.)
TEST_F(AppHostTabs, WideAndHeavyCapturesAreFittedAndHalved) {
  pages.put_html("/wide", "<title>wide</title><body style=\"margin:0;background:#4a8\">wide</body>");
  ASSERT_FALSE(call("browser_navigate", {{"url", pages.url("/wide")}}).is_error);
  const std::string tab = host->list_tabs("a")[0].id;
  auto view = webviews->find(browser::browser_webview_key("a", tab));
  ASSERT_TRUE(view);
  auto& b = st.get<BrowserState>();
  auto in_pane = [&](sh::WebviewBounds bounds) {
    std::optional<browser::BrowserTab> t = std::exchange(*b.offscreen.lock(), std::nullopt);
    if (!t) t = std::exchange(*b.shown.lock(), std::nullopt);
    ASSERT_TRUE(t);
    t->bounds = bounds;
    *b.shown.lock() = std::move(t);
    ASSERT_TRUE(view->set_bounds(bounds));
    ASSERT_TRUE(view->show());
  };
  struct Case {
    const char* what;
    std::optional<sh::WebviewBounds> pane;  // none: parked
    bool noise;  // random pixels over the page, which no PNG compresses
    int64_t max_width;
    uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {"parked, as wide as asked", std::nullopt, false, 1280, 1280, 800},
      {"a 2560-wide pane", sh::WebviewBounds{0, 0, 2560, 1440}, false, 1280, 1280, 720},
      {"noise past the cap", sh::WebviewBounds{0, 0, 1600, 1000}, true, 1600, 800, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pane) in_pane(*c.pane);
    if (c.noise) {
      ToolResult painted = call(
          "browser_evaluate",
          {{"expression",
            "(() => { const c = document.createElement('canvas'); c.width = innerWidth; c.height = innerHeight;"
            " c.style.cssText = 'position:fixed;left:0;top:0'; document.body.append(c); const x = c.getContext('2d');"
            " const d = x.createImageData(c.width, c.height); for (let i = 0; i < d.data.length; i++)"
            " d.data[i] = (i % 4 === 3) ? 255 : (Math.random() * 256) | 0; x.putImageData(d, 0, 0); return c.width; })()"}});
      ASSERT_EQ(text_of(painted), std::to_string(c.pane->width)) << text_of(painted);
    }
    ToolResult shot = call("browser_screenshot", {{"maxWidth", c.max_width}});
    ASSERT_FALSE(shot.is_error) << text_of(shot);
    auto png = quorrin::text::base64_decode_strict(shot.content[0].body);
    ASSERT_TRUE(png);
    EXPECT_LE(png->size(), 3145728u);
    auto head = image::header_read(*png);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->width, c.want_w);
    EXPECT_EQ(head->height, c.want_h);
    EXPECT_NE(text_of(shot).find(std::to_string(c.want_w) + "x" + std::to_string(c.want_h) + " png"), std::string::npos) << text_of(shot);
  }
}

}  // namespace
}  // namespace quorrin::agents::browser_mcp
