// The browser's state and logic without a webview: URL checks, the page's
// reports on tab records, marker URLs and key acceptance, the tab strip's
// sync and snapshot through the real commands, profiles, cursors, the tool
// result form and the relayed call's reply.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/browser_state.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/capture.h"
#include "plugin/browser/markers.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/profiles.h"
#include "plugin/browser/relay_reply.h"
#include "plugin/browser/tab_open.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/browser_mcp/endpoint.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/chat/browser_token.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/browser/test_page_events.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::browser {
namespace {

namespace bj = boost::json;

// Fixture for the tests that need an app state, recorded page events and the real command
// dispatcher. The members are built in the order they are declared, and that order matters: b
// refers to a part of st, and the dispatcher's hooks hand out st and runs by address.
struct BrowserWorld : testing::Test {
  AppState st;
  CommandRuns runs;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  BrowserState& b = st.get<BrowserState>();
  // The first two hooks give the dispatcher this fixture's state and command runs. The last two
  // run the function they are given at once on the calling thread, so work passed to them is
  // finished before the test's next line looks at the result.
  Dispatcher d{Dispatcher::Hooks{[this] { return &st; }, [this] { return &runs; },
                                 [](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }}};

  // The event recorder must be in st before a test makes a report, since the assertions count what
  // it recorded. The browser commands are installed into d here so that call() can reach them by
  // name.
  void SetUp() override {
    st.events = events;
    browser_tabs_install(d);
  }
  // Adds an agent to the named project and makes the project first when the document has none with
  // that id, so projects stand in the order they were first named. It does not look for an agent
  // with the same id, and a second call with it would add a second row.
  void add_agent(std::string project, std::string agent, std::optional<std::string> profile = std::nullopt) {
    auto& doc = st.vuvudazid->document.doc;
    auto it = std::find_if(doc.projects.begin(), doc.projects.end(), [&](auto& p) { return p.id == project; });
    if (it == doc.projects.end()) {
      doc.projects.emplace_back();
      doc.projects.back().id = project;
      // Adding to the vector may have moved its elements, so the iterator from the search can no
      // longer be used and is taken again from the end.
      it = std::prev(doc.projects.end());
    }
    vuvudazid::Agent a;
    a.id = std::move(agent);
    a.browser_profile_id = std::move(profile);
    it->agents.push_back(std::move(a));
  }
  // Builds a tab record with the struct's own defaults for the rest: replace_next and loading are
  // true, committed is false, and there is no shield nonce and no last activity. Tabs made here
  // share the nonce "k0", so a marker meant for one of them is told apart by agent id and tab id,
  // not by nonce.
  static BrowserTab tab(std::string agent, std::string id, std::string url = "https://a.example/") {
    BrowserTab t;
    t.agent_id = std::move(agent);
    t.tab_id = std::move(id);
    t.url = std::move(url);
    t.key_nonce = "k0";
    return t;
  }
  // Runs a command through the dispatcher and gives back whether it succeeded and its answer as
  // JSON text. An error comes back as text too, for example false with "unknownAgent" in quotes.
  std::pair<bool, std::string> call(std::string name, bj::value body) { return browser_test_call(d, name, std::move(body)); }
};

// Two rules are checked side by side: what may be opened as a tab's address, and what a page
// already open may navigate to. The second is wider, since blob:, data: and about:srcdoc are
// documents that pages make for themselves, yet none of them opens a tab.
TEST(BrowserUrl, OpeningAndNavigationChecks) {
  struct Case {
    std::string_view url;
    bool opens;     // browser_url_validate
    bool navigates; // browser_url_scheme_allowed
  };
  for (const Case& c : std::initializer_list<Case>{
           {"about:blank", true, true},
           {"ABOUT:BLANK", false, false},
           {"about:blank#x", false, false},
           {"about:blank?x", false, false},
           {"about:srcdoc", false, true},
           {"about:config", false, false},
           {"HTTP://Example.COM/a", true, true},
           {"https://example.com:8443/p?q#f", true, true},
           {"file:///etc/passwd", false, false},
           {"javascript:alert(1)", false, false},
           {"ws://example.com/", false, false},
           {"ftp://example.com/", false, false},
           {"blob:https://example.com/1", false, true},
           {"data:text/html,hi", false, true},
           {"not a url", false, false},
           {"http://", false, false},
           {"http://exa mple.com/", false, false},
       }) {
    EXPECT_EQ(browser_url_validate(c.url).has_value(), c.opens) << c.url;
    auto u = url_parse(c.url);
    EXPECT_EQ(u && browser_url_scheme_allowed(*u), c.navigates) << c.url;
  }
  // Validation hands back the normalized URL, not the typed text: the scheme and host are in lower
  // case and the empty path has become "/".
  EXPECT_EQ(browser_url_validate("HTTP://Example.COM")->text, "http://example.com/");
}

TEST(BrowserUrl, OriginsHostsAndFragments) {
  auto own = url_parse("http://127.0.0.1:4321");
  for (auto [url, same] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"http://127.0.0.1:4321/index.html?x#y", true},
           {"http://127.0.0.1/", false},
           {"https://127.0.0.1:4321/", false},
           // The app's server listens on loopback: each spelling of it is its origin.
           {"http://localhost:4321/", true},
           {"http://localhost.:4321/", true},
           {"http://app.localhost:4321/", true},
           {"http://127.0.0.2:4321/", true},
           {"http://0.0.0.0:4321/", true},
           {"http://[::1]:4321/", true},
           {"http://[::ffff:7f00:1]:4321/", true},
           // IPv4 in the other forms a browser takes, and IPv6 spelt out.
           {"http://2130706433:4321/", true},
           {"http://0x7f.1:4321/", true},
           {"http://0X7F.0.0.1:4321/", true},
           {"http://0177.0.0.01:4321/", true},
           {"http://127.1:4321/", true},
           {"http://127.0.1:4321/", true},
           {"http://0x7f000001:4321/", true},
           {"http://017700000001:4321/", true},
           {"http://127.0.0.1.:4321/", true},
           {"http://0:4321/", true},
           {"http://[0:0:0:0:0:0:0:1]:4321/", true},
           {"http://[0:0:0:0:0:ffff:127.0.0.1]:4321/", true},
           {"http://[::FFFF:7F00:2]:4321/", true},
           {"http://2130706432:4321/", true},
           {"http://2147483647:4321/", true},
           {"http://2147483648:4321/", false},  // 128.0.0.0
           {"http://0x80.1:4321/", false},
           {"http://[::2]:4321/", false},
           {"http://1.127:4321/", false},
           {"http://localhost:4322/", false},
           {"http://127.example.com:4321/", false},
           {"http://a.example:4321/", false},
       })
    EXPECT_EQ(browser_url_same_origin(own, *url_parse(url)), same) << url;
  // Away from loopback the default port still has to compare equal to a port left out: 80 for http
  // and 443 for https.
  EXPECT_TRUE(browser_url_same_origin(url_parse("http://a.example:80/"), *url_parse("http://a.example/x")));
  EXPECT_TRUE(browser_url_same_origin(url_parse("https://a.example:443/"), *url_parse("https://a.example/")));
  // With no origin of the app's own known, nothing is the same origin, not even a loopback URL.
  EXPECT_FALSE(browser_url_same_origin(std::nullopt, *url_parse("http://127.0.0.1:4321/")));
  // What is checked is what opens: the address a numeric host stands for,
  // and no URL for a number that is no address.
  for (auto [url, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"http://2130706433:4321/a", "http://127.0.0.1:4321/a"},
           {"http://0x7f.1:4321/", "http://127.0.0.1:4321/"},
           {"https://0300.0250.1.0xff/", "https://192.168.1.255/"},
           {"http://1.2.3.4.5/", ""},
           {"http://256.1.1.1/", ""},
           {"http://1.2.3.0x1000000/", ""},
           {"http://4294967296/", ""},
           {"http://1.08/", ""},
           {"http://1.0x/", "http://1.0.0.0/"},
           {"http://a.1b/", "http://a.1b/"},
           {"http://1.example/", "http://1.example/"},
       }) {
    // A host whose last label is a number is read as an IPv4 address, in decimal, octal or hex. In
    // 0300.0250.1.0xff the parts are 192, 168, 1 and 255. A part too large for its place, a fifth
    // part, or the 8 in "08", which is no octal digit, makes the parse fail. "a.1b" ends in no
    // number, so it stays a name.
    auto u = url_parse(url);
    // An empty expected text stands for a URL that must not parse at all.
    EXPECT_EQ(u ? u->text : "", text) << url;
  }

  // The host comes back in lower case, without user name, password or port. An IPv6 host keeps its
  // brackets, and a text with no host or one that does not parse gives an empty string rather than
  // an error.
  for (auto [url, host] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"https://user:pw@Docs.Example.com:8443/a/b?q=1#f", "docs.example.com"},
           {"about:blank", ""},
           {"no url at all", ""},
           {"http://[::1]:8080/", "[::1]"},
       })
    EXPECT_EQ(browser_url_host(url), host) << url;
  // The label form takes a URL already parsed and has a word for those without a host: "blank" for
  // about:blank and "unknown" for mailto.
  EXPECT_EQ(browser_url_host_label(*url_parse("about:blank")), "blank");
  EXPECT_EQ(browser_url_host_label(*url_parse("http://[::1]:9/")), "[::1]");
  EXPECT_EQ(browser_url_host_label(*url_parse("mailto:x@y")), "unknown");

  // Two equal URLs are not a fragment change, because nothing changed, while adding a bare "#" is
  // one. A differing path rules it out even when the new URL carries a fragment.
  for (auto [a, c, only] : std::initializer_list<std::tuple<std::string_view, std::string_view, bool>>{
           {"https://a/x#1", "https://a/x#2", true},
           {"https://a/x", "https://a/x", false},
           {"https://a/x", "https://a/y#1", false},
           {"https://a/x", "https://a/x#", true},
       })
    EXPECT_EQ(browser_url_fragment_only_change(a, c), only) << a << " " << c;
}

TEST(BrowserNames, LabelsCollideTabKeysAndWebviewKeysDoNot) {
  // Both pairs give the label "browser-a-b-c", which is why a label must not be used to find a
  // record.
  EXPECT_EQ(browser_webview_label("a-b", "c"), browser_webview_label("a", "b-c"));
  EXPECT_NE(browser_tab_key("a-b", "c"), browser_tab_key("a", "b-c"));
  // The length 3 has to be passed: without it the string would end at the NUL and hold only "a".
  EXPECT_EQ(browser_tab_key("a", "b"), std::string("a\0b", 3));
  EXPECT_NE(browser_webview_key("a-b", "c"), browser_webview_key("a", "b-c"));
  // The percent sign has to be escaped as well as the hyphen. If only hyphens were, agent "a-b"
  // would turn into "a%2Db" and meet an agent whose id is literally that text.
  EXPECT_NE(browser_webview_key("a%2Db", "c"), browser_webview_key("a-b", "c"));
  // Ids without a hyphen or percent sign pass through unescaped, and the hyphens that join the
  // parts stay as they are.
  EXPECT_EQ(browser_webview_key("a", "t1"), "browser-a-t1");
}

// One report after another on the tab the pane shows: what the record
// becomes and how many "browser:state" events go out.
TEST_F(BrowserWorld, PageReportsOnTheShownTabEmitOncePerChange) {
  using platform::shell::PageLoadEvent;
  *b.shown.lock() = tab("a", "t", "https://a.example/");
  // Returns a copy of the record, and the lock is let go when the call ends. The reports below go
  // to the same holder, so the test must not keep its guard across them.
  auto shown = [&] { return **b.shown.lock(); };
  // The record starts with replace_next set, so this start takes the place of the tab's first URL
  // instead of adding it to the history, and uses the flag up. An event goes out although the URL
  // is the one the record already had, since none had been sent before.
  browser_on_page_load(st, "a", "t", PageLoadEvent::started, "https://a.example/");  // replaces once
  EXPECT_TRUE(shown().back.empty());
  EXPECT_FALSE(shown().replace_next);
  EXPECT_EQ(events->of("browser:state").size(), 1u);
  browser_on_page_load(st, "a", "t", PageLoadEvent::started, "https://a.example/");  // same text: no change
  EXPECT_EQ(events->of("browser:state").size(), 1u);
  browser_on_page_load(st, "a", "t", PageLoadEvent::finished, "https://a.example/");
  EXPECT_FALSE(shown().loading);
  // The flag is now spent, so a start on a different URL pushes the page being left onto back.
  browser_on_page_load(st, "a", "t", PageLoadEvent::started, "https://b.example/");
  EXPECT_EQ(shown().back, std::vector<std::string>{"https://a.example/"});
  // The new document's start commits it; it is still loading, and its
  // paint marker leaves it committed.
  EXPECT_TRUE(shown().loading);
  EXPECT_TRUE(shown().committed);
  browser_tab_new_window_handler(st, "a", "t", "https://" + std::string(kBrowserMarkerHost) + "/__browser_paint?nonce=k0");
  EXPECT_TRUE(shown().committed && shown().loading);
  // A fragment-only navigation is taken at the request and adds no history.
  EXPECT_TRUE(browser_on_navigation(st, "a", "t", "https://b.example/#part", true));
  EXPECT_EQ(shown().url, "https://b.example/#part");
  EXPECT_EQ(shown().back.size(), 1u);
  // A failed load holds its finish back: the record stays as it is, also
  // while its error page's start says it loads.
  browser_tab_mark_load_failed(st, "a", "t", "navigationFailed");
  // Counted after the failure was marked, so an event sent for the mark itself does not disturb
  // the comparison below.
  size_t before = events->of("browser:state").size();
  // The URL differs from the record's on purpose: if this finish were taken, both the record's URL
  // and the event count would show it.
  browser_on_page_load(st, "a", "t", PageLoadEvent::finished, "https://b.example/other");
  EXPECT_EQ(shown().url, "https://b.example/#part");
  EXPECT_EQ(events->of("browser:state").size(), before);
  {
    // The update below works on a record its caller has already locked, so the guard is taken
    // here. The braces release it before the title reports further down, which go to the same tab.
    auto g = b.shown.lock();
    (*g)->loading = true;
    // The slot receives the URL to remember for the tab. Although the update returns false and
    // leaves the tab loading, it fills the slot with the record's own URL, so the error page's
    // address is not what a reopened tab would get.
    std::optional<std::string> slot;
    EXPECT_FALSE(browser_tab_page_load_update(PageLoadPhase::finished, "chrome-error://chromewebdata/", slot, **g));
    EXPECT_TRUE((*g)->loading);
    EXPECT_EQ(slot, "https://b.example/#part");
    (*g)->loading = false;
  }
  // Titles: clipped to 200 characters, counted in characters.
  std::string long_title(201, 'x');
  browser_on_title_changed(st, "a", "t", long_title);
  EXPECT_EQ(shown().title, std::string(200, 'x'));
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so 201 of them are 402 bytes. Clipping to
  // 200 characters leaves 400 bytes, where a limit in bytes would have left half as much.
  for (int i = 0; i < 201; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(browser_title_clip(wide).size(), 400u);
  browser_on_title_changed(st, "a", "t", "");
  EXPECT_EQ(shown().title, "");
  // An empty title also removes the remembered one, so the memory holds no title for a page that
  // has cleared its own.
  EXPECT_FALSE(b.titles_by_label.lock()->contains(browser_tab_key("a", "t")));
  // Every state event names the tab, keys in their order; this tab's load
  // failed above, which its state says until its next navigation.
  auto last = bj::parse(events->of("browser:state").back()).as_object();
  // The parsed object keeps the order of the text, so walking it checks the order in which the
  // keys were written. This tab has no favicon, and that key is left out of the event.
  std::vector<std::string> keys;
  for (const auto& kv : last) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "tabId", "url", "title", "loading", "canGoBack", "canGoForward", "error"}));
  // The event carries the fixed code "loadFailed", not the reason "navigationFailed" that was
  // given when the failure was marked.
  EXPECT_EQ(last.at("error"), "loadFailed");
  // The remembered URL is looked up by tab key. It is still the fragment URL, so neither the
  // held-back finish nor the error page replaced it.
  EXPECT_EQ(*browser_tab_last_url(b, browser_tab_key("a", "t")), "https://b.example/#part");
}

TEST_F(BrowserWorld, ReportsOfTabsNotShownChangeTheRecordButEmitNothing) {
  using platform::shell::PageLoadEvent;
  // The order of the pushes matters for the index checks below: agent "a" tab "d" is at 0, and
  // agent "a-b" tab "d" at 1.
  b.detained.lock()->push_back(DetainedTab{tab("a", "d"), true});
  *b.offscreen.lock() = tab("a", "o");
  // The tab of agent "a-b" shares a label with agent "a"'s tab "b-d": the
  // report of one never lands on the other.
  b.detained.lock()->push_back(DetainedTab{tab("a-b", "d"), true});
  browser_on_page_load(st, "a", "d", PageLoadEvent::started, "https://x.example/");
  browser_on_page_load(st, "a", "o", PageLoadEvent::started, "https://y.example/");
  // No record has agent "a" and tab "b-d", so this report must change nothing. A lookup by label
  // would have found the tab at index 1, whose label is the same text.
  browser_on_page_load(st, "a", "b-d", PageLoadEvent::started, "https://z.example/");
  EXPECT_EQ(b.detained.lock()->at(0).tab.url, "https://x.example/");
  EXPECT_EQ(b.detained.lock()->at(1).tab.url, "https://a.example/");
  EXPECT_EQ((*b.offscreen.lock())->url, "https://y.example/");
  EXPECT_TRUE(events->of("browser:state").empty());
  // The load-failure signals touch only the shown and offscreen tabs.
  browser_tab_mark_load_failed(st, "a", "d", "errorPage");
  browser_tab_mark_load_failed(st, "a", "o", "errorPage");
  EXPECT_FALSE(b.detained.lock()->at(0).tab.load_failed);
  EXPECT_TRUE((*b.offscreen.lock())->load_failed);
  // The start of a new navigation clears the failure mark, so an earlier error does not hold back
  // the next page's finish.
  browser_on_navigation_starting(st, "a", "o", false);
  EXPECT_FALSE((*b.offscreen.lock())->load_failed);
}

TEST_F(BrowserWorld, NavigationVeto) {
  auto shell = std::make_shared<BrowserShell>();
  // The veto learns the app's own origin through this function, so the shell has to be in place
  // before the first navigation is asked about. The port is part of the origin: 4321 is refused
  // below while 4322 on the same host is allowed.
  shell->ui_origin = [] { return std::string("http://127.0.0.1:4321"); };
  b.shell = shell;
  test_support::LogCapture logs;
  for (auto [url, allowed] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"https://example.com/", true},
           {"http://127.0.0.1:4321/index.html", false},
           {"http://127.0.0.1:4322/", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"about:blank", true},
           {"data:text/html,x", true},
       })
    EXPECT_EQ(browser_on_navigation(st, "a", "t", url, true), allowed) << url;
  // A refusal is logged with the host and a reason or scheme, not with the full URL. A URL without
  // a host is logged as "unknown".
  EXPECT_TRUE(logs.has("INFO browser.nav_denied host=127.0.0.1 reason=ownOrigin"));
  EXPECT_TRUE(logs.has("INFO browser.nav_denied host=unknown scheme=javascript"));
  size_t lines = logs.lines().size();
  EXPECT_FALSE(browser_on_navigation(st, "a", "t", "file:///x", false));
  EXPECT_EQ(logs.lines().size(), lines);  // the agents' tabs deny quietly
}

TEST(BrowserPageEvents, NavigationCompletedClassification) {
  using platform::shell::NavigationCompleted;
  using platform::shell::WebErrorStatus;
  // Builds a completion event from its three parts and classifies it. The HTTP status is optional
  // because a navigation may end without a response.
  auto nav = [](bool ok, int status, std::optional<int32_t> http) {
    NavigationCompleted e;
    e.is_success = ok;
    e.web_error_status = static_cast<WebErrorStatus>(status);
    e.http_status_code = http;
    return browser_navigation_classify(e);
  };
  EXPECT_EQ(nav(true, 0, 200), NavigationOutcome::answered);
  EXPECT_EQ(nav(false, 14, std::nullopt), NavigationOutcome::ignored);
  EXPECT_EQ(nav(false, 17, std::nullopt), NavigationOutcome::answered);
  // A response with an error status is still an answer from the server, so a 404 is not a failed
  // load. In the last case below an HTTP status of 0 counts as no response, and the navigation has
  // failed.
  EXPECT_EQ(nav(false, 0, 404), NavigationOutcome::answered);
  EXPECT_EQ(nav(false, 12, std::nullopt), NavigationOutcome::failed);
  EXPECT_EQ(nav(false, 0, std::nullopt), NavigationOutcome::answered);
  EXPECT_EQ(nav(false, 13, 0), NavigationOutcome::failed);
}

TEST(BrowserMarkers, Parsing) {
  const std::string h = "https://" + std::string(kBrowserMarkerHost);
  // Parsing has three kinds of outcome. A URL on another host is no marker and can be treated as
  // an ordinary one; a URL on the marker host with a wrong path or query is malformed; otherwise
  // the result is the marker itself.
  auto parse = [](const std::string& url) { return browser_marker_parse(*url_parse(url)); };
  auto malformed = [&](const std::string& url) { return std::holds_alternative<MarkerMalformed>(parse(url)); };
  auto none = [&](const std::string& url) { return std::holds_alternative<MarkerNone>(parse(url)); };
  const std::string key = "/__browser_key?key=p&code=KeyP&ctrl=1&meta=0&shift=0&alt=0&editable=1&nonce=n";
  // The flags after the nonce are ctrl, meta, shift, alt, editable and released. The query does
  // not mention a release, and that reads as false.
  EXPECT_EQ(std::get<KeyMarker>(parse(h + key)), (KeyMarker{"p", "KeyP", "n", true, false, false, false, true, false}));
  EXPECT_EQ(std::get<KeyMarker>(parse("https://VUVUDAZID-MARKER.INVALID" + key)).code, "KeyP");
  // The host must match as a whole. A longer name that merely ends or begins with it is an
  // ordinary site, hence no marker rather than a malformed one.
  EXPECT_TRUE(none("https://x" + std::string(kBrowserMarkerHost) + key));
  EXPECT_TRUE(none("https://" + std::string(kBrowserMarkerHost) + ".example" + key));
  EXPECT_TRUE(none("https://example.com/__browser_key"));
  // The path is compared exactly: a capital letter or, in the next line, a trailing slash makes
  // the marker malformed.
  EXPECT_TRUE(malformed(h + "/__Browser_key?nonce=n"));
  EXPECT_TRUE(malformed(h + "/__browser_paint/?nonce=n"));
  EXPECT_TRUE(malformed(h + "/__browser_key?key=p&code=KeyP&ctrl=yes&meta=0&shift=0&alt=0&editable=1&nonce=n"));
  EXPECT_TRUE(malformed(h + "/__browser_key?key=p&code=KeyP&ctrl=1&meta=0&shift=0&alt=0&nonce=n"));
  // An unknown extra parameter is tolerated on a key marker, while the same kind of extra makes a
  // trace marker malformed below.
  EXPECT_FALSE(malformed(h + key + "&extra=1"));
  // The key text may have 64 characters at most; 65 are refused here and 64 pass in the next
  // check.
  EXPECT_TRUE(malformed(h + "/__browser_key?key=" + std::string(65, 'k') + "&code=KeyP&ctrl=1&meta=0&shift=0&alt=0&editable=1&nonce=n"));
  EXPECT_FALSE(malformed(h + "/__browser_key?key=" + std::string(64, 'k') + "&code=KeyP&ctrl=1&meta=0&shift=0&alt=0&editable=1&nonce=n"));
  // When a parameter is repeated the last one counts, so the nonce to be checked is "b".
  EXPECT_EQ(std::get<NonceMarker>(parse(h + "/__browser_paint?nonce=a&nonce=b")).nonce, "b");
  EXPECT_TRUE(malformed(h + "/__browser_gesture?nonce="));
  EXPECT_TRUE(malformed(h + "/__browser_trace?k=err&v=x&nonce=n&other=1"));
  EXPECT_TRUE(malformed(h + "/__browser_trace?k=warn&nonce=n"));
  EXPECT_EQ(std::get<TraceMarker>(parse(h + "/__browser_trace?k=net&nonce=n")).detail, "");
  // The value is decoded first and cleaned afterwards: %0A becomes a line break and then a space,
  // the decoded question mark is removed, and the plus sign is a space, which leaves "a b c".
  EXPECT_EQ(std::get<TraceMarker>(parse(h + "/__browser_trace?k=err&v=a%0Ab%3F+c&nonce=n")).detail, "a b c");

  // A whole URL is replaced, query included, so a value such as the one in "?token=s" does not end
  // up in a trace line. The replacement stops at a space or, as in the next check, at a closing
  // quote.
  EXPECT_EQ(browser_trace_scrub("GET https://x.example/a?token=s 500"), "GET <url> 500");
  EXPECT_EQ(browser_trace_scrub("at \"http://a/b\" x"), "at \"<url>\" x");
  EXPECT_EQ(browser_trace_scrub(std::string(300, 'z')), std::string(200, 'z'));
  // The two bytes are the control character U+0085, which becomes a space. The literal is split
  // because "b" is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(browser_trace_scrub("a\xc2\x85" "b"), "a b");
}

TEST(BrowserMarkers, ChordTable) {
  // Each row gives a key code, the modifiers held and whether the chord may leave the page.
  // Modifiers have to fit exactly: Escape passes only bare, and KeyT passes with meta and shift
  // but not with meta alone. KeyP with ctrl in place of meta is refused.
  struct Case {
    std::string_view code;
    bool ctrl, meta, shift, alt, ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Escape", false, false, false, false, true},
           {"Escape", false, false, true, false, false},
           {"Tab", true, false, true, false, true},
           {"Tab", true, false, false, true, false},
           {"KeyP", false, true, false, false, true},
           {"KeyP", false, true, true, false, true},
           {"KeyP", true, false, false, false, false},
           {"KeyJ", false, true, true, false, false},
           {"Digit0", false, true, false, false, true},
           {"KeyT", false, true, true, false, true},
           {"KeyT", false, true, false, false, false},
           {"KeyA", false, true, false, false, false},
       })
    EXPECT_EQ(browser_key_chord_allowed(c.code, c.ctrl, c.meta, c.shift, c.alt), c.ok) << c.code;
  KeyMarker release{"Control", "ControlLeft", "n", false, false, false, false, false, true};
  // Releases have a check of their own, which goes by the key code. The ctrl flag is false in this
  // marker, as it is when the Control key has just come up, so the chord table could not judge it.
  EXPECT_TRUE(browser_key_release_allowed(release));
  release.code = "ControlRight";
  EXPECT_FALSE(browser_key_release_allowed(release));
}

// Keys are taken only from the shown tab with its nonce; paint marks the
// shown or offscreen tab committed; gesture stamps any live tab.
TEST_F(BrowserWorld, MarkerHandling) {
  test_support::LogCapture logs;
  const std::string h = "https://" + std::string(kBrowserMarkerHost);
  // Builds a key marker whose nonce and modifiers vary, so that each refusal below differs from
  // the accepted key in a single respect.
  auto key_url = [&](std::string nonce, std::string mods) {
    return h + "/__browser_key?key=p&code=KeyP&" + mods + "&editable=1&nonce=" + nonce;
  };
  *b.shown.lock() = tab("a", "s");
  *b.offscreen.lock() = tab("a", "o");
  using platform::shell::NewWindowAnswer;
  EXPECT_EQ(browser_tab_new_window_handler(st, "a", "s", key_url("k0", "ctrl=0&meta=1&shift=0&alt=0")), NewWindowAnswer::deny);
  ASSERT_EQ(events->of("browser:key").size(), 1u);
  // The event names the agent but carries neither the tab id nor the nonce, and its text is
  // compared whole, so both the names and the order of the keys are fixed here.
  EXPECT_EQ(events->of("browser:key")[0],
            R"({"agentId":"a","key":"p","code":"KeyP","ctrlKey":false,"metaKey":true,"shiftKey":false,"altKey":false,"inEditable":true,"released":false})");
  EXPECT_TRUE(logs.has("DEBUG browser.key_forwarded key=cmd+KeyP"));
  // The nonce is right for this tab, but the tab is offscreen and not in the pane, so its key is
  // refused.
  browser_tab_new_window_handler(st, "a", "o", key_url("k0", "ctrl=0&meta=1&shift=0&alt=0"));
  EXPECT_TRUE(logs.has("reason=notLiveWebview"));
  browser_tab_new_window_handler(st, "a", "s", key_url("bad", "ctrl=0&meta=1&shift=0&alt=0"));
  EXPECT_TRUE(logs.has("reason=badKeyNonce"));
  // With the live tab and its right nonce, alt added to the chord is what gets this one refused.
  browser_tab_new_window_handler(st, "a", "s", key_url("k0", "ctrl=0&meta=1&shift=0&alt=1"));
  EXPECT_TRUE(logs.has("reason=keyNotAllowed"));
  browser_tab_new_window_handler(st, "a", "s", h + "/__browser_key?nonce=k0");
  EXPECT_TRUE(logs.has("reason=malformedMarker"));
  // Still the one event from the accepted key: none of the four refusals let a key through.
  EXPECT_EQ(events->of("browser:key").size(), 1u);

  browser_tab_new_window_handler(st, "a", "o", h + "/__browser_paint?nonce=k0");
  EXPECT_TRUE((*b.offscreen.lock())->committed);
  browser_tab_new_window_handler(st, "a", "gone", h + "/__browser_paint?nonce=k0");
  EXPECT_TRUE(logs.has("DEBUG browser.paint_refused reason=notLiveWebview"));
  browser_tab_new_window_handler(st, "a", "o", h + "/__browser_gesture?nonce=k0");
  // The helper leaves last_activity unset, so a value here can only have come from the gesture
  // marker.
  EXPECT_TRUE((*b.offscreen.lock())->last_activity);
  browser_tab_new_window_handler(st, "a", "s", h + "/__browser_passkey?nonce=k0");
  EXPECT_EQ(events->of("browser:passkey"), std::vector<std::string>{R"({"agentId":"a"})"});
  browser_tab_new_window_handler(st, "a", "o", h + "/__browser_passkey?nonce=k0");  // not shown: dropped
  EXPECT_EQ(events->of("browser:passkey").size(), 1u);

  // Other windows: http(s) is offered to the page, anything else is dropped.
  browser_tab_new_window_handler(st, "a", "s", "https://elsewhere.example/x");
  EXPECT_EQ(events->of("browser:popup"), std::vector<std::string>{R"({"agentId":"a","url":"https://elsewhere.example/x"})"});
  // Neither the number of log lines nor the number of popup events may grow for a mailto link: it
  // is dropped without a trace.
  size_t lines = logs.lines().size();
  browser_tab_new_window_handler(st, "a", "s", "mailto:x@example.com");
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(events->of("browser:popup").size(), 1u);

  // The shield's keys carry the shield's nonce, never the tab's.
  KeyMarker k{"p", "KeyP", "k0", false, true, false, false, false, false};
  // The marker carries the tab's own nonce while the tab has no shield nonce yet, so it is
  // refused. Once the record holds "sh" and the marker carries the same text, the key goes
  // through.
  browser_shield_key_marker_handle(st, "a", "s", k);
  EXPECT_EQ(events->of("browser:key").size(), 1u);
  (*b.shown.lock())->shield_nonce = "sh";
  k.nonce = "sh";
  browser_shield_key_marker_handle(st, "a", "s", k);
  EXPECT_EQ(events->of("browser:key").size(), 2u);
}

TEST_F(BrowserWorld, TabSyncAndSnapshot) {
  add_agent("p1", "a1");
  // Completes the arguments of a sync for agent a1 in project p1; only the list of tabs differs
  // from call to call.
  auto body = [](std::string tabs) { return bj::parse(R"({"agentId":"a1","projectId":"p1","tabs":)" + tabs + "}"); };
  struct Step {
    std::string call, args, answer;
    bool ok = true;
  };
  // The steps run in order on one state, so the second snapshot shows what the sync just before it
  // stored. The two refused calls name an agent that is in no project.
  for (const Step& s : std::initializer_list<Step>{
           {"browser_tabs_snapshot", R"({"agentId":"a1"})", R"({"tabs":[],"held":[]})"},
           {"browser_tabs_sync", "", "null"},
           {"browser_tabs_snapshot", R"({"agentId":"a1"})",
            R"({"tabs":[{"id":"t1","url":"https://docs.example.com/x","title":"Docs","active":true},{"id":"t1","url":"about:blank","title":"","active":false}],"held":[]})"},
           {"browser_tabs_snapshot", R"({"agentId":"nobody"})", R"("unknownAgent")", false},
           {"browser_tabs_sync", R"({"agentId":"nobody","projectId":"p1","tabs":[]})", R"("unknownAgent")", false},
       }) {
    // Empty arguments in a step stand for this list, whose two tabs share the id "t1". Duplicates
    // are neither refused nor merged: the snapshot gives both back in their order.
    bj::value args = s.args.empty() ? body(R"([{"id":"t1","url":"https://docs.example.com/x","title":"Docs","active":true},{"id":"t1","url":"about:blank","title":"","active":false}])")
                                    : bj::parse(s.args);
    EXPECT_EQ(call(s.call, args), (std::pair{s.ok, s.answer})) << s.call << " " << s.args;
  }
  // The host is not sent by the page; it is worked out from the synced URL and is empty for
  // about:blank.
  EXPECT_EQ(browser_tabs_of_agent(b, "a1")[0].host, "docs.example.com");
  EXPECT_EQ(browser_tabs_of_agent(b, "a1")[1].host, "");
  // A wrong type or a missing key stores nothing.
  EXPECT_FALSE(call("browser_tabs_sync", body(R"([{"id":"t1","url":1,"title":"","active":true}])")).first);
  EXPECT_FALSE(call("browser_tabs_sync", body(R"([{"id":"t1","url":"","title":""}])")).first);
  // Both refused lists leave the earlier one in place, so a sync is checked as a whole before it
  // replaces anything.
  EXPECT_EQ(browser_tabs_of_agent(b, "a1").size(), 2u);

  // Live state folds in: the shown tab's title and the page's last URL,
  // the held ids sorted; a tab out of the pane and its held slot keeps its
  // synced title, an empty one too (not a title its page had earlier).
  ASSERT_TRUE(call("browser_tabs_sync", body(R"([{"id":"z","url":"https://u/","title":"ui z","active":true},{"id":"m","url":"https://u/m","title":"ui m","active":false},{"id":"d","url":"https://u/d","title":"ui d","active":false},{"id":"e","url":"https://u/e","title":"","active":false}])")).first);
  // Gives the memory a title for "e" whose synced title is empty, so that the snapshot would show
  // "page e" if it fell back to remembered titles.
  browser_key_title_record(b, browser_tab_key("a1", "e"), "https://u/e", "page e");
  BrowserTab z = tab("a1", "z");
  z.title = "live z";
  z.held = true;
  *b.shown.lock() = z;
  BrowserTab m = tab("a1", "m");
  m.held = true;
  *b.offscreen.lock() = m;
  BrowserTab dt = tab("a1", "d");
  dt.title = "live d";
  b.detained.lock()->push_back(DetainedTab{dt, true});
  browser_key_url_record(b, browser_tab_key("a1", "m"), "https://u/m/moved");
  // Tab z is shown and takes its live title. Tab m is held offscreen, so its live title, which is
  // empty, replaces "ui m", and its remembered URL replaces the synced one. Tab d is detained and
  // keeps "ui d" despite its live title. The held ids come out sorted, m before z, although z is
  // in the pane.
  EXPECT_EQ(call("browser_tabs_snapshot", bj::parse(R"({"agentId":"a1"})")).second,
            R"({"tabs":[{"id":"z","url":"https://u/","title":"live z","active":true},{"id":"m","url":"https://u/m/moved","title":"","active":false},{"id":"d","url":"https://u/d","title":"ui d","active":false},{"id":"e","url":"https://u/e","title":"","active":false}],"held":["m","z"]})");
  // A sync replaces the agent's list and does not merge into it, so an empty list clears it.
  ASSERT_TRUE(call("browser_tabs_sync", body("[]")).first);
  EXPECT_TRUE(browser_tabs_of_agent(b, "a1").empty());
  // The agent's project stays known after its tabs are gone, and the refused sync for "nobody"
  // left no entry.
  EXPECT_EQ(*b.project_by_agent.lock(), (std::map<std::string, std::string>{{"a1", "p1"}}));
}

TEST(BrowserTabs, HistoryStep) {
  std::vector<std::string> back{"u1"}, fwd;
  std::string url = "u2";
  // The step back takes "u1" off back and puts "u2" on forward, so the url is "u1" and back is
  // empty.
  EXPECT_TRUE(browser_tab_history_step(back, fwd, url, -1));
  EXPECT_EQ(url, "u1");
  // With nothing left behind it a step back is refused and the url stays. A delta of 0 is refused
  // as well.
  EXPECT_FALSE(browser_tab_history_step(back, fwd, url, -5));
  EXPECT_FALSE(browser_tab_history_step(back, fwd, url, 0));
  // One entry lies ahead, and a delta of 7 is not refused for being too large: it arrives at "u2"
  // and puts "u1" back behind it.
  EXPECT_TRUE(browser_tab_history_step(back, fwd, url, 7));
  EXPECT_EQ(url, "u2");
  EXPECT_EQ(back, std::vector<std::string>{"u1"});
  EXPECT_TRUE(fwd.empty());
}

// A back step, then the page it leaves finishes loading late (a busy
// machine), then the page arrives: the way forward stays, and a step
// forward works. The same for a step forward, and a step the page never
// takes (it went elsewhere) falls back to a new page.
TEST(BrowserTabs, AStepsArrivalKeepsTheWayBackAndForward) {
  using P = PageLoadPhase;
  // A new record has replace_next set, so about:blank replaces the empty first URL. Then "u3" and
  // "u4" each push the page before them, which gives the back list checked below.
  BrowserTab t;
  for (auto [phase, url] : std::initializer_list<std::pair<P, std::string_view>>{
           {P::started, "about:blank"}, {P::finished, "about:blank"}, {P::started, "u3"}, {P::finished, "u3"}, {P::started, "u4"}})
    browser_tab_apply_page_load(t, phase, url);
  ASSERT_EQ(t.back, (std::vector<std::string>{"about:blank", "u3"}));
  // The step changes the record at once, before the page has moved: the url is already "u3", and
  // "u4" waits in forward.
  ASSERT_TRUE(browser_tab_step(t, -1));
  EXPECT_EQ(t.url, "u3");
  // Taken as a new page, this late finish would push "u3" onto back and empty forward, so the step
  // would be undone and the way forward lost.
  EXPECT_FALSE(browser_tab_apply_page_load(t, P::finished, "u4"));  // the page left behind
  EXPECT_TRUE(browser_tab_apply_page_load(t, P::started, "u3"));
  EXPECT_TRUE(browser_tab_apply_page_load(t, P::finished, "u3"));
  EXPECT_EQ(t.url, "u3");
  EXPECT_EQ(t.back, std::vector<std::string>{"about:blank"});
  EXPECT_EQ(t.forward, std::vector<std::string>{"u4"});
  EXPECT_FALSE(t.loading);

  ASSERT_TRUE(browser_tab_step(t, 1));
  EXPECT_FALSE(browser_tab_apply_page_load(t, P::finished, "u3"));
  browser_tab_apply_page_load(t, P::started, "u4");
  // After the step forward, back again holds the two pages from before the step back, which shows
  // that a step and its arrival together move the history only once.
  EXPECT_EQ(t.back, (std::vector<std::string>{"about:blank", "u3"}));
  EXPECT_TRUE(t.forward.empty());
  EXPECT_EQ(t.url, "u4");

  // The page went somewhere else than the step: a new page, as before.
  ASSERT_TRUE(browser_tab_step(t, -1));
  // The step had made "u3" the tab's url, so going to "u9" instead pushes "u3" onto back and
  // empties forward, as an ordinary navigation does.
  browser_tab_apply_page_load(t, P::started, "u9");
  EXPECT_EQ(t.url, "u9");
  EXPECT_EQ(t.back, (std::vector<std::string>{"about:blank", "u3"}));
  EXPECT_TRUE(t.forward.empty());
  // The awaited step has to be forgotten here. If it were kept, the finish of "u9" in the next
  // line would be taken for the page left behind and ignored.
  EXPECT_FALSE(t.stepping_to);
  EXPECT_TRUE(browser_tab_apply_page_load(t, P::finished, "u9"));
}

TEST_F(BrowserWorld, Profiles) {
  std::vector<vuvudazid::BrowserProfile> profiles{{"work", "Work", {}}};
  struct Case {
    std::optional<std::string> agent, project;
    std::string_view want;
  };
  // An agent that names a profile which no longer exists gets "default" and not the project's
  // profile; the project is asked only when the agent names none. A project naming a missing
  // profile ends at "default" too.
  for (const Case& c : std::initializer_list<Case>{
           {"gone", "work", "default"},
           {std::nullopt, "work", "work"},
           {"default", "work", "default"},
           {std::nullopt, "gone", "default"},
           {"work", std::nullopt, "work"},
           {std::nullopt, std::nullopt, "default"},
       })
    EXPECT_EQ(browser_profile_resolve(c.agent, c.project, profiles), c.want);
  add_agent("p1", "a1", "gone");
  add_agent("p2", "a2");
  // Index 1 is p2, because p1 was the first project to be added.
  st.vuvudazid->document.doc.projects[1].default_browser_profile_id = "work";
  st.vuvudazid->document.doc.browser_profiles = profiles;
  EXPECT_EQ(browser_agent_profile(st, "a1"), "default");
  EXPECT_EQ(browser_agent_profile(st, "a2"), "work");
  EXPECT_EQ(browser_agent_profile(st, "nobody"), "default");
  // Here the project is given, so an agent it does not list still gets the project's profile. The
  // line before has no project to go by and ends at "default".
  EXPECT_EQ(browser_profile_select(st, "p2", "unknown"), "work");
  EXPECT_TRUE(browser_agent_require_known(st, "p1", "a1"));
  // Agent a1 exists, but in p1. An agent counts as known only together with the project that lists
  // it.
  EXPECT_EQ(browser_agent_require_known(st, "p2", "a1").error(), "unknownAgent");

  const std::filesystem::path base = "/base";
  // Only the last component of the id is used, with the backslash counting as a separator too, so
  // "../name" stays below the profiles folder. Where no usable component is left, as for ".." or
  // an empty id, the folder is that of "default".
  for (auto [id, leaf] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"work", "work"}, {"../name", "name"}, {"a\\b", "b"}, {"..", "default"}, {"", "default"}, {"x/", "x"}})
    EXPECT_EQ(browser_profile_store_dir(base, id), base / "browser" / "profiles" / leaf) << id;

  // The length limit counts characters: the forty accented letters take 80 bytes and pass, while
  // 41 digits are too long. The entry with a leading NUL needs its length given, or the view would
  // be empty. In the last entry the whole terminal sequence goes, text included, and only blanks
  // remain, so the name counts as empty.
  for (auto [name, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"  Home \t", "Home"}, {"   ", "profileNameEmpty"}, {std::string_view("DEFAULT"), "profileNameTaken"},
           {"work", "profileNameTaken"}, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
           {std::string_view("12345678901234567890123456789012345678901"), "profileNameTooLong"},
           // What the page would render or a terminal act on is dropped.
           {std::string_view("\0x", 2), "x"}, {"line\nfeed", "line feed"}, {"\xe2\x80\xae" "evil", "evil"},
           {"\x1b]0;t\x07 \xe2\x81\xa6\r", "profileNameEmpty"}}) {
    auto r = browser_profile_name_check(name, {"Work"});
    EXPECT_EQ(r ? *r : r.error(), want) << name;
  }
  auto& doc = st.vuvudazid->document.doc;
  EXPECT_EQ(browser_profile_create(doc, "id2", " Home ")->name, "Home");
  EXPECT_EQ(doc.browser_profiles.back().id, "id2");
  // The name is taken because it differs from the stored "Home" only in case. The refusal adds no
  // row, as the count in the next line shows.
  EXPECT_EQ(browser_profile_create(doc, "id3", "home").error(), "profileNameTaken");
  EXPECT_EQ(doc.browser_profiles.size(), 2u);
  // The star opens the expected, and what is tested is the optional inside: the default profile
  // has no store folder of its own, and that is not an error.
  EXPECT_FALSE(*browser_profile_data_dir(st, "default"));

  // Removing "work": p2's default goes, the agents that named it go on in
  // the Default profile (not their project's); other references stay.
  add_agent("p1", "a3", "work");
  add_agent("p2", "a4", "work");
  // p1 gets a default that exists, so that agent a3 would visibly land in "id2" if removal merely
  // cleared its choice.
  doc.projects[0].default_browser_profile_id = "id2";
  EXPECT_EQ(browser_profile_row_remove(doc, "default").error(), "profileIsDefault");
  EXPECT_EQ(browser_profile_row_remove(doc, "nothere").error(), "profileUnknown");
  EXPECT_EQ(doc.browser_profiles.size(), 2u);
  // The count is of references changed: p2's default and the choices of a3 and a4 make three. The
  // profile row itself is not counted.
  EXPECT_EQ(browser_profile_row_remove(doc, "work"), 3u);
  ASSERT_EQ(doc.browser_profiles.size(), 1u);
  EXPECT_EQ(doc.browser_profiles[0].id, "id2");
  EXPECT_EQ(doc.projects[0].default_browser_profile_id, std::optional<std::string>("id2"));
  EXPECT_EQ(doc.projects[1].default_browser_profile_id, std::nullopt);
  // Agents stand in the order they were added: a1 and a3 in p1, a2 and a4 in p2. The stale "gone"
  // of a1 is left alone, and a2, which named no profile, still names none.
  const std::vector<std::optional<std::string>> agent_profiles = {
      doc.projects[0].agents[0].browser_profile_id, doc.projects[0].agents[1].browser_profile_id,
      doc.projects[1].agents[0].browser_profile_id, doc.projects[1].agents[1].browser_profile_id};
  EXPECT_EQ(agent_profiles, (std::vector<std::optional<std::string>>{"gone", "default", std::nullopt, "default"}));
  // The removal wrote "default" into the agent instead of clearing the field. With an empty field
  // the project's "id2" would now apply.
  EXPECT_EQ(browser_agent_profile(st, "a3"), "default");  // not p1's "id2"
  EXPECT_EQ(browser_profile_row_remove(doc, "work").error(), "profileUnknown");
}

TEST(BrowserCapture, CursorsAndQueries) {
  BrowserState b;
  // A cursor that was never set reads as an empty generation and sequence 0, so a first query
  // starts from the beginning.
  EXPECT_EQ(browser_capture_cursor_get(b, "a", "t", "console"), (std::pair<std::string, uint64_t>{"", 0}));
  browser_capture_cursor_set(b, "a", "t", "console", "g1", 7);
  // A second set replaces both the generation and the sequence. The network cursor of the same tab
  // is a separate row and stays at 0.
  browser_capture_cursor_set(b, "a", "t", "console", "g2", 9);
  EXPECT_EQ(browser_capture_cursor_get(b, "a", "t", "console"), (std::pair<std::string, uint64_t>{"g2", 9}));
  EXPECT_EQ(browser_capture_cursor_get(b, "a", "t", "network").second, 0u);
  // A filter that was not given is sent as null and its key is kept, so the query has the same
  // three keys in the same order either way.
  EXPECT_EQ(bj::serialize(browser_console_query_args(std::nullopt, std::string("x+"), 3)),
            R"({"level":null,"pattern":"x+","sinceSeq":3})");
  EXPECT_EQ(bj::serialize(browser_network_query_args(std::string("failed"), std::nullopt, 0)),
            R"({"status":"failed","hostPattern":null,"sinceSeq":0})");
}

// The relayed call's answer to an engine that is not connected: one WARN
// line naming the agent, and a normal return; an unused reply says nothing.
TEST(BrowserRelayReply, ToAGoneEngineLogsOneWarning) {
  test_support::LogCapture logs;
  {
    // The reply lives in a block of its own so that it is destroyed before the log is checked;
    // giving it up unused must write nothing.
    BrowserRelayReply unused("a1", engine_link::engine_client_new());
  }
  EXPECT_TRUE(logs.matching("browser_result_failed").empty());
  BrowserRelayReply reply("a1", engine_link::engine_client_new());
  protocol::ClientMsg msg = protocol::client::BrowserResult{"call-1", bj::object{{"jsonrpc", "2.0"}}};
  reply(msg);
  // The second send on the same reply fails like the first but adds no line, hence the single
  // warning expected below.
  reply(msg);
  auto lines = logs.matching("WARN tillerd.browser_result_failed agent=a1 err=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[vuvudazid] 20")) << lines[0];
}

}  // namespace
}  // namespace quorrin::agents::browser

namespace quorrin::agents::browser {
namespace {

// The agent's browser MCP token after a spawn and the engine's report of
// its child, case by case.
TEST(BrowserMcpToken, FollowsTheSpawnedReport) {
  // before is the token known ahead of the launch, launched the one put in the child's
  // environment, echoed the one the engine reports the child has, and after the one that must be
  // known at the end.
  struct Case {
    std::string_view name;
    std::optional<std::string> before, launched;
    bool reused;
    std::optional<std::string> echoed, after;
    std::string_view line;  // "" for none
  };
  // For a fresh child the launch decides, whatever is echoed. A reused child was started earlier
  // and did not receive this launch's token, so an echoed token is adopted. Without an echo the
  // token known before is kept if there is one; otherwise a warning is logged.
  for (const Case& c : std::initializer_list<Case>{
           {"fresh child of a launch with a token", "old", "t1", false, "t1", "t1", ""},
           {"fresh child echoing nothing", "old", "t1", false, std::nullopt, "t1", ""},
           {"fresh child of a launch without one", "old", std::nullopt, false, std::nullopt, std::nullopt,
            "INFO browser.mcp.token_retired agent=a reason=freshChildWithoutAppToken"},
           {"reused child echoing another token", std::nullopt, "t2", true, "t1", "t1", "INFO browser.mcp.token_adopted agent=a"},
           {"reused child echoing none, no token known", std::nullopt, "t3", true, std::nullopt, std::nullopt,
            "WARN browser.mcp.token_missing agent=a reason=reusedWithoutEcho"},
           {"reused child echoing none, its token known", "t0", "t3", true, std::nullopt, "t0", ""},
       }) {
    AppState st;
    test_support::LogCapture logs;
    // The entry is made only when there is a token before, so that "none known" is a missing key
    // and not an empty text.
    if (c.before) (*st.get<browser_mcp::BrowserMcpState>().browser_mcp_tokens.lock())["a"] = *c.before;
    std::map<std::string, std::string> env;
    if (c.launched) env["QUORRIN_BROWSER_MCP_TOKEN"] = *c.launched;
    chat::chat_browser_token_register(st, "a", env);
    // Until the engine reports the child, the token known is the one before;
    // the launch's own is taken meanwhile, since a fresh child's MCP
    // start-up may call before that report arrives.
    EXPECT_EQ(browser_mcp::agent_mcp_token(st, "a"), c.before) << c.name;
    auto head_with = [](const std::string& token) {
      return loopback::HttpRequest{"POST", "/mcp/a", {{"authorization", "Bearer " + token}}, ""};
    };
    if (c.launched) {
      // The check returns a value when it refuses a request and nothing when it accepts one. False
      // here means that the launch's token is already accepted, next to the one known before.
      EXPECT_FALSE(browser_mcp::browser_mcp_check_head(st, head_with(*c.launched))) << c.name;
    }
    EXPECT_TRUE(browser_mcp::browser_mcp_check_head(st, head_with("not-a-token"))) << c.name;
    // Lines logged while registering are dropped, so the count below covers only what the spawned
    // report itself writes.
    logs.clear();
    chat::browser_mcp_token_on_spawned(st, "a", c.reused, c.echoed);
    EXPECT_EQ(browser_mcp::agent_mcp_token(st, "a"), c.after) << c.name;
    auto mcp = logs.matching("browser.mcp.");
    if (c.line.empty()) EXPECT_TRUE(mcp.empty()) << c.name;
    else EXPECT_TRUE(mcp.size() == 1 && mcp[0].find(c.line) != std::string::npos) << c.name;
    // What was noted for the time between launch and report has to be gone afterwards in each
    // case. A leftover pending token or tokenless mark would carry over into the agent's next
    // launch.
    EXPECT_FALSE(st.get<browser_mcp::BrowserMcpState>().browser_tokenless_spawns.lock()->contains("a")) << c.name;
    EXPECT_FALSE(st.get<browser_mcp::BrowserMcpState>().browser_pending_mcp_tokens.lock()->contains("a")) << c.name;
  }
}

}  // namespace
}  // namespace quorrin::agents::browser
