// The shield over a held tab in real Chromium, against the loopback page
// server: an agent's browser tool calls (the real dispatcher and the app's
// tool host) hold the pane's tab, the shield appears at the pane's bounds
// naming the agent's harness, and the user takes the tab over with a
// trusted click, after which the agent's next action is refused until its
// next turn starts.
#include "plugin/browser/shield.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/markers.h"
#include "plugin/browser/test_page_events.h"
#include "plugin/browser_mcp/app_host.h"
#include "plugin/browser_mcp/dispatch.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/page_server.h"

namespace quorrin::agents::browser {
namespace {

namespace bj = boost::json;
namespace sh = platform::shell;
namespace mcp = browser_mcp;
using namespace std::chrono_literals;

template <class F>
bool shield_eventually(F&& f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ShieldTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    st.events = events;
    st.folders = std::make_shared<vuvudazid::FixedAppFolders>(tmp.path() / "config", tmp.path() / "data", std::nullopt);
    vuvudazid::Project p;
    p.id = "p1";
    vuvudazid::Agent a;
    a.id = "a";
    p.agents.push_back(a);
    vuvudazid::Agent c;
    c.id = "c";
    c.kind = vuvudazid::HarnessKind::codex;
    p.agents.push_back(c);
    st.vuvudazid->document.doc.projects.push_back(p);
    sh::WebviewHostConfig cfg;
    cfg.default_user_data_dir = tmp.path() / "default";
    cfg.refused_origins = {app.origin()};
    webviews = sh::make_chromium_webview_host(std::move(cfg));
    auto shell = std::make_shared<BrowserShell>();
    shell->webviews = webviews.get();
    shell->main_window = [] { return true; };
    shell->ui_origin = [this] { return app.origin(); };
    b.shell = shell;
    host = std::make_shared<mcp::AppToolHost>(st);
    pages.put_html("/work", "<title>Work page</title><p>The agent works here</p><a href=\"/other\">other</a>");
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : logs.lines()) std::fprintf(stderr, "%s\n", l.c_str());
    webviews->close_all();
    b.shell.reset();
    webviews.reset();
  }
  mcp::ToolResult call(const std::string& agent, const std::string& tool, bj::object args = {}) {
    return mcp::browser_mcp_call_tool(*host, locks, agent, tool, args, bj::value(1), app.origin());
  }
  static std::string text_of(const mcp::ToolResult& r) {
    std::string out;
    for (const auto& c : r.content)
      if (c.kind == mcp::ToolContent::text) out += c.body;
    return out;
  }
  // The agent opens the page through its tools (held, offscreen); the pane
  // then shows that tab, as opening it in the dock does.
  std::string agent_tab_in_pane(const std::string& agent) {
    auto nav = call(agent, "browser_navigate", {{"url", pages.url("/work")}});
    EXPECT_FALSE(nav.is_error) << text_of(nav);
    auto tabs = host->list_tabs(agent);
    EXPECT_EQ(tabs.size(), 1u);
    if (tabs.empty()) return {};
    std::optional<BrowserTab> t = std::exchange(*b.offscreen.lock(), std::nullopt);
    EXPECT_TRUE(t && t->held);
    *b.shown.lock() = std::move(t);
    return tabs[0].id;
  }
  std::optional<BrowserTab> shown() { return *b.shown.lock(); }
  std::shared_ptr<sh::Webview> shield(const std::string& agent, const std::string& tab) {
    return webviews->find(browser_shield_key(agent, tab));
  }
  bj::value eval(sh::Webview& v, std::string js) {
    auto f = v.evaluate(std::move(js));
    if (f.wait_for(10s) != std::future_status::ready) return bj::value("timeout");
    auto r = f.get();
    return r ? *r : bj::value("error: " + r.error());
  }
  // The veil's text once the shield's page has drawn it.
  std::string veil_text(sh::Webview& v) {
    std::string text;
    shield_eventually([&] {
      auto r = eval(v, "(function(){var e=document.querySelector('[data-vuvudazid-shield]');"
                       "return e?e.firstChild.textContent+'|'+document.title:''})()");
      if (r.is_string()) text = std::string(r.as_string());
      return !text.empty() && !text.starts_with("error");
    });
    return text;
  }
  // A press and release of the left button where the page has "Take over".
  void trusted_click_take_over(sh::Webview& v) {
    auto r = eval(v, "JSON.stringify(document.getElementById('takeover').getBoundingClientRect())");
    ASSERT_TRUE(r.is_string()) << r;
    auto rect = bj::parse(r.as_string()).as_object();
    const double x = rect.at("x").to_number<double>() + rect.at("width").to_number<double>() / 2;
    const double y = rect.at("y").to_number<double>() + rect.at("height").to_number<double>() / 2;
    using M = sh::MouseInput;
    ASSERT_TRUE(v.dispatch_mouse({M::Type::moved, x, y, M::Button::none, 0, 0}));
    ASSERT_TRUE(v.dispatch_mouse({M::Type::pressed, x, y, M::Button::left, 1, 0}));
    ASSERT_TRUE(v.dispatch_mouse({M::Type::released, x, y, M::Button::left, 1, 0}));
  }
  // Ctrl+Tab typed into the shield; true once the page heard it as
  // browser:key. Markers are handled in the order the page opens them, so
  // anything the shield sent before has been handled too.
  bool shield_key_round_trip(sh::Webview& v) {
    using K = sh::KeyInput;
    const size_t before = events->of("browser:key").size();
    for (const K& k : {K{K::Type::raw_key_down, "Control", "ControlLeft", "", K::kCtrl, 17, false},
                       K{K::Type::key_down, "Tab", "Tab", "", K::kCtrl, 9, false},
                       K{K::Type::key_up, "Tab", "Tab", "", K::kCtrl, 9, false},
                       K{K::Type::key_up, "Control", "ControlLeft", "", 0, 17, false}})
      if (!v.dispatch_key(k)) return false;
    return shield_eventually([&] { return events->of("browser:key").size() > before; }, 3s);
  }
  std::string takeover_url(std::string_view nonce) {
    return browser_marker_url(kMarkerPathTakeover) + "?nonce=" + std::string(nonce);
  }

  test_support::LogCapture logs;
  test_support::TempDir tmp{"quorrin-browser-shield"};
  test_support::PageServer pages;
  test_support::PageServer app;  // stands for the app's own page server
  AppState st;
  BrowserState& b = st.get<BrowserState>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::unique_ptr<sh::WebviewHost> webviews;
  mcp::AgentLockRegistry locks = mcp::browser_mcp_agent_locks(st);
  std::shared_ptr<mcp::AppToolHost> host;
};

TEST(ShieldTexts, TheVeilNamesTheAgentsHarness) {
  AppState st;
  vuvudazid::Project p;
  for (auto [id, kind] : {std::pair{"cl", vuvudazid::HarnessKind::claude}, {"cx", vuvudazid::HarnessKind::codex},
                          {"mu", vuvudazid::HarnessKind::muse}}) {
    vuvudazid::Agent a;
    a.id = id;
    a.kind = kind;
    p.agents.push_back(a);
  }
  st.vuvudazid->document.doc.projects.push_back(p);
  const std::pair<const char*, const char*> cases[] = {
      {"cl", "Claude is working in this tab"},
      {"cx", "Codex is working in this tab"},
      {"mu", "Rere Doru is working in this tab"},
      {"gone", "Claude is working in this tab"},  // an agent no project lists
  };
  for (auto [agent, text] : cases) EXPECT_EQ(browser_shield_working_text(st, agent), text) << agent;
}

TEST(ShieldTexts, PaneBoundsRoundHalvesAwayFromZeroAndSaturate) {
  const std::pair<PaneRect, Bounds> cases[] = {
      {{10.5, -0.5, 800.4, 600.6}, {11, -1, 800, 601}},
      {{std::nan(""), 1e300, -1e300, 2.5}, {0, INT64_MAX, INT64_MIN, 3}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(browser_bounds_round(in), out);
  // Ids with hyphens keep their shields apart.
  EXPECT_NE(browser_shield_key("a-b", "c"), browser_shield_key("a", "b-c"));
}

TEST_F(ShieldTabs, AHeldPaneTabIsShieldedAndATrustedTakeOverRefusesTheAgentUntilItsNextTurn) {
  const std::string tab = agent_tab_in_pane("a");
  ASSERT_FALSE(tab.empty());
  EXPECT_FALSE(shield("a", tab));  // no bounds yet: nothing to cover

  // The pane's rectangle from the UI (main thread: the shield is made on a
  // thread of its own) puts tab and shield at the rounded bounds.
  browser_tab_bounds_apply(st, "a", tab, {10.5, -0.5, 800, 600}, true);
  ASSERT_TRUE(shield_eventually([&] { return shown()->shield_nonce.has_value(); }));
  auto sv = shield("a", tab);
  ASSERT_TRUE(sv);
  EXPECT_EQ(sv->bounds(), (Bounds{11, -1, 800, 600}));
  EXPECT_TRUE(sv->visible());
  EXPECT_EQ(sv->user_data_dir(), webviews->find(browser_webview_key("a", tab))->user_data_dir());
  EXPECT_EQ(webviews->find(browser_webview_key("a", tab))->bounds(), (Bounds{11, -1, 800, 600}));
  EXPECT_EQ(veil_text(*sv), "Claude is working in this tab|vuvudazid-shield");
  EXPECT_TRUE(logs.has("INFO browser.shield agent=a tab=" + tab + " outcome=shown"));
  const std::string nonce = *shown()->shield_nonce;

  // Pressed from script, "Take over" does nothing; a letter typed into the
  // shield is no shortcut; Ctrl+Tab reaches the page, so the click had its
  // chance to be handled.
  eval(*sv, "document.getElementById('takeover').click()");
  using K = sh::KeyInput;
  ASSERT_TRUE(sv->dispatch_key(K{K::Type::key_down, "a", "KeyA", "a", 0, 65, false}));
  ASSERT_TRUE(sv->dispatch_key(K{K::Type::key_up, "a", "KeyA", "", 0, 65, false}));
  ASSERT_TRUE(shield_key_round_trip(*sv));
  auto keys = events->of("browser:key");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], R"({"agentId":"a","key":"Tab","code":"Tab","ctrlKey":true,"metaKey":false,"shiftKey":false,)"
                     R"("altKey":false,"inEditable":false,"released":false})");
  EXPECT_TRUE(shown()->held);
  EXPECT_FALSE(browser_tab_taken_over(b, "a", tab));
  EXPECT_FALSE(call("a", "browser_read").is_error);

  // The user's own click takes it: released, taken over, the shield gone.
  events->clear();
  trusted_click_take_over(*sv);
  ASSERT_TRUE(shield_eventually([&] { return browser_tab_taken_over(b, "a", tab); }));
  EXPECT_TRUE(shield_eventually([&] { return !shield("a", tab); }));
  EXPECT_FALSE(shown()->held);
  EXPECT_FALSE(shown()->shield_nonce);
  EXPECT_TRUE(logs.has("INFO browser.hold agent=a tab=" + tab + " outcome=released reason=takenOver"));
  auto holds = events->of("browser:hold");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_FALSE(bj::parse(holds[0]).at("held").as_bool());

  // The agent's next actions are refused and hold nothing.
  for (const char* tool : {"browser_read", "browser_navigate"}) {
    bj::object args;
    if (std::string_view(tool) == "browser_navigate") args["url"] = pages.url("/work");
    auto r = call("a", tool, args);
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(text_of(r), "Tab taken over by the user") << tool;
  }
  EXPECT_FALSE(shown()->held);
  EXPECT_FALSE(shield("a", tab));
  // A second click on the stale shield's marker finds no shield.
  browser_shield_new_window_handler(st, "a", tab, takeover_url(nonce));
  EXPECT_TRUE(logs.has("DEBUG browser.key_refused reason=notLiveWebview"));

  // The agent's next turn gives the tab back: its next action holds it and
  // a new shield (a new nonce) covers the pane again.
  browser_turn_start(st, "a");
  ASSERT_TRUE(shield_eventually([&] { return !browser_tab_taken_over(b, "a", tab); }));
  auto again = call("a", "browser_read");
  EXPECT_FALSE(again.is_error) << text_of(again);
  EXPECT_TRUE(shown()->held);
  ASSERT_TRUE(shown()->shield_nonce);
  EXPECT_NE(*shown()->shield_nonce, nonce);
  EXPECT_TRUE(shield("a", tab));
}

TEST_F(ShieldTabs, AStaleOrWrongNonceChangesNothing) {
  const std::string tab = agent_tab_in_pane("a");
  ASSERT_FALSE(tab.empty());
  browser_tab_bounds_apply(st, "a", tab, {0, 0, 640, 480}, false);  // inline: the shield stands on return
  ASSERT_TRUE(shown()->shield_nonce);
  const std::string first = *shown()->shield_nonce;

  // No area: the tab is hidden and the shield dismissed; area again: a new
  // shield with a new nonce.
  browser_tab_bounds_apply(st, "a", tab, {0, 0, 0, 480}, false);
  EXPECT_FALSE(shield("a", tab));
  EXPECT_FALSE(shown()->shield_nonce);
  EXPECT_FALSE(webviews->find(browser_webview_key("a", tab))->visible());
  browser_tab_bounds_apply(st, "a", tab, {0, 0, 640, 480}, false);
  ASSERT_TRUE(shown()->shield_nonce);
  const std::string second = *shown()->shield_nonce;
  EXPECT_NE(first, second);
  EXPECT_TRUE(webviews->find(browser_webview_key("a", tab))->visible());

  // Repeating the same bounds moves nothing and logs no placement.
  logs.clear();
  browser_tab_bounds_apply(st, "a", tab, {0, 0, 640, 480}, false);
  EXPECT_FALSE(logs.has("browser.bounds"));
  EXPECT_EQ(*shown()->shield_nonce, second);

  std::string off_by_one = second;
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  // An earlier shield's nonce, one a character off or short is refused; a
  // missing one is no marker at all.
  const std::pair<std::string, const char*> stale[] = {
      {first, "reason=badKeyNonce"},
      {off_by_one, "reason=badKeyNonce"},
      {second.substr(0, 31), "reason=badKeyNonce"},
      {"", "reason=shieldMarker"},
  };
  for (const auto& [n, refusal] : stale) {
    logs.clear();
    EXPECT_EQ(browser_shield_new_window_handler(st, "a", tab, takeover_url(n)), sh::NewWindowAnswer::deny);
    EXPECT_TRUE(logs.has(refusal)) << n;
  }
  // The tab's own page can never take itself over, whatever it sends.
  browser_tab_new_window_handler(st, "a", tab, takeover_url(second));
  // Another tab's shield cannot either.
  browser_shield_new_window_handler(st, "a", "other", takeover_url(second));
  EXPECT_TRUE(shown()->held);
  EXPECT_EQ(*shown()->shield_nonce, second);
  EXPECT_FALSE(browser_tab_taken_over(b, "a", tab));
  EXPECT_TRUE(shield("a", tab));
  // Any other address from the shield opens nothing.
  logs.clear();
  EXPECT_EQ(browser_shield_new_window_handler(st, "a", tab, pages.url("/work")), sh::NewWindowAnswer::deny);
  EXPECT_TRUE(logs.has("DEBUG browser.key_refused agent=a tab=" + tab + " reason=shieldMarker"));

  // A second run of the shield script in its document adds no second veil.
  auto sv = shield("a", tab);
  ASSERT_FALSE(veil_text(*sv).empty());
  eval(*sv, browser_shield_script(second, "again"));
  EXPECT_EQ(eval(*sv, "document.querySelectorAll('[data-vuvudazid-shield]').length").to_number<int64_t>(), 1);

  // The agent's release drops the shield.
  auto released = call("a", "browser_release");
  EXPECT_FALSE(released.is_error) << text_of(released);
  EXPECT_FALSE(shield("a", tab));
  EXPECT_FALSE(shown()->shield_nonce);
}

TEST_F(ShieldTabs, QuickBoundsUpdatesMakeOneShieldAndAReleaseDuringCreationLeavesNone) {
  const std::string tab = agent_tab_in_pane("a");
  ASSERT_FALSE(tab.empty());
  // Two updates from the main thread, one after the other: one shield, at
  // the later bounds.
  browser_tab_bounds_apply(st, "a", tab, {0, 0, 500, 400}, true);
  browser_tab_bounds_apply(st, "a", tab, {5, 5, 600, 450}, true);
  ASSERT_TRUE(shield_eventually([&] { return shown()->shield_nonce && b.shield_creations.lock()->empty(); }));
  EXPECT_EQ(logs.matching("outcome=shown").size(), 1u);
  EXPECT_EQ(shield("a", tab)->bounds(), (Bounds{5, 5, 600, 450}));

  // Dismissed, then asked for again and released while it is being made.
  browser_tab_bounds_apply(st, "a", tab, {5, 5, 0, 0}, true);
  EXPECT_FALSE(shield("a", tab));
  browser_tab_bounds_apply(st, "a", tab, {5, 5, 600, 450}, true);
  ASSERT_FALSE(call("a", "browser_release").is_error);
  ASSERT_TRUE(shield_eventually([&] { return b.shield_creations.lock()->empty(); }));
  EXPECT_FALSE(shield("a", tab));
  EXPECT_FALSE(shown()->shield_nonce);
  EXPECT_FALSE(shown()->held);
}

TEST_F(ShieldTabs, ACodexAgentsShieldNamesCodexAndATurnEndOrUnloadDropsIt) {
  const std::string tab = agent_tab_in_pane("c");
  ASSERT_FALSE(tab.empty());
  browser_tab_bounds_apply(st, "c", tab, {0, 0, 640, 480}, false);
  auto sv = shield("c", tab);
  ASSERT_TRUE(sv);
  EXPECT_EQ(veil_text(*sv), "Codex is working in this tab|vuvudazid-shield");

  // The turn's end releases the hold, and the shield with it.
  browser_turn_end(st, "c");
  EXPECT_TRUE(shield_eventually([&] { return !shield("c", tab); }));
  EXPECT_FALSE(shown()->held);

  // Held again, then unloaded from the pane: no shield is left behind.
  ASSERT_FALSE(call("c", "browser_read").is_error);
  ASSERT_TRUE(shield("c", tab));
  browser_agent_unload(st, "c", "tabSwitch");
  EXPECT_FALSE(shield("c", tab));
  EXPECT_FALSE(shown());
}

}  // namespace
}  // namespace quorrin::agents::browser
