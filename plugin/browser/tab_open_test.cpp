// Tabs opened and resolved in real Chromium over the DevTools pipe, against
// the loopback page server: each holder's path, the page's reports reaching
// the records and the page, marker URLs opened by the page, the theme.
#include "plugin/browser/tab_open.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/markers.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/test_page_events.h"
#include "plugin/browser/test_tab_world.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/page_server.h"

namespace quorrin::agents::browser {
namespace {

namespace bj = boost::json;
namespace sh = platform::shell;
using namespace std::chrono_literals;
using test_support::PageServer;

class ChromiumTabs : public TabWorld {
 protected:
  ChromiumTabs() : TabWorld("quorrin-browser-tabs") {}
  void remember(const std::string& tab, const std::string& url) { (*b.urls_by_label.lock())[browser_tab_key("a", tab)] = url; }
  std::shared_ptr<sh::Webview> view(std::string_view agent, std::string_view tab) {
    return host->find(browser_webview_key(agent, tab));
  }
  std::optional<BrowserTab> offscreen() { return *b.offscreen.lock(); }
  std::optional<BrowserTab> shown() { return *b.shown.lock(); }
  // On the page, loaded, with its title (every page here has one) reported.
  bool offscreen_loaded(std::string_view tab, const std::string& url) {
    bool ok = eventually([&] {
      auto t = offscreen();
      return t && t->tab_id == tab && t->url == url && !t->loading && !t->title.empty();
    });
    if (auto t = offscreen(); !ok && t)
      ADD_FAILURE() << "offscreen " << t->tab_id << " url=" << t->url << " loading=" << t->loading
                    << " title=" << t->title << " failed=" << t->load_failed;
    return ok;
  }
};

TEST_F(ChromiumTabs, ResolvingUsesEachHolderAndOpensFromTheRememberedUrl) {
  st.get<BrowserHolds>().memory_load = [] { return std::optional<int>(50); };  // warm tabs may stay
  pages.put_html("/one", "<title>one</title>one");
  pages.put_html("/two", "<title>two</title>two");
  remember("t1", pages.url("/one"));
  remember("t2", pages.url("/two"));

  // Remembered URL: a webview is made, offscreen, parked hidden at 1280 × 800.
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  EXPECT_TRUE(logs.has("INFO browser.open agent=a tab=t1 host=127.0.0.1 outcome=opened took_ms="));
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/one")));
  auto v1 = view("a", "t1");
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->visible());
  EXPECT_EQ(v1->bounds(), (sh::WebviewBounds{0, 0, 1280, 800}));
  EXPECT_EQ(offscreen()->title, "one");
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), false);  // the offscreen tab, parked again
  EXPECT_FALSE(logs.has("browser.init_script_disabled"));  // scripts off: an agent's tab says nothing

  // The shown tab is used as it is.
  *b.shown.lock() = std::exchange(*b.offscreen.lock(), std::nullopt);
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), false);
  EXPECT_FALSE(offscreen());
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t2"), true);
  ASSERT_TRUE(offscreen_loaded("t2", pages.url("/two")));
  EXPECT_EQ(shown()->tab_id, "t1");

  // A detained tab comes back as the offscreen one, without bounds.
  {
    auto t = std::exchange(*b.offscreen.lock(), std::nullopt);
    t->bounds = sh::WebviewBounds{5, 5, 300, 200};
    b.detained.lock()->push_back(DetainedTab{*t, true});
  }
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t2"), false);
  EXPECT_TRUE(b.detained.lock()->empty());
  EXPECT_EQ(offscreen()->tab_id, "t2");
  EXPECT_FALSE(offscreen()->bounds);

  // Closed and asked for again: reopened from where its page last was; the
  // offscreen tab it displaces is kept warm (memory permitting).
  auto gone = browser_shown_take(b);
  browser_tab_close(st, *gone);
  EXPECT_TRUE(eventually([&] { return !view("a", "t1"); }));
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  EXPECT_TRUE(logs.has("INFO browser.open agent=a tab=t1 host=127.0.0.1 outcome=reopened"));
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/one")));
  {
    auto g = b.detained.lock();
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ(g->front().tab.tab_id, "t2");
  }
  EXPECT_TRUE(view("a", "t2"));

  // Each new offscreen tab checks the warm capacity: the oldest warm tab
  // goes when the displaced one joins it, whether the new tab is made or
  // comes back from `detained`.
  remember("t5", pages.url("/two"));
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t5"), true);
  EXPECT_TRUE(logs.has("INFO browser.warm_evicted agent=a tab=t2 reason=capacity"));
  EXPECT_TRUE(eventually([&] { return !view("a", "t2"); }));
  {
    BrowserTab old;
    old.agent_id = "w";
    old.tab_id = "z";
    auto g = b.detained.lock();
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ(g->front().tab.tab_id, "t1");
    g->insert(g->begin(), DetainedTab{old, true});
  }
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), false);
  EXPECT_TRUE(logs.has("INFO browser.warm_evicted agent=w tab=z reason=capacity"));
  {
    auto g = b.detained.lock();
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ(g->front().tab.tab_id, "t5");
  }
  EXPECT_EQ(offscreen()->tab_id, "t1");

  // Nothing usable to open with.
  remember("t3", "file:///etc/passwd");
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t3"), std::unexpected(std::string("notLiveWebview")));
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t4"), std::unexpected(std::string("notLiveWebview")));
  EXPECT_FALSE(view("a", "t3"));
  // A profile whose store is being removed opens nothing.
  b.removing_profiles.lock()->deleting.insert("work");
  (*b.urls_by_label.lock())[browser_tab_key("w", "t1")] = pages.url("/one");
  EXPECT_EQ(browser_tab_resolve_live(st, "w", "t1"), std::unexpected(std::string("profileUnknown")));
  EXPECT_TRUE(logs.has("INFO browser.open agent=w tab=t1 host=127.0.0.1 outcome=refused reason=profileUnknown"));
}

// What the shown tab's page does reaches the page as one "browser:state"
// per change; the app's own origin and local files stay out of every tab.
TEST_F(ChromiumTabs, TheShownTabsChangesReachThePageOncePerChange) {
  pages.put_html("/start", "<title>start</title>start");
  pages.put_html("/next", "<title>next</title><a id=f href='#part'>f</a>");
  remember("t1", pages.url("/start"));
  ASSERT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/start")));
  *b.shown.lock() = std::exchange(*b.offscreen.lock(), std::nullopt);
  events->clear();
  auto v = view("a", "t1");
  ASSERT_TRUE(v->navigate(pages.url("/next")));
  ASSERT_TRUE(eventually([&] { auto t = shown(); return t && t->url == pages.url("/next") && !t->loading && t->title == "next"; }));
  auto states = events->of("browser:state");
  ASSERT_GE(states.size(), 2u);
  for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]) << i;
  auto last = bj::parse(states.back()).as_object();
  EXPECT_EQ(std::string(last.at("url").as_string()), pages.url("/next"));
  EXPECT_EQ(last.at("canGoBack"), true);
  EXPECT_EQ(shown()->back, std::vector<std::string>{pages.url("/start")});

  // A fragment: the URL changes at once and the history does not grow.
  eval(*v, "document.getElementById('f').click(); 1");
  ASSERT_TRUE(eventually([&] { return shown()->url == pages.url("/next#part"); }));
  EXPECT_EQ(shown()->back.size(), 1u);
  // A title of 201 letters is kept as 200.
  ASSERT_TRUE(v->navigate(pages.url("/title?len=201")));
  ASSERT_TRUE(eventually([&] { return shown()->title.size() == 200; }));
  EXPECT_EQ(bj::parse(events->of("browser:state").back()).at("title").as_string().size(), 200u);
  // The app's own origin and local files are refused, whoever asks.
  EXPECT_FALSE(v->navigate(app.url("/index.html")));
  EXPECT_FALSE(v->navigate("file:///etc/passwd"));
  eval(*v, "location.href = " + bj::serialize(bj::value(app.url("/x"))) + "; 1");
  // The veto's refusal of the request, which it then fails, held.
  ASSERT_TRUE(eventually([&] {
    return logs.has("INFO shell.webview_nav_refused label=" + browser_webview_label("a", "t1") +
                    " reason=ownOrigin top=true");
  }));
  EXPECT_EQ(app.total_hits(), 0);
  // A load that fails (nothing listens on the discard port) marks the tab.
  ASSERT_TRUE(v->navigate("http://127.0.0.1:9/"));
  EXPECT_TRUE(eventually([&] { return shown()->load_failed; }));
}

// Markers the page opens: acted on with the tab's nonce, refused without
// it, never a window and never a request.
TEST_F(ChromiumTabs, MarkersFromThePageOpenNothingAndReachNoNetwork) {
  pages.put_html("/m", "<title>m</title><input id=i>");
  remember("t1", pages.url("/m"));
  ASSERT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/m")));
  auto v = view("a", "t1");
  const std::string nonce = offscreen()->key_nonce;
  const std::string h = "https://" + std::string(kBrowserMarkerHost);
  auto open = [&](const std::string& url) { eval(*v, "window.open(" + bj::serialize(bj::value(url)) + ", '_blank'); 1"); };
  // The browser asks for the page's icon on its own; nothing else may go out.
  auto requests = [&] { return pages.total_hits() - pages.hits("/favicon.ico"); };
  const int hits = requests();
  const auto labels = host->labels();

  open(h + "/__browser_gesture?nonce=" + nonce);
  EXPECT_TRUE(eventually([&] { return offscreen()->last_activity.has_value(); }));
  open(h + "/__browser_paint?nonce=wrong");
  EXPECT_TRUE(eventually([&] { return logs.has("DEBUG browser.paint_refused reason=badKeyNonce"); }));
  const std::string key = h + "/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=1&nonce=" + nonce;
  open(key);  // from the offscreen tab
  EXPECT_TRUE(eventually([&] { return logs.has("DEBUG browser.key_refused reason=notLiveWebview"); }));
  *b.shown.lock() = std::exchange(*b.offscreen.lock(), std::nullopt);
  open(key);
  EXPECT_TRUE(eventually([&] { return events->of("browser:key").size() == 1; }));
  open(h + "/__browser_passkey?nonce=" + nonce);
  EXPECT_TRUE(eventually([&] { return events->of("browser:passkey").size() == 1; }));
  open("https://popup.example/x");
  EXPECT_TRUE(eventually([&] { return events->of("browser:popup").size() == 1; }));

  EXPECT_EQ(requests(), hits);
  EXPECT_EQ(host->labels(), labels);
}

// The page scripts at work: typed Ctrl+P in a text field of the shown tab
// reaches the app as "browser:key" and never the page's own listeners; a
// script's own key event, a wrong nonce and a chord off the table do not.
// Paint follows the load, a typed click is a gesture, and a refused passkey
// request is told to the app.
TEST_F(ChromiumTabs, TypedShortcutsAreForwardedAndThePageNeverSeesThem) {
  ::unsetenv("QUORRIN_BROWSER_NO_INIT");
  pages.put_html("/k",
                 "<title>k</title><input id=i><script>window.seen=[];"
                 "document.addEventListener('keydown',e=>seen.push(e.code),true);</script>");
  remember("t1", pages.url("/k"));
  ASSERT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/k")));
  EXPECT_TRUE(eventually([&] { return logs.has("DEBUG browser.paint agent=a committed=true"); }));
  *b.shown.lock() = std::exchange(*b.offscreen.lock(), std::nullopt);
  auto v = view("a", "t1");
  eval(*v, "document.getElementById('i').focus(); 1");
  using K = sh::KeyInput;
  auto press = [&](std::string key, std::string code, uint32_t mods, int32_t vk) {
    ASSERT_TRUE(v->dispatch_key(K{K::Type::raw_key_down, key, code, "", mods, vk, false}));
    ASSERT_TRUE(v->dispatch_key(K{K::Type::key_up, key, code, "", mods, vk, false}));
  };
  ASSERT_TRUE(v->dispatch_key(K{K::Type::raw_key_down, "Control", "ControlLeft", "", K::kCtrl, 17, false}));
  press("p", "KeyP", K::kCtrl, 80);
  ASSERT_TRUE(v->dispatch_key(K{K::Type::key_up, "Control", "ControlLeft", "", 0, 17, false}));
  ASSERT_TRUE(eventually([&] { return events->of("browser:key").size() == 1; }));
  auto k = bj::parse(events->of("browser:key")[0]).as_object();
  EXPECT_EQ(std::string(k.at("code").as_string()), "KeyP");
  EXPECT_EQ(k.at("metaKey"), true);  // the command chord, typed with Control here
  EXPECT_EQ(k.at("inEditable"), true);
  EXPECT_EQ(eval(*v, "seen.includes('KeyP')"), false);
  EXPECT_TRUE(eventually([&] { return shown()->last_activity.has_value(); }));  // the typing was a gesture

  // What a script does on its own is not a typed key.
  eval(*v, "document.getElementById('i').dispatchEvent(new KeyboardEvent('keydown',"
           "{key:'p',code:'KeyP',ctrlKey:true,bubbles:true})); 1");
  const std::string h = "https://" + std::string(kBrowserMarkerHost);
  auto open = [&](const std::string& url) { eval(*v, "window.open(" + bj::serialize(bj::value(url)) + ", '_blank'); 1"); };
  open(h + "/__browser_key?key=p&code=KeyP&ctrl=0&meta=1&shift=0&alt=0&editable=1&nonce=guessed");
  EXPECT_TRUE(eventually([&] { return logs.has("DEBUG browser.key_refused reason=badKeyNonce"); }));
  const std::string nonce = shown()->key_nonce;
  open(h + "/__browser_key?key=Tab&code=Tab&ctrl=1&meta=0&shift=0&alt=1&editable=0&nonce=" + nonce);
  EXPECT_TRUE(eventually([&] { return logs.has("DEBUG browser.key_refused reason=keyNotAllowed"); }));
  // A marker that is taken, opened after the refused ones, is handled after
  // them: once its key has arrived, a refused one sent on would have too.
  open(h + "/__browser_key?key=j&code=KeyJ&ctrl=0&meta=1&shift=0&alt=0&editable=0&nonce=" + nonce);
  ASSERT_TRUE(eventually([&] {
    auto keys = events->of("browser:key");
    return !keys.empty() && bj::parse(keys.back()).at("code") == "KeyJ";
  }));
  EXPECT_EQ(events->of("browser:key").size(), 2u + (logs.has("DEBUG browser.key_released") ? 1u : 0u));
}

// A passkey request with no authenticator answer is refused, and said. The
// page is on "localhost": an address is no relying party, and a request
// from one fails as insecure, not as refused.
TEST_F(ChromiumTabs, ARefusedPasskeyRequestIsToldToTheApp) {
  ::unsetenv("QUORRIN_BROWSER_NO_INIT");
  pages.put_html("/k", "<title>k</title><input id=i>");
  remember("t1", pages.cross_site_url("/k"));
  ASSERT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.cross_site_url("/k")));
  *b.shown.lock() = std::exchange(*b.offscreen.lock(), std::nullopt);
  auto v = view("a", "t1");
  auto auth = v->add_virtual_authenticator({});
  ASSERT_TRUE(auth) << auth.error();
  eval(*v, "navigator.credentials.get({publicKey:{challenge:new Uint8Array(16),allowCredentials:"
           "[{type:'public-key',id:new Uint8Array(16)}],timeout:1000}}).catch(()=>0); 1");
  EXPECT_TRUE(eventually([&] { return events->of("browser:passkey").size() == 1; }));
  EXPECT_TRUE(logs.has("INFO browser.passkey_refused agent=a"));
}

TEST_F(ChromiumTabs, TheAppsThemeIsThePagesColourScheme) {
  pages.put_html("/c", "<title>c</title>c");
  remember("t1", pages.url("/c"));
  *b.dark_theme.lock() = true;
  ASSERT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/c")));
  auto v = view("a", "t1");
  EXPECT_EQ(eval(*v, "matchMedia('(prefers-color-scheme: dark)').matches"), true);
  browser_theme_apply_all(st, false);
  EXPECT_EQ(eval(*v, "matchMedia('(prefers-color-scheme: dark)').matches"), false);
  EXPECT_TRUE(logs.has("INFO browser.theme dark=false views=1 reason=appTheme"));
}

// The real host, counting what each of its webviews is asked to move to.
class BoundsCountingHost final : public sh::WebviewHost {
 public:
  explicit BoundsCountingHost(sh::WebviewHost& real) : real_(real) {}
  class View final : public sh::Webview {
   public:
    View(std::shared_ptr<sh::Webview> v, std::atomic<int>& moves) : v_(std::move(v)), moves_(moves) {}
    const std::string& label() const override { return v_->label(); }
    const std::filesystem::path& user_data_dir() const override { return v_->user_data_dir(); }
    bool closed() const override { return v_->closed(); }
    sh::WebviewResult<void> show() override { return v_->show(); }
    sh::WebviewResult<void> hide() override { return v_->hide(); }
    bool visible() const override { return v_->visible(); }
    sh::WebviewResult<void> set_bounds(sh::WebviewBounds b) override {
      ++moves_;
      return v_->set_bounds(b);
    }
    std::optional<sh::WebviewBounds> bounds() const override { return v_->bounds(); }
    sh::WebviewResult<void> close() override { return v_->close(); }
    sh::WebviewResult<void> navigate(const std::string& url) override { return v_->navigate(url); }
    sh::WebviewResult<void> reload() override { return v_->reload(); }
    sh::WebviewResult<void> go_back() override { return v_->go_back(); }
    sh::WebviewResult<void> go_forward() override { return v_->go_forward(); }
    sh::WebviewResult<void> stop() override { return v_->stop(); }
    std::string url() const override { return v_->url(); }
    std::string title() const override { return v_->title(); }
    sh::WebviewLoadState load_state() const override { return v_->load_state(); }
    sh::WebviewResult<void> set_color_scheme(sh::ColorScheme c) override { return v_->set_color_scheme(c); }
    sh::WebviewResult<void> set_background(sh::Rgba c) override { return v_->set_background(c); }
    std::future<sh::WebviewResult<std::vector<uint8_t>>> capture_png() override { return v_->capture_png(); }
    sh::WebviewResult<void> dispatch_mouse(const sh::MouseInput& m) override { return v_->dispatch_mouse(m); }
    sh::WebviewResult<void> dispatch_key(const sh::KeyInput& k) override { return v_->dispatch_key(k); }
    std::future<sh::WebviewResult<bj::value>> evaluate(std::string js,
                                                       std::optional<std::chrono::milliseconds> t) override {
      return v_->evaluate(std::move(js), t);
    }
    sh::WebviewResult<std::string> add_virtual_authenticator(const sh::VirtualAuthenticatorOptions& o) override {
      return v_->add_virtual_authenticator(o);
    }
    sh::WebviewResult<void> remove_virtual_authenticator(const std::string& id) override {
      return v_->remove_virtual_authenticator(id);
    }
    void edit_hooks(const std::function<void(sh::WebviewHooks&)>& fn) override { v_->edit_hooks(fn); }

   private:
    std::shared_ptr<sh::Webview> v_;
    std::atomic<int>& moves_;
  };
  sh::WebviewResult<std::shared_ptr<sh::Webview>> create(sh::WebviewOptions o) override {
    auto v = real_.create(std::move(o));
    if (!v) return v;
    return wrap(*v);
  }
  std::shared_ptr<sh::Webview> find(std::string_view label) const override { return wrap(real_.find(label)); }
  std::vector<std::string> labels() const override { return real_.labels(); }
  sh::WebviewResult<void> close(std::string_view label) override { return real_.close(label); }
  void close_all() override { real_.close_all(); }
  void set_refused_origins(std::vector<std::string> o) override { real_.set_refused_origins(std::move(o)); }
  std::vector<sh::WebviewBrowserInfo> browsers() const override { return real_.browsers(); }
  int moves() const { return moves_.load(); }

 private:
  std::shared_ptr<sh::Webview> wrap(std::shared_ptr<sh::Webview> v) const {
    return v ? std::make_shared<View>(std::move(v), moves_) : nullptr;
  }
  sh::WebviewHost& real_;
  mutable std::atomic<int> moves_{0};
};

// A tool call resolving the parked tab again finds it where it was parked:
// nothing is sent to its browser (no metrics change at every call); a tab
// moved or shown meanwhile is parked again.
TEST_F(ChromiumTabs, ResolvingTheParkedTabAgainMovesItOnlyWhenItWasMoved) {
  BoundsCountingHost counting(*host);
  b.shell->webviews = &counting;
  pages.put_html("/one", "<title>one</title>one");
  remember("t1", pages.url("/one"));
  ASSERT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/one")));
  const int parked = counting.moves();
  EXPECT_EQ(parked, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), false);
  EXPECT_EQ(counting.moves(), parked);

  struct Case {
    const char* what;
    sh::WebviewBounds at;
    bool shown;
  };
  const Case cases[] = {{"moved", {10, 20, 300, 200}, false}, {"shown", {0, 0, 1280, 800}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = host->find(browser_webview_key("a", "t1"));
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->set_bounds(c.at));
    if (c.shown) {
      ASSERT_TRUE(v->show());
    }
    const int before = counting.moves();
    EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), false);
    EXPECT_EQ(counting.moves(), before + (c.at == sh::WebviewBounds{0, 0, 1280, 800} ? 0 : 1));
    EXPECT_EQ(v->bounds(), (sh::WebviewBounds{0, 0, 1280, 800}));
    EXPECT_FALSE(v->visible());
  }
  b.shell->webviews = host.get();
}

// The browser under the parked tab ends (killed): the next tool call finds
// no live tab there and makes it again from where its page was.
TEST_F(ChromiumTabs, AParkedTabWhoseBrowserEndedIsMadeAgainAtTheNextCall) {
  pages.put_html("/one", "<title>one</title>one");
  remember("t1", pages.url("/one"));
  ASSERT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/one")));
  auto browsers = host->browsers();
  ASSERT_EQ(browsers.size(), 1u);
  const pid_t pid = browsers[0].pid;
  ASSERT_GT(pid, 0);
  // Our own browser, listed a moment ago and still the same process: its
  // command line names this test's folder.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  ASSERT_NE(args.find(tmp.path().string()), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !view("a", "t1"); }));
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), true);
  ASSERT_TRUE(offscreen_loaded("t1", pages.url("/one")));
  EXPECT_TRUE(view("a", "t1"));
  EXPECT_EQ(browser_tab_resolve_live(st, "a", "t1"), false);
}

}  // namespace
}  // namespace quorrin::agents::browser
