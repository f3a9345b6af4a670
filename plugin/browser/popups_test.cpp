// The pane's tabs in real Chromium against the loopback page server: the
// pane's opener reusing, adopting or replacing webviews, and the windows a
// shown tab's page asks for (offered as tabs, opened as popups in the
// opener's profile, refused), with a profile removal closing its popups.
#include "plugin/browser/popups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/profiles.h"
#include "plugin/browser/tab_open.h"
#include "plugin/browser/test_tab_world.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/page_server.h"

namespace quorrin::agents::browser {
namespace {

namespace bj = boost::json;
namespace sh = platform::shell;
using namespace std::chrono_literals;
using test_support::PageServer;

class PaneWorld : public TabWorld {
 protected:
  PaneWorld() : TabWorld("quorrin-pane") {}
  void SetUp() override {
    TabWorld::SetUp();
    // Warm tabs are kept: the machine's load reads 50 %.
    st.get<BrowserHolds>().memory_load = [] { return std::optional<int>(50); };
    pages.put_html("/one", "<title>one</title>one");
    pages.put_html("/two", "<title>two</title>two");
  }
  std::expected<void, std::string> show(std::string_view tab, const std::string& url, bool navigate = true,
                                        std::string_view profile = "default", PaneRect at = {10, 20, 800, 600},
                                        std::string_view agent = "a") {
    auto u = browser_url_validate(url);
    EXPECT_TRUE(u) << url;
    return browser_tab_open_shown(st, agent, tab, *u, profile, at, navigate, std::chrono::steady_clock::now());
  }
  std::shared_ptr<sh::Webview> view(std::string_view tab, std::string_view agent = "a") {
    return host->find(browser_webview_key(agent, tab));
  }
  std::optional<BrowserTab> shown() { return *b.shown.lock(); }
  bool shown_loaded(std::string_view tab, const std::string& url) {
    return eventually([&] {
      auto t = shown();
      return t && t->tab_id == tab && t->url == url && !t->loading && !t->title.empty();
    });
  }
  std::vector<PopupEntry> popups_of(std::string_view profile) {
    std::vector<PopupEntry> out;
    for (auto& e : browser_popup_registry_entries())
      if (e.profile_id == profile) out.push_back(e);
    return out;
  }
};

class PaneReuse : public PaneWorld {
 public:
  void show_t1(std::string path = "/one") {
    ASSERT_TRUE(show("t1", pages.url(path)));
    ASSERT_TRUE(shown_loaded("t1", pages.url(path)));
  }
  void hold_shown() {
    auto g = b.shown.lock();
    (*g)->held = true;
  }
  // t1 leaves the pane for t2: detained as warm, or (held) parked as the
  // held tab.
  void switch_to_t2() {
    ASSERT_TRUE(show("t2", pages.url("/two")));
    ASSERT_TRUE(shown_loaded("t2", pages.url("/two")));
  }
};

// One row: what is live before, the open asked for, and what must come of
// it: the same webview or a new one, the log line, the page shown after.
struct ReuseCase {
  std::string name;
  std::function<void(PaneReuse&)> before;  // leaves tab t1 live somewhere
  std::string path;                        // of the open
  bool navigate = true;
  std::string profile = "default";
  double width = 800;
  bool same_view = true;
  std::string line;       // a fragment of the outcome's log line
  std::string url_after;  // path of the page t1 shows after
};

TEST_F(PaneReuse, OpeningReusesAdoptsOrReplacesTheTabsWebview) {
  const std::vector<ReuseCase> cases = {
      {"nothing live, a width of 0.4", [](PaneReuse&) {}, "/one", true, "default", 0.4, false,
       "outcome=opened took_ms=", "/one"},
      {"shown, no navigation", [](PaneReuse& w) { w.show_t1(); }, "/two", false, "default",
       800, true, "outcome=reopened navigated=false", "/one"},
      {"shown, the fragment changes", [](PaneReuse& w) { w.show_t1(); }, "/one#part", true,
       "default", 800, true, "outcome=reopened navigated=true", "/one#part"},
      {"shown and held: never navigated",
       [](PaneReuse& r) {
         r.show_t1();
         r.hold_shown();
       },
       "/two", true, "default", 800, true, "outcome=reopened navigated=false", "/one"},
      {"shown in another profile", [](PaneReuse& w) { w.show_t1(); }, "/one", true, "work",
       800, false, "outcome=reopened took_ms=", "/one"},
      {"detained, same page",
       [](PaneReuse& r) {
         r.show_t1();
         r.switch_to_t2();
       },
       "/one", true, "default", 800, true, "browser.detain_adopt agent=a tab=t1 host=127.0.0.1 loading=false", "/one"},
      {"detained, another page",
       [](PaneReuse& r) {
         r.show_t1();
         r.switch_to_t2();
       },
       "/two", true, "default", 800, false, "outcome=reopened took_ms=", "/two"},
      {"held off the pane, another page",
       [](PaneReuse& r) {
         r.show_t1();
         r.hold_shown();
         r.switch_to_t2();
       },
       "/two", true, "default", 800, true, "outcome=reopened took_ms=", "/one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<sh::Webview> before;
    c.before(*this);
    if (HasFatalFailure()) return;
    before = host->find(browser_webview_key("a", "t1"));
    logs.clear();
    events->clear();
    const auto hits = pages.hits("/one") + pages.hits("/two");
    ASSERT_TRUE(show("t1", pages.url(c.path), c.navigate, c.profile, PaneRect{10, 20, c.width, 600}));
    EXPECT_EQ(logs.matching(c.line).size(), 1u) << c.line;
    auto now = view("t1");
    ASSERT_TRUE(now);
    EXPECT_EQ(now == before, c.same_view);
    if (before && !c.same_view) {
      EXPECT_TRUE(eventually([&] { return before->closed(); }));
    }
    auto t = shown();
    ASSERT_TRUE(t && t->tab_id == "t1");
    EXPECT_EQ(t->profile_id, c.profile);
    EXPECT_TRUE(eventually([&] { return shown() && shown()->url == pages.url(c.url_after); }))
        << (shown() ? shown()->url : "none");
    EXPECT_FALSE(events->of("browser:state").empty());
    if (c.width < 1) {
      EXPECT_FALSE(now->visible());
      EXPECT_EQ(now->bounds(), (Bounds{10, 20, 0, 600}));
    } else {
      EXPECT_TRUE(now->visible());
      EXPECT_EQ(now->bounds(), (Bounds{10, 20, static_cast<int64_t>(c.width), 600}));
    }
    // A reused webview asks nothing of the network (a fragment is no load).
    if (c.same_view) {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(pages.hits("/one") + pages.hits("/two"), hits);
    }
    // The next row starts from nothing.
    browser_agent_unload(st, "a", "agentClosed");
    ASSERT_TRUE(eventually([&] { return host->labels().empty(); }));
  }
}

TEST_F(PaneReuse, ARemovedProfileIsRefusedBeforeTheShownTabIsTouched) {
  show_t1();
  ASSERT_TRUE(browser_profile_removal_claim(b, "work"));
  EXPECT_EQ(show("t1", pages.url("/two"), true, "work"), std::unexpected(std::string("profileUnknown")));
  EXPECT_TRUE(logs.has("INFO browser.open agent=a tab=t1 host=127.0.0.1 outcome=refused reason=profileUnknown"));
  ASSERT_TRUE(shown());
  EXPECT_EQ(shown()->url, pages.url("/one"));
  EXPECT_TRUE(view("t1"));
  EXPECT_EQ(browser_pane_bounds_round(PaneRect{-0.5, 2.5, -3, 0.4}), (Bounds{-1, 3, 0, 0}));
}

// The windows a shown tab's page asks for.
struct WindowCase {
  std::string name;
  std::string js;       // run in the tab's page
  std::string outcome;  // of the "browser.popup" line
  bool window = false;  // a popup window opens
  bool offered = false;  // "browser:popup" to the page
  std::string network_path;  // must see no request unless a window opened
};

TEST_F(PaneWorld, WindowRequestsBecomeTabsPopupsOrNothing) {
  pages.put_html("/opener", "<!doctype html><title>opener</title><a id=l target=_blank href='" + pages.url("/linked") +
                                "'>l</a><script>document.cookie='who=opener'</script>");
  ASSERT_TRUE(show("t1", pages.url("/opener")));
  ASSERT_TRUE(shown_loaded("t1", pages.url("/opener")));
  auto tab = view("t1");
  auto sized = [](std::string name) { return "','" + name + "','width=330,height=220,left=4,top=5'), 1"; };
  const std::vector<WindowCase> cases = {
      {"a blank-target link", "document.getElementById('l').click(), 1", "host=127.0.0.1 outcome=tab", false, true,
       "/linked"},
      {"a size-less window", "window.open('" + pages.url("/plain") + "'), 1", "host=127.0.0.1 outcome=tab", false, true,
       "/plain"},
      {"a sized window", "window.open('" + pages.url("/echo-cookie") + sized("w1"), "host=127.0.0.1 outcome=window label=popup-",
       true, false, ""},
      {"a sized blank window", "window.open('about:blank" + sized("w2"), "host=unknown outcome=window label=popup-", true,
       false, ""},
      {"a size-less blank window", "window.open('about:blank'), 1", "host=unknown outcome=refused", false, false, ""},
      {"a sized data window", "window.open('data:text/html,<p>x" + sized("w3"), "host=unknown outcome=refused", false, false,
       ""},
      {"a mail window", "window.open('mailto:x@example.com'), 1", "host=unknown outcome=refused", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    events->clear();
    const auto before = browser_popup_registry_entries().size();
    eval(*tab, c.js);
    ASSERT_TRUE(eventually([&] { return !logs.matching("browser.popup agent=a " + c.outcome).empty(); }));
    // A refused window with a request to make is closed once that request
    // was failed: the network is asked after that line, or never.
    if (!c.network_path.empty()) {
      ASSERT_TRUE(eventually([&] { return windows_retired() == 1; }));
    }
    // The fence: a window asked for after it, refused, is decided after it.
    eval(*tab, "window.open('mailto:fence@example.com'), 1");
    ASSERT_TRUE(eventually([&] { return logs.matching("browser.popup agent=").size() >= 2; }));
    EXPECT_EQ(logs.matching("browser.popup agent=").size(), 2u);
    EXPECT_EQ(logs.matching("browser.popup agent=a host=unknown outcome=refused").size(),
              c.outcome == "host=unknown outcome=refused" ? 2u : 1u);
    EXPECT_EQ(events->of("browser:popup").size(), c.offered ? 1u : 0u);
    if (c.offered) {
      EXPECT_EQ(events->of("browser:popup")[0],
                bj::serialize(bj::object{{"agentId", "a"}, {"url", pages.url(c.network_path)}}));
    }
    if (!c.network_path.empty()) {
      EXPECT_EQ(pages.hits(c.network_path), 0) << "the request reached the network";
    }
    EXPECT_EQ(browser_popup_registry_entries().size(), before + (c.window ? 1 : 0));
    if (!c.window) {
      EXPECT_EQ(host->labels().size(), 1u + before);
    }
  }

  // The sized window: the opener's cookies, its size, its page's title.
  auto entries = popups_of("default");
  ASSERT_EQ(entries.size(), 2u);
  auto popup = host->find(entries[0].label);
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->bounds(), (Bounds{4, 5, 330, 220}));
  EXPECT_TRUE(popup->visible());
  EXPECT_TRUE(eventually([&] { return browser_popup_window(entries[0].label) && browser_popup_window(entries[0].label)->title == "cookie"; }));
  EXPECT_EQ(eval(*popup, "document.getElementById('c').textContent"), bj::value("who=opener"));
  EXPECT_EQ(std::stoull(entries[1].label.substr(6)), std::stoull(entries[0].label.substr(6)) + 1);

  // Inside a popup: no further window, no local file.
  logs.clear();
  eval(*popup, "window.open('" + pages.url("/nested") + "','n','width=100,height=100'), 1");
  // A page's navigation to a local file is refused by the page itself,
  // inside the script.
  eval(*popup, "location.href='file:///etc/passwd', 1");
  ASSERT_TRUE(eventually([&] { return windows_retired() == 1; }));
  EXPECT_EQ(pages.hits("/nested"), 0);
  EXPECT_EQ(popups_of("default").size(), 2u);
  EXPECT_EQ(eval(*popup, "location.href"), bj::value(pages.url("/echo-cookie")));

  // The page closing its popup takes it out of the registry.
  eval(*popup, "window.close(), 1");
  EXPECT_TRUE(eventually([&] { return popups_of("default").size() == 1; }));
  EXPECT_TRUE(logs.has("INFO browser.popup_closed label=" + entries[0].label));
}

// What the dock draws of a popup: it is told when it opens (with its opener
// and size) and when its page names it, it sends its frames by its label,
// the page's menu there has no developer tools, and closing its webview is
// told as well and leaves nothing of it.
TEST_F(PaneWorld, AnOpenPopupIsToldDrawnAndClosed) {
  pages.put_html("/opener", "<!doctype html><title>opener</title>opener");
  pages.put_html("/win", "<!doctype html><title>win</title><body style='background:#ff0'><input id=f>");
  ASSERT_TRUE(show("t1", pages.url("/opener")));
  ASSERT_TRUE(shown_loaded("t1", pages.url("/opener")));
  events->clear();
  eval(*view("t1"), "window.open('" + pages.url("/win") + "','w','width=300,height=200'), 1");
  auto told = [&] {
    std::vector<bj::object> out;
    for (const auto& e : events->of("browser:popup_window")) out.push_back(bj::parse(e).as_object());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !told().empty(); }));
  const auto first = told()[0];
  const std::string label(first.at("label").as_string());
  EXPECT_EQ(label.rfind("popup-", 0), 0u);
  EXPECT_EQ(first.at("agentId"), "a");
  EXPECT_EQ(first.at("tabId"), "t1");
  EXPECT_EQ(first.at("width"), 300);
  EXPECT_EQ(first.at("height"), 200);
  EXPECT_EQ(first.at("open"), true);
  ASSERT_TRUE(eventually([&] { return told().back().at("title") == "win"; }));
  ASSERT_EQ(browser_popup_windows_of("a").size(), 1u);
  EXPECT_TRUE(browser_popup_windows_of("w").empty());
  auto w = browser_popup_webview(st, label);
  ASSERT_TRUE(w);
  EXPECT_FALSE(browser_popup_webview(st, "browser-a-t1")) << "a tab is no popup";
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : events->of("browser:popup_frame"))
      if (bj::parse(f).at("label") == bj::value(label)) return true;
    return false;
  })) << "no frame of the popup";

  eval(*w, "document.getElementById('f').focus(), 1");
  auto menu = w->context_menu(20, 10);
  ASSERT_TRUE(menu) << menu.error();
  std::vector<std::string> names;
  for (const auto& it : *menu) names.push_back(it.name);
  EXPECT_EQ(names, (std::vector<std::string>{"back", "forward", "reload", "", "copy", "paste", "selectAll", ""}));
  EXPECT_TRUE(logs.has("DEBUG browser.context_menu label=" + label + " removed=1"));

  ASSERT_TRUE(w->close());
  ASSERT_TRUE(eventually([&] { return told().back().at("open") == false; }));
  EXPECT_EQ(told().back().at("label"), bj::value(label));
  EXPECT_TRUE(browser_popup_windows_of("a").empty());
  EXPECT_FALSE(browser_popup_webview(st, label));
  EXPECT_TRUE(logs.has("INFO browser.popup_closed label=" + label));
}

TEST_F(PaneWorld, AProfileBeingRemovedGetsNoPopupAndItsRemovalClosesItsOwn) {
  pages.put_html("/opener", "<!doctype html><title>opener</title>o");
  ASSERT_TRUE(show("t1", pages.url("/opener"), true, "default", {0, 0, 800, 600}, "a"));
  ASSERT_TRUE(shown_loaded("t1", pages.url("/opener")));
  auto home = view("t1", "a");
  auto open_sized = [&](sh::Webview& v, const std::string& name) {
    const auto n = browser_popup_registry_entries().size();
    eval(v, "window.open('" + pages.url("/title?len=4") + "','" + name + "','width=200,height=100'), 1");
    return eventually([&] { return browser_popup_registry_entries().size() == n + 1; });
  };
  ASSERT_TRUE(open_sized(*home, "h1"));
  // A tab of the other profile, shown in its place, and two popups of it.
  ASSERT_TRUE(show("t2", pages.url("/opener"), true, "work", {0, 0, 800, 600}, "w"));
  ASSERT_TRUE(shown_loaded("t2", pages.url("/opener")));
  auto work = view("t2", "w");
  ASSERT_TRUE(open_sized(*work, "w1"));
  ASSERT_TRUE(open_sized(*work, "w2"));
  ASSERT_TRUE(open_sized(*home, "h2"));
  const auto work_popups = popups_of("work");
  const auto home_popups = popups_of("default");
  ASSERT_EQ(work_popups.size(), 2u);
  ASSERT_EQ(home_popups.size(), 2u);
  // One of them is gone already: it is skipped.
  ASSERT_TRUE(host->find(work_popups[1].label)->close());

  ASSERT_TRUE(browser_profile_removal_claim(b, "work"));
  logs.clear();
  eval(*work, "window.open('" + pages.url("/refused") + "','w3','width=200,height=100'), 1");
  ASSERT_TRUE(eventually([&] { return logs.has("outcome=refused reason=profileDeleting"); }));
  EXPECT_TRUE(logs.has("INFO browser.popup agent=w host=127.0.0.1 outcome=refused reason=profileDeleting"));
  ASSERT_TRUE(eventually([&] { return windows_retired() == 1; }));
  EXPECT_EQ(pages.hits("/refused"), 0);
  // Its number is used up.
  ASSERT_TRUE(open_sized(*home, "h3"));
  const auto h3 = popups_of("default").back().label;
  EXPECT_EQ(std::stoull(h3.substr(6)), std::stoull(work_popups[1].label.substr(6)) + 3);

  logs.clear();
  EXPECT_EQ(browser_profile_close_views(st, "work"), 1u);
  EXPECT_EQ(logs.matching("browser.popup_close ").size(), 1u);
  EXPECT_TRUE(logs.has("INFO browser.popup_close label=" + work_popups[0].label + " reason=profileRemoved"));
  EXPECT_TRUE(popups_of("work").empty());
  EXPECT_FALSE(host->find(work_popups[0].label));
  auto left = popups_of("default");
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], home_popups[0]);
  EXPECT_EQ(left[1], home_popups[1]);
  EXPECT_TRUE(host->find(home_popups[0].label));
}

}  // namespace
}  // namespace quorrin::agents::browser
