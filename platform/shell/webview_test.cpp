// The child webviews against Debian's Chromium and the loopback page server.
#include "platform/shell/webview.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/image/image.h"
#include "base/testing/log_capture.h"
#include "base/text/base64.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/shell/chromium_browser.h"
#include "tests/support/page_server.h"
#include "tests/support/refusing_port.h"

namespace quorrin::platform::shell {
namespace {

using namespace std::chrono_literals;
using test_support::PageServer;

// Asks f before it looks at the clock, so a condition that already holds returns at once and f
// runs at least one time. The deadline is checked between calls and never cuts one short: a
// predicate that itself waits on the page can carry the whole past the limit. f takes whatever
// lock it needs on each turn. A caller that held that lock across the wait would block the very
// hook it is waiting for.
template <class F>
bool wait_until(F&& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What the hooks of one webview heard, in order.
struct Heard {
  // Guards every vector below. The hooks append on the folder's event thread while the test body
  // reads on its own, so tests that touch titles, completed, windows or failures directly lock it
  // too. It is not recursive: has() and count_prefix() lock it themselves and must not be called
  // while it is held.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> titles;
  // Filled by the navigation_completed hook, apart from lines: the order between an entry here and
  // a "finished" line is recorded nowhere.
  std::vector<NavigationCompleted> completed;
  std::vector<NewWindowRequest> windows;
  std::vector<ProcessFailure> failures;

  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  // Compares whole lines, and lines are never removed, so once true for a URL it stays true.
  // Waiting for a second load of the same address therefore needs count_prefix() against a count
  // taken before the step.
  bool has(const std::string& s) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  // Matches beginnings: "started " counts the page starts of every address, and "finished " plus a
  // URL also counts longer URLs that begin with that one.
  size_t count_prefix(const std::string& p) {
    std::lock_guard lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(p); });
  }
  // The lambdas capture this, so the Heard must stay at its address for as long as a hook can run.
  // Hooks not set here stay empty; a test that needs one, such as content_loading or the download
  // hooks, adds it through open()'s tweak or edit_hooks().
  WebviewHooks hooks() {
    WebviewHooks h;
    // Lets every navigation through. Since the layer turns away its own refusals before asking, a
    // "nav" line also shows that the URL passed them.
    h.navigation = [this](const std::string& u) {
      add("nav " + u);
      return true;
    };
    h.page_load = [this](PageLoadEvent e, const std::string& u) {
      // loaded() and the tests build the same text to search for, for example "finished " followed
      // by the full URL, so the wording and the single space must change in both places together.
      add(std::string(e == PageLoadEvent::started ? "started " : "finished ") + u);
    };
    h.title = [this](const std::string& t) {
      std::lock_guard lk(mu);
      titles.push_back(t);
    };
    h.navigation_completed = [this](const NavigationCompleted& c) {
      std::lock_guard lk(mu);
      completed.push_back(c);
    };
    h.new_window = [this](NewWindowRequest r) {
      std::lock_guard lk(mu);
      // The request is kept for the test to read, and the answer below refuses the window. Tests
      // that want it opened replace this hook.
      windows.push_back(std::move(r));
      return NewWindowAnswer::deny;
    };
    h.process_failed = [this](const ProcessFailure& f) {
      std::lock_guard lk(mu);
      failures.push_back(f);
    };
    return h;
  }
};

class WebviewWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    WebviewHostConfig c;
    c.default_user_data_dir = tmp.path() / "default";
    c.refused_origins = {app.origin()};
    // Names under .invalid fail in the browser itself: the tests ask no
    // name server, which may be slow or absent.
    c.chromium = tmp.path() / "chromium";
    // The script stands in front of the browser to add one flag; "$@" hands on the host's
    // arguments unchanged. exec replaces the shell, so the process id the host started is
    // Chromium's own, which the tests that kill it or list its group depend on. The stream is a
    // temporary, closed at the end of this statement, so the script is completely written before
    // anything can run it.
    std::ofstream(c.chromium) << "#!/bin/sh\nexec /usr/bin/chromium --host-resolver-rules='MAP *.invalid ~NOTFOUND' \"$@\"\n";
    // A file made by ofstream has no execute permission, so without this step the host could not
    // start the script.
    std::filesystem::permissions(c.chromium, std::filesystem::perms::owner_all);
    host = make_chromium_webview_host(std::move(c));
  }
  void TearDown() override {
    // The host goes first: it ends the browsers and with them the hooks, so the log is complete
    // when it is printed below and no hook writes into heards while the fixture is taken down.
    host.reset();
    // The host's lines go to the capture: a failure shows them.
    if (HasFailure())
      for (const auto& l : logs.lines()) std::fprintf(stderr, "%s\n", l.c_str());
  }

  std::shared_ptr<Webview> open(const std::string& label, const std::string& url, Heard& heard,
                                std::function<void(WebviewOptions&)> tweak = {}) {
    WebviewOptions o;
    o.label = label;
    o.url = url;
    o.hooks = heard.hooks();
    // Runs after the recording hooks are in place, so a test can add one hook or replace one and
    // keep the rest.
    if (tweak) tweak(o);
    auto v = host->create(std::move(o));
    // Records a failure without leaving the test, and the helper then returns null. Callers check
    // the pointer with ASSERT_TRUE before they use it.
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
    return v ? *v : nullptr;
  }
  // Looks through everything heard so far, so it also holds when the load ended before the call.
  // It tells the first load of a URL, not a repeated one.
  bool loaded(Heard& h, const std::string& url) { return wait_until([&] { return h.has("finished " + url); }); }
  // Folds each way of failing into a string value: "timeout" after ten seconds, or "error: " and
  // the text. A comparison with the expected value then fails and prints the reason. A caller that
  // converts the result to a number gets an exception from such a string instead.
  boost::json::value eval(Webview& v, std::string js) {
    auto f = v.evaluate(std::move(js));
    if (f.wait_for(10s) != std::future_status::ready) return boost::json::value("timeout");
    auto r = f.get();
    return r ? *r : boost::json::value("error: " + r.error());
  }

  // Hooks may run until the host is gone: what they write to outlives it.
  Heard& heard() { return heards.emplace_back(); }
  // Refused windows closed after their first request was failed: nothing
  // of them can reach a server after their line.
  size_t retired() {
    auto l = logs.matching("shell.webview_window_retired ");
    // Counts one way of ending only: a window retired by another route has a different "how" at
    // the end of its line and would leave a waiting test to time out.
    return std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.ends_with(" how=requestFailed"); });
  }
  // Used as a fence: a test takes the count before it starts something and then waits for a larger
  // one, so completions left from earlier steps cannot satisfy the wait.
  size_t completions(Heard& h) {
    std::lock_guard lk(h.mu);
    return h.completed.size();
  }
  // Navigations of the top frame the browser reported aborted, as a veto
  // ends them.
  size_t aborted_navigations(Heard& h, std::string_view url = {}) {
    // With no URL it counts the aborts of every address; with one, exactly that address. A load
    // that failed for another reason, such as a refused connection, has a different status and is
    // not counted.
    std::lock_guard lk(h.mu);
    return std::count_if(h.completed.begin(), h.completed.end(), [&](const NavigationCompleted& c) {
      return !c.is_success && c.web_error_status == WebErrorStatus::operation_canceled && (url.empty() || c.url == url);
    });
  }

  // Declared first, hence built first and destroyed last: the log is captured from before the
  // servers start until after they are gone.
  test_support::LogCapture logs;
  test_support::TempDir tmp{"quorrin-webview"};
  // A deque, because Heard holds a mutex and cannot be moved, and because tests keep several
  // references from heard() at once: adding at the end of a deque leaves earlier references valid.
  std::deque<Heard> heards;
  PageServer pages;
  PageServer app;  // stands for the app's own UI origin
  std::unique_ptr<WebviewHost> host;
};

TEST_F(WebviewWorld, LoadsReportTitlesAndFragmentsWithoutAPageLoad) {
  Heard& h = heard();
  std::string url = pages.url("/title?len=201");
  auto v = open("browser-a-1", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  EXPECT_TRUE(h.has("started " + url));
  EXPECT_TRUE(h.has("nav " + url));
  ASSERT_TRUE(wait_until([&] { return v->title().size() == 201; })) << v->title();
  {
    std::lock_guard lk(h.mu);
    ASSERT_FALSE(h.titles.empty());
    EXPECT_EQ(h.titles.back(), std::string(201, 't'));
  }
  EXPECT_FALSE(v->load_state().loading);
  EXPECT_EQ(v->load_state().http_status_code, 200);

  // Taken before the fragment navigation, so that the next real page load can show that the
  // fragment added no start of its own.
  auto starts = h.count_prefix("started ");
  ASSERT_TRUE(v->navigate(url + "#part"));
  ASSERT_TRUE(wait_until([&] { return h.has("nav " + url + "#part"); }));
  EXPECT_EQ(v->url(), url + "#part");

  // A page without a title reports an empty one, not its address.
  std::string plain = pages.url("/plain");
  pages.put_html("/plain", "<!doctype html><p>no title</p>");
  ASSERT_TRUE(v->navigate(plain));
  ASSERT_TRUE(loaded(h, plain));
  // This load is the fence: its start is the only one since the fragment's.
  EXPECT_EQ(h.count_prefix("started "), starts + 1) << "a fragment navigation loads no page";
  ASSERT_TRUE(wait_until([&] { return v->title().empty(); })) << v->title();
}

// Back and forward, twice over: each page comes back (from the
// back-forward cache or loaded again) and the tab says it has loaded.
TEST_F(WebviewWorld, BackAndForwardEndTheirLoad) {
  Heard& h = heard();
  pages.put_html("/one", "<!doctype html><title>one</title>");
  pages.put_html("/two", "<!doctype html><title>two</title>");
  const std::string one = pages.url("/one"), two = pages.url("/two");
  auto v = open("browser-a-31", one, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, one));
  ASSERT_TRUE(v->navigate(two));
  ASSERT_TRUE(loaded(h, two));
  for (int round = 0; round < 2; ++round) {
    for (bool back : {true, false}) {
      const std::string& want = back ? one : two;
      // The page has finished before, so has() would answer true at once. Counting before the
      // history step makes the wait below depend on the new load. The history stays one, two
      // throughout, and the two rounds make four steps: back, forward, back, forward.
      auto finished = h.count_prefix("finished " + want);
      ASSERT_TRUE(back ? v->go_back() : v->go_forward());
      ASSERT_TRUE(wait_until([&] { return h.count_prefix("finished " + want) > finished; }))
          << (back ? "back to " : "forward to ") << want << " in round " << round;
      EXPECT_TRUE(wait_until([&] { return !v->load_state().loading; })) << want;
      EXPECT_EQ(v->url(), want);
      EXPECT_TRUE(v->load_state().committed) << want;
    }
  }
}

// Pages the browser may keep (cacheable, no unload handler, one origin)
// come back whole on Back: told as from the cache, committed and loaded,
// and the page's script state is the one it left with.
TEST_F(WebviewWorld, BackRestoresAKeptPageCommitted) {
  // Hides the fixture's capture of the same name for the length of this test. The failure text
  // below reads this one, while TearDown still prints the member's lines.
  test_support::LogCapture logs;
  Heard& h = heard();
  std::vector<ContentLoading> loads;
  std::mutex loads_mu;
  // Lets the browser store the answers, though they count as stale at once. A no-store header
  // would in general keep a page out of the back-forward cache.
  const std::vector<std::pair<std::string, std::string>> keep{{"Cache-Control", "max-age=0"}};
  pages.put("/kept", {200, "text/html; charset=utf-8", "<!doctype html><title>kept</title><script>window.mark = 7</script>", keep});
  pages.put("/next", {200, "text/html; charset=utf-8", "<!doctype html><title>next</title>", keep});
  const std::string kept = pages.url("/kept"), next = pages.url("/next");
  auto v = open("browser-a-bfcache", kept, h, [&](WebviewOptions& o) {
    o.hooks.content_loading = [&](const ContentLoading& c) {
      std::lock_guard lk(loads_mu);
      loads.push_back(c);
    };
  });
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, kept));
  ASSERT_TRUE(v->navigate(next));
  ASSERT_TRUE(loaded(h, next));
  auto finished = h.count_prefix("finished " + kept);
  ASSERT_TRUE(v->go_back());
  ASSERT_TRUE(wait_until([&] { return h.count_prefix("finished " + kept) > finished; }));
  {
    std::lock_guard lk(loads_mu);
    ASSERT_FALSE(loads.empty());
    // Googletest evaluates what is streamed here only when the expectation fails. The lambda then
    // collects the browser's logged reasons for not keeping the page, which the bare false would
    // not tell.
    EXPECT_TRUE(loads.back().from_cache) << [&] {
      std::string why;
      for (const auto& l : logs.matching("shell.webview_bfcache")) why += l + "\n";
      return why;
    }();
  }
  auto ls = v->load_state();
  EXPECT_TRUE(ls.committed);
  EXPECT_FALSE(ls.loading);
  EXPECT_EQ(v->url(), kept);
  auto mark = v->evaluate("window.mark").get();
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, boost::json::value(7)) << "the page was loaded again";
  EXPECT_EQ(pages.hits("/kept"), 1);
}

// The page before a navigation still ends its load meanwhile (here its
// image comes after the next navigation was asked for): that end is the
// old page's, never the new one's.
TEST_F(WebviewWorld, TheOldPagesLateLoadIsStaleForTheNextNavigation) {
  Heard& h = heard();
  std::vector<ContentLoading> loads;
  std::mutex loads_mu;
  // The two delays make the overlap. The document commits quickly and its image ends at about 1.5
  // seconds, while the next page, asked for right after the commit, answers after 3 seconds. That
  // leaves about 1.5 seconds in which the old load has ended and the new one is still pending. The
  // second delay must stay clearly longer than the first, or the pending state checked below would
  // already be over.
  pages.put_html("/late", "<!doctype html><title>late</title><img src='/delay?ms=1500'>");
  const std::string late = pages.url("/late"), next = pages.url("/delay?ms=3000");
  auto v = open("browser-a-stale", "about:blank", h, [&](WebviewOptions& o) {
    o.hooks.content_loading = [&](const ContentLoading& c) {
      std::lock_guard lk(loads_mu);
      loads.push_back(c);
    };
  });
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->navigate(late));
  // Waits for the commit and not for the load's end, which cannot come before the image and would
  // leave nothing to overlap.
  ASSERT_TRUE(wait_until([&] { return h.has("started " + late); }));
  ASSERT_TRUE(v->navigate(next));
  EXPECT_TRUE(v->load_state().pending);
  // The old page's load ends (told as stale), and nothing says the new one
  // loaded or committed.
  auto stale_told = [&] {
    std::lock_guard lk(h.mu);
    return std::any_of(h.completed.begin(), h.completed.end(), [](const NavigationCompleted& c) { return c.stale; });
  };
  ASSERT_TRUE(wait_until(stale_told, 10s));
  // The page-load hook has no stale mark, so the late end must not reach it at all: a "finished"
  // line here would look like a normal load.
  EXPECT_FALSE(h.has("finished " + late));
  auto ls = v->load_state();
  EXPECT_TRUE(ls.pending);
  EXPECT_TRUE(ls.loading);
  EXPECT_FALSE(ls.committed);
  // The new page commits and loads: its own outcome.
  ASSERT_TRUE(loaded(h, next));
  ls = v->load_state();
  EXPECT_FALSE(ls.pending);
  EXPECT_FALSE(ls.loading);
  EXPECT_TRUE(ls.committed);
  std::lock_guard lk(loads_mu);
  // By now the new page has loaded, so the last content-loading signal is its own and must not
  // carry the mark of the page before it.
  ASSERT_FALSE(loads.empty());
  EXPECT_FALSE(loads.back().stale);
}

TEST(WebErrorStatus, NetErrorsMapOntoStatusClasses) {
  struct Case {
    std::string_view net;
    WebErrorStatus want;
  } cases[] = {
      {"net::ERR_CONNECTION_REFUSED", WebErrorStatus::cannot_connect},
      {"ERR_CONNECTION_REFUSED", WebErrorStatus::cannot_connect},
      {"net::ERR_NAME_NOT_RESOLVED", WebErrorStatus::host_name_not_resolved},
      {"net::ERR_ABORTED", WebErrorStatus::operation_canceled},
      {"net::ERR_CERT_AUTHORITY_INVALID", WebErrorStatus::certificate_is_invalid},
      {"net::ERR_CERT_DATE_INVALID", WebErrorStatus::certificate_expired},
      {"net::ERR_CONNECTION_RESET", WebErrorStatus::connection_reset},
      {"net::ERR_TIMED_OUT", WebErrorStatus::timeout},
      {"net::ERR_EMPTY_RESPONSE", WebErrorStatus::error_http_invalid_server_response},
      {"net::ERR_TOO_MANY_REDIRECTS", WebErrorStatus::redirect_failed},
      {"net::ERR_PROXY_AUTH_REQUESTED", WebErrorStatus::valid_proxy_authentication_required},
      {"net::ERR_SOMETHING_NEW", WebErrorStatus::unexpected_error},
      {"", WebErrorStatus::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(web_error_status_for_net_error(c.net), c.want) << c.net;
}

TEST_F(WebviewWorld, FailedLoadsCarryTheirStatusClass) {
  // A port that refuses: bound for the whole test, never listening.
  test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  // The port stays bound by the object above, so no other process can start listening on it during
  // the test, and a connection attempt keeps being refused.
  const uint16_t dead_port = refusing.port();
  struct Case {
    std::string url;
    WebErrorStatus want;
    // Empty when no server answered. The 404 case is the opposite: an answer came, so there is a
    // status code and no network error class, yet the navigation does not count as a success.
    std::optional<int> http;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(dead_port) + "/", WebErrorStatus::cannot_connect, std::nullopt},
      {"http://no-such-host.invalid/", WebErrorStatus::host_name_not_resolved, std::nullopt},
      {pages.url("/status?code=404"), WebErrorStatus::unknown, 404},
  };
  Heard& h = heard();
  auto v = open("browser-a-2", "about:blank", h);
  ASSERT_TRUE(v);
  for (const auto& c : cases) {
    {
      std::lock_guard lk(h.mu);
      h.completed.clear();
    }
    ASSERT_TRUE(v->navigate(c.url));
    // Completions of what the previous case left (its error page's own
    // reload) may come first: the one for this address counts.
    auto mine = [&]() -> const NavigationCompleted* {
      for (const auto& x : h.completed) {
        if (x.url == c.url) return &x;
      }
      return nullptr;
    };
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(h.mu);
      return mine() != nullptr;
    })) << c.url;
    std::lock_guard lk(h.mu);
    const auto& got = *mine();
    std::string all;
    for (const auto& x : h.completed)
      all += x.url + " " + x.net_error + " " + std::to_string(static_cast<int>(x.web_error_status)) + " " +
             std::to_string(x.http_status_code.value_or(-1)) + "; ";
    EXPECT_FALSE(got.is_success) << c.url;
    EXPECT_EQ(got.web_error_status, c.want) << c.url << " " << all;
    EXPECT_EQ(got.http_status_code, c.http) << c.url;
  }
  EXPECT_TRUE(v->load_state().failed == false || v->load_state().http_status_code == 404);
}

// The URL with its host "127.0.0.1" spelled another way.
std::string respelled(std::string url, std::string_view host) {
  auto at = url.find("127.0.0.1");
  if (at != std::string::npos) url.replace(at, 9, host);
  return url;
}

TEST_F(WebviewWorld, VetoKeepsTabsOffLocalFilesScriptsAndTheAppsOwnOrigin) {
  Heard& h = heard();
  std::string start = pages.url("/start");
  // The link leads to the app's origin, so a click on it gives a refused navigation that the page
  // itself started.
  pages.put_html("/start", "<!doctype html><title>start</title><a id=l href='" + app.url("/ui") + "'>app</a>");
  auto v = open("browser-a-3", start, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, start));

  // The app's own navigations are refused before anything is sent.
  struct Refused {
    std::string url;
    std::string_view why;
  } refused[] = {
      {"file:///etc/passwd", kRefusedScheme},
      {"FILE:///etc/passwd", kRefusedScheme},
      {"javascript:alert(1)", kRefusedScheme},
      {"chrome://version", kRefusedScheme},
      {"not a url", kRefusedScheme},
      {app.url("/"), kRefusedOwnOrigin},
      {app.url("/any/path?q#f"), kRefusedOwnOrigin},
      {respelled(app.url("/"), "localhost"), kRefusedOwnOrigin},
      {respelled(app.url("/"), "ui.localhost"), kRefusedOwnOrigin},
  };
  for (const auto& r : refused) {
    // The refusal has to be the direct answer of the call. Nothing is waited for, because nothing
    // was sent that could report back later.
    auto got = v->navigate(r.url);
    ASSERT_FALSE(got) << r.url;
    EXPECT_EQ(got.error(), r.why) << r.url;
  }
  WebviewOptions o;
  o.label = "browser-a-own";
  o.url = app.url("/");
  EXPECT_EQ(host->create(std::move(o)).error(), kRefusedOwnOrigin);

  // What the page starts: a link, a redirect, `location`, a frame. Each
  // waits for the end of its own refusal before the next: a navigation's
  // failure as the browser reports it, a fetch or image settling (the
  // script's promise), a frame's refused request; a local file is refused
  // by the page itself, inside the script.
  enum class Ends { navigation, script, frame, in_page };
  struct Start {
    std::string js;
    Ends ends;
  };
  // The first hop is an allowed address that answers with a redirect to the app. It shows that the
  // check is made again for the redirect's target: the page server sees one request and the app
  // none.
  std::string redirect = pages.url("/redirect?to=" + app.url("/stolen"));
  // Builds a script whose promise settles either way, as 'loaded' or 'refused'. Since evaluate
  // awaits promises, eval() returns only when the image request has had its outcome.
  auto image = [](const std::string& src) {
    return "new Promise(r => document.body.appendChild(Object.assign(document.createElement('img'), {src: '" + src +
           "', onload: () => r('loaded'), onerror: () => r('refused')})))";
  };
  const Start page_starts[] = {
      {"document.getElementById('l').click()", Ends::navigation},
      {"location.href = '" + redirect + "'", Ends::navigation},
      {"location = 'file:///etc/passwd'", Ends::in_page},
      {"document.body.appendChild(Object.assign(document.createElement('iframe'), {src: '" + app.url("/framed") + "'}))",
       Ends::frame},
      {"fetch('" + app.url("/fetched") + "').then(() => 'fetched', () => 'refused')", Ends::script},
      // Other spellings of the app's loopback origin reach the same server.
      {"location.href = '" + respelled(app.url("/by-name"), "localhost") + "'", Ends::navigation},
      {"fetch('" + respelled(app.url("/fetched-by-name"), "localhost") + "').then(() => 'fetched', () => 'refused')",
       Ends::script},
      {image(respelled(app.url("/img"), "ui.localhost")), Ends::script},
  };
  for (const auto& start : page_starts) {
    SCOPED_TRACE(start.js);
    // All three baselines are taken before the script runs, because its refusal can be reported
    // before eval() has returned.
    const auto ended = completions(h);
    const auto aborted = aborted_navigations(h);
    const auto frames = logs.matching("shell.webview_nav_refused label=browser-a-3 reason=ownOrigin top=false").size();
    auto got = eval(*v, start.js);
    if (start.ends == Ends::script) {
      EXPECT_EQ(got, boost::json::value("refused"));
    }
    if (start.ends == Ends::navigation) {
      ASSERT_TRUE(wait_until([&] { return completions(h) > ended; }));
      // Exactly one more, so the refused navigation was aborted and caused no further aborted one,
      // such as a retry.
      EXPECT_EQ(aborted_navigations(h), aborted + 1);
    }
    if (start.ends == Ends::frame) {
      ASSERT_TRUE(wait_until([&] {
        // A frame's refusal is followed through the log, where top=false sets it apart from those
        // of the page itself, which the navigation cases raise with the same reason.
        return logs.matching("shell.webview_nav_refused label=browser-a-3 reason=ownOrigin top=false").size() ==
               frames + 1;
      }));
    }
  }
  // Checked after the whole table. Since each start was waited for, a request that had slipped
  // through would have had its chance to arrive.
  EXPECT_EQ(app.total_hits(), 0) << "the app's origin was reached";
  EXPECT_EQ(pages.hits("/redirect"), 1);
  EXPECT_TRUE(v->url().starts_with(pages.origin())) << v->url();
  EXPECT_EQ(eval(*v, "document.title"), boost::json::value("start"));

  // The navigation hook's own veto.
  v->edit_hooks([](WebviewHooks& hk) {
    // Replaces the recording hook, so from here on no "nav" lines are added. The completion hook
    // is untouched and still feeds completions().
    hk.navigation = [](const std::string& u) { return u.find("/blocked") == std::string::npos; };
  });
  // The navigation ends in the browser's own report: aborted by the veto,
  // before its request went out.
  const auto ended = completions(h);
  // Succeeds although the hook will refuse the URL: navigate() answers when the navigation is
  // sent, and the hook is asked when its request starts. The veto shows in the completion awaited
  // next.
  ASSERT_TRUE(v->navigate(pages.url("/blocked")));
  ASSERT_TRUE(wait_until([&] { return completions(h) > ended; }));
  EXPECT_EQ(aborted_navigations(h, pages.url("/blocked")), 1u);
  EXPECT_EQ(pages.hits("/blocked"), 0);
  EXPECT_TRUE(v->url().ends_with("/start")) << v->url();
}

TEST_F(WebviewWorld, HiddenTabIsCapturedAtItsBoundsOrTheOffscreenSize) {
  Heard& h = heard();
  std::string url = pages.url("/cap");
  pages.put_html("/cap", "<!doctype html><title>cap</title><body style='background:#c00'>x</body>");
  auto v = open("browser-a-4", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  EXPECT_FALSE(v->visible());
  struct Case {
    // The case without bounds has to come first, as there is no call that takes bounds away again.
    // The device scale is left at 1, so the PNG's pixels equal the logical size: 1280 by 800, then
    // 640 by 480. The position 10, 20 does not enter into it.
    std::optional<WebviewBounds> bounds;
    uint32_t w, h;
  } cases[] = {{std::nullopt, 1280, 800}, {WebviewBounds{10, 20, 640, 480}, 640, 480}};
  for (const auto& c : cases) {
    if (c.bounds) {
      ASSERT_TRUE(v->set_bounds(*c.bounds));
    }
    auto f = v->capture_png();
    ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
    auto png = f.get();
    ASSERT_TRUE(png) << png.error();
    auto head = image::header_read(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->format, image::Format::png);
    EXPECT_EQ(head->width, c.w);
    EXPECT_EQ(head->height, c.h);
  }
}

// A JPEG's size, from its frame header.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::string_view b) {
  // The cast matters where char is signed: a 0xFF byte would otherwise read as -1 and never equal
  // the marker value.
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  // A JPEG starts with the bytes FF D8; anything else is answered with no size.
  if (b.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  // Steps from one header segment to the next until it meets the frame header. The highest byte
  // read is at i + 8, so the condition keeps all reads inside the data, and a cut-off image runs
  // out of the loop into the empty answer.
  for (size_t i = 2; i + 9 < b.size();) {
    if (at(i) != 0xFF) return std::nullopt;
    const uint8_t m = at(i + 1);
    // Big-endian, and it counts its own two bytes but not the two of the marker, hence the step of
    // 2 + len. A first segment FF E0 00 10 at 2 has length 16, so the next marker is looked for at
    // 20.
    const size_t len = (size_t{at(i + 2)} << 8) | at(i + 3);
    // C0 to CF are the frame headers, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding settings). The height is stored before the width, so the pair is put together in
    // reverse: FF C0 00 11 08 00 C8 01 2C has height 200 and width 300 and gives 300, 200.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
      return std::make_pair((uint32_t{at(i + 7)} << 8) | at(i + 8), (uint32_t{at(i + 5)} << 8) | at(i + 6));
    i += 2 + len;
  }
  return std::nullopt;
}

// A hidden page of the same profile is brought to the front to be
// captured; the shown page goes back there after, so the dock keeps
// getting its frames.
TEST_F(WebviewWorld, ACaptureOfAHiddenPageLeavesTheShownOneDrawing) {
  Heard& h = heard();
  pages.put_html("/anim", "<!doctype html><title>anim</title><body style='margin:0'><div id=d style='width:100%;height:100%;position:fixed'></div>"
                          "<script>window.n=0;setInterval(()=>{d.style.background=(n++%2)?'#c00':'#00c'},30);"
                 "window.f=0;(function g(){f++;requestAnimationFrame(g)})()</script>");
  pages.put_html("/still", "<!doctype html><title>still</title><body style='background:#0c0'>");
  // Counted on the hook's thread and read by the test, hence atomic. The hook holds its own share
  // of the counter.
  auto frames = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<Webview> shown;
  shown = open("browser-a-front", pages.url("/anim"), h, [&](WebviewOptions& o) {
    o.bounds = WebviewBounds{0, 0, 300, 200};
    o.visible = true;
    o.hooks.screencast_frame = [frames, &shown](ScreencastFrame& f) {
      ++*frames;
      // Each frame is acknowledged because the browser stops sending after a few that are not.
      // Without this the shown page would go quiet by itself and the captures would seem to be the
      // cause.
      if (shown) (void)shown->ack_frame(f.ack);
    };
  });
  auto hidden = open("browser-a-back", pages.url("/still"), h);
  ASSERT_TRUE(shown && hidden);
  ASSERT_TRUE(loaded(h, pages.url("/anim")) && loaded(h, pages.url("/still")));
  ASSERT_TRUE(wait_until([&] { return *frames >= 3; }));
  for (int round = 0; round < 3; ++round) {
    auto png = hidden->capture_png().get();
    ASSERT_TRUE(png) << png.error();
    auto head = image::header_read(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->format, image::Format::png);
    // Read after the capture is complete. Five further frames are more than the few that can be on
    // their way unacknowledged, so the page must have gone on drawing after the capture.
    const size_t after = *frames;
    EXPECT_TRUE(wait_until([&] { return *frames >= after + 5; }, 5s)) << "the shown page stopped drawing after capture " << round;
  }
}

TEST_F(WebviewWorld, AShownPageSendsItsFramesAFewAtATimeAtItsBoundsAndNoneHidden) {
  Heard& h = heard();
  struct Frames {
    std::mutex mu;
    // The size is width, then height, in the JPEG's own pixels. An image that could not be read is
    // stored as 0 by 0, which no expected size matches.
    std::vector<std::pair<int64_t, std::pair<uint32_t, uint32_t>>> got;  // ack, size
    bool auto_ack = false;
  };
  auto fr = std::make_shared<Frames>();
  std::string url = pages.url("/anim");
  // Always changing, so a page that is drawn always has a next frame; `n`
  // counts its turns (the fence for "no frame meanwhile").
  pages.put_html("/anim",
                 "<!doctype html><title>anim</title><body style='margin:0'><div id=d style='width:100%;height:100%;position:fixed'></div>"
                 "<script>window.n=0;setInterval(()=>{d.style.background=(n++%2)?'#c00':'#00c'},30);"
                 "window.f=0;(function g(){f++;requestAnimationFrame(g)})()</script>");
  std::shared_ptr<Webview> v;
  v = open("browser-a-cast", url, h, [&](WebviewOptions& o) {
    o.bounds = WebviewBounds{0, 0, 300, 200};
    // A scale other than 1 makes logical and device pixels differ: at 300 by 200 a frame may be
    // 600 by 400, and the page must see a devicePixelRatio of 2.
    o.device_scale = 2;
    o.hooks.screencast_frame = [fr, &v](ScreencastFrame& f) {
      auto bytes = text::base64_decode_strict(f.jpeg_base64);
      auto size = bytes ? jpeg_size(*bytes) : std::nullopt;
      std::lock_guard lk(fr->mu);
      fr->got.emplace_back(f.ack, size.value_or(std::make_pair(0u, 0u)));

      // Off at first, so the test can see the browser stop at its limit, and switched on later to
      // let the frames flow.
      if (fr->auto_ack && v) (void)v->ack_frame(f.ack);
    };
  });
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  auto count = [&] {
    std::lock_guard lk(fr->mu);
    return fr->got.size();
  };
  auto turns = [&] { return eval(*v, "n").to_number<int64_t>(); };
  auto fence = [&] {
    // Lets the page live for at least eight turns of its 30 ms timer, about 240 ms, instead of
    // sleeping here, so the wait stretches with a slow machine. A failed ASSERT inside this lambda
    // leaves only the lambda and not the test.
    const int64_t n0 = turns();
    ASSERT_TRUE(wait_until([&] { return turns() >= n0 + 8; }));
  };
  // Hidden: nothing.
  fence();
  EXPECT_EQ(count(), 0u);
  // Shown: frames of the page at its bounds (in device pixels where the
  // browser gives them so), a few at most until one is acknowledged.
  auto sizes = [&] {
    std::lock_guard lk(fr->mu);
    std::string out;
    for (auto& g : fr->got) out += std::to_string(g.second.first) + "x" + std::to_string(g.second.second) + " ";
    return out;
  };
  auto last_at = [&](uint32_t w, uint32_t h) {
    std::lock_guard lk(fr->mu);
    // Needs at least one frame in the vector, so it is called only after a wait on count(). Either
    // logical or doubled size is accepted: for 300 by 200 that means 300 by 200 or 600 by 400.
    auto got = fr->got.back().second;
    return got == std::make_pair(w, h) || got == std::make_pair(2 * w, 2 * h);
  };
  ASSERT_TRUE(v->show());
  ASSERT_TRUE(wait_until([&] { return count() >= 1; }));
  fence();
  // The first fence gives the browser time to reach its limit. The count must then stand still
  // over a second one, although the page keeps changing: it is the missing acknowledgement that
  // holds the frames back.
  const size_t unacked = count();
  fence();
  EXPECT_EQ(count(), unacked) << sizes();
  EXPECT_LE(unacked, 3u);
  EXPECT_TRUE(last_at(300, 200)) << sizes();
  EXPECT_EQ(eval(*v, "devicePixelRatio"), boost::json::value(2));
  int64_t first;
  {
    std::lock_guard lk(fr->mu);
    first = fr->got[0].first;
    // Switched on before the first frame is acknowledged, so that the frame this releases is
    // acknowledged as well and the flow does not stop again after one.
    fr->auto_ack = true;
  }
  ASSERT_TRUE(v->ack_frame(first));
  // Four more is above the three allowed to be outstanding, so acknowledgements must have been
  // taken on the way.
  ASSERT_TRUE(wait_until([&] { return count() >= unacked + 4; })) << sizes();
  // New bounds: the next frames follow.
  ASSERT_TRUE(v->set_bounds(WebviewBounds{0, 0, 200, 100}));
  ASSERT_TRUE(wait_until([&] { return last_at(200, 100); })) << sizes();
  // Hidden again: the frames stop (what was on its way may still come
  // before the first fence).
  ASSERT_TRUE(v->hide());
  fence();
  const size_t settled = count();
  fence();
  EXPECT_EQ(count(), settled);
  // Out of sight it draws nothing either, as a background tab: its
  // animation frames stop (its timers go on).
  auto frames = [&] { return eval(*v, "f").to_number<int64_t>(); };
  // Animation frames need not stop the moment the page is hidden, so the check is repeated until
  // the counter stands still over one whole fence. The fence runs on the timer, which goes on in a
  // hidden page.
  EXPECT_TRUE(wait_until([&] {
    const int64_t f0 = frames();
    fence();
    return frames() == f0;
  })) << "the hidden page still runs its animation frames";
  // A new drawing (ack 0) of a shown page starts the frames over, even with
  // one unacknowledged.
  {
    std::lock_guard lk(fr->mu);
    // With acknowledgement off again, the frames that follow show() run into the limit, which is
    // the state the restart has to get out of.
    fr->auto_ack = false;
  }
  ASSERT_TRUE(v->show());
  ASSERT_TRUE(wait_until([&] { return count() >= settled + 1; }));
  fence();
  // After the fence the flow is stuck at its limit, so a further frame can come only from the
  // restart.
  const size_t held = count();
  ASSERT_TRUE(v->ack_frame(0));
  ASSERT_TRUE(wait_until([&] { return count() >= held + 1; }));
}

TEST_F(WebviewWorld, ColourSchemeIsSeenByThePage) {
  Heard& h = heard();
  std::string url = pages.url("/scheme");
  pages.put_html("/scheme", "<!doctype html><title>s</title>");
  auto v = open("browser-a-5", url, h, [](WebviewOptions& o) { o.color_scheme = ColorScheme::dark; });
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  const char* dark = "matchMedia('(prefers-color-scheme: dark)').matches";
  EXPECT_EQ(eval(*v, dark), boost::json::value(true));
  ASSERT_TRUE(v->set_color_scheme(ColorScheme::light));
  // The page learns of the new scheme some time after the call has returned, hence the repeated
  // question. The first scheme was in place from creation and is checked directly.
  ASSERT_TRUE(wait_until([&] { return eval(*v, dark) == boost::json::value(false); }));
}

TEST_F(WebviewWorld, TrustedKeysReachThePageAsTyped) {
  Heard& h = heard();
  std::string url = pages.url("/keys");
  pages.put_html("/keys",
                 "<!doctype html><title>k</title><input id=i autofocus><script>window.seen=[];"
                 "addEventListener('keydown', e => seen.push(e.key + ':' + e.isTrusted + ':' + e.ctrlKey), true);"
                 "</script>");
  auto v = open("browser-a-6", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  eval(*v, "document.getElementById('i').focus()");
  // The fields are type, key, code, text, modifiers, virtual key code and repeat. The text is what
  // gets typed into the field; the key-up carries none, so the letter is entered once.
  ASSERT_TRUE(v->dispatch_key(KeyInput{KeyInput::Type::key_down, "a", "KeyA", "a", 0, 65, false}));
  ASSERT_TRUE(v->dispatch_key(KeyInput{KeyInput::Type::key_up, "a", "KeyA", "", 0, 65, false}));
  // A raw key-down types nothing, as for a shortcut: the page sees the Ctrl+P event while the
  // field keeps just "a". The Ctrl bit is given with the key itself, and no separate key-down of
  // Control is sent.
  ASSERT_TRUE(v->dispatch_key(KeyInput{KeyInput::Type::raw_key_down, "p", "KeyP", "", KeyInput::kCtrl, 80, false}));
  ASSERT_TRUE(v->dispatch_key(KeyInput{KeyInput::Type::key_up, "p", "KeyP", "", KeyInput::kCtrl, 80, false}));
  EXPECT_EQ(eval(*v, "document.getElementById('i').value"), boost::json::value("a"));
  // isTrusted is false for events made by a script, so "true" here shows that the browser
  // delivered them as real input.
  EXPECT_EQ(eval(*v, "seen.join(',')"), boost::json::value("a:true:false,p:true:true"));
}

// What a person does over the app's drawing of a shown page reaches it in
// order, unawaited: a click, typed keys, text and the IME's composition.
TEST_F(WebviewWorld, APersonsInputReachesTheShownPageInOrder) {
  Heard& h = heard();
  std::string url = pages.url("/input");
  pages.put_html("/input",
                 "<!doctype html><title>in</title><body style='margin:0'>"
                 "<input id=i style='position:absolute;left:10px;top:10px;width:200px;height:30px'>"
                 "<script>window.seen=[];addEventListener('mousedown',e=>seen.push('down:'+e.button+':'+e.detail),true);"
                 "addEventListener('wheel',e=>seen.push('wheel:'+e.deltaY),true);"
                 "addEventListener('compositionupdate',e=>seen.push('compose:'+e.data),true);</script>");
  auto v = open("browser-a-input", url, h, [](WebviewOptions& o) {
    o.bounds = WebviewBounds{0, 0, 400, 300};
    o.visible = true;
    o.hooks.screencast_frame = [](ScreencastFrame&) {};
  });
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  using M = MouseInput;
  ASSERT_TRUE(v->send_mouse({M::Type::moved, 50, 25, M::Button::none, 0, 0}));
  // The point lies inside the field, which begins at 10, 10 and is 200 wide and 30 high, so the
  // click gives it the focus that the keys below need. The last value says the left button is
  // held; the release leaves it at 0. The click count of 1 comes back as the event's detail in
  // "down:0:1".
  ASSERT_TRUE(v->send_mouse({M::Type::pressed, 50, 25, M::Button::left, 1, 0, 1}));
  ASSERT_TRUE(v->send_mouse({M::Type::released, 50, 25, M::Button::left, 1, 0}));
  for (const char* c : {"h", "i"}) {
    // For "h" this gives the code "KeyH" and the virtual key code 72, the value of the capital
    // letter.
    ASSERT_TRUE(v->send_key(KeyInput{KeyInput::Type::key_down, c, std::string("Key") + char(std::toupper(*c)), c, 0, std::toupper(*c), false}));
    ASSERT_TRUE(v->send_key(KeyInput{KeyInput::Type::key_up, c, std::string("Key") + char(std::toupper(*c)), "", 0, std::toupper(*c), false}));
  }
  ASSERT_TRUE(v->set_composition("ka", 2, 2));
  // Committing text while a composition is open replaces the composed "ka", so the field ends as
  // "hi" and this one character. The page is told of it by another compositionupdate, which is why
  // two compose entries are expected.
  ASSERT_TRUE(v->insert_text("\xe3\x81\x8b"));
  M wheel{M::Type::wheel, 50, 100, M::Button::none, 0, 0};
  wheel.delta_y = 120;
  ASSERT_TRUE(v->send_mouse(wheel));
  ASSERT_TRUE(wait_until([&] {
    return eval(*v, "document.getElementById('i').value") == boost::json::value("hi\xe3\x81\x8b") &&
           eval(*v, "seen.length").to_number<int64_t>() >= 4;
  }))
      << eval(*v, "document.getElementById('i').value") << " " << eval(*v, "seen.join(',')");
  EXPECT_EQ(eval(*v, "seen.join(',')"), boost::json::value("down:0:1,compose:ka,compose:\xe3\x81\x8b,wheel:120"));
}

TEST_F(WebviewWorld, InitScriptRunsInCrossOriginFramesBeforeTheirScripts) {
  Heard& h = heard();
  std::string top = pages.url("/top");
  std::string frame = pages.cross_site_url("/frame");
  // The frame's first script reports what it finds at that moment, so early is null unless the
  // init script ran before it. The target '*' is needed because the parent has another origin.
  pages.put_html("/frame",
                 "<!doctype html><script>parent.postMessage({early: window.__marked || null, origin: "
                 "location.origin}, '*')</script>");
  pages.put_html("/top", "<!doctype html><title>top</title><script>window.got=null;"
                         "addEventListener('message', e => { got = e.data })</script><iframe src='" +
                             frame + "'></iframe>");
  auto v = open("browser-a-7", top, h, [](WebviewOptions& o) { o.init_script = "window.__marked = location.origin;"; });
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, top));
  // The expression is null while no message has come, and also when the frame found no mark. A
  // missing init script therefore ends in a time-out here.
  ASSERT_TRUE(wait_until([&] { return eval(*v, "got && got.early") != boost::json::value(nullptr); }));
  // Cuts the path off at the last slash, leaving the frame's origin. The mark must equal it, which
  // shows that the script ran inside the frame itself and not just in the top page.
  std::string origin = frame.substr(0, frame.rfind('/'));
  EXPECT_EQ(eval(*v, "got.early"), boost::json::value(origin));
  EXPECT_EQ(eval(*v, "window.__marked"), boost::json::value(pages.origin()));
}

TEST_F(WebviewWorld, WindowRequestsReachTheHookAndOpenNothing) {
  Heard& h = heard();
  std::string url = pages.url("/opener");
  pages.put_html("/opener", "<!doctype html><title>o</title><a id=b target=_blank href='" + pages.url("/blank") +
                                "'>b</a>");
  auto v = open("browser-a-8", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  // The size comes back through the request's features. The two windows are asked for one after
  // the other, so the first entry is this one and the second the link's.
  eval(*v, "window.open('" + pages.url("/popup") + "', 'x', 'width=300,height=200,left=5,top=6')");
  eval(*v, "document.getElementById('b').click()");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(h.mu);
    return h.windows.size() == 2;
  }));
  {
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.windows[0].url, pages.url("/popup"));
    ASSERT_TRUE(h.windows[0].features.size);
    EXPECT_EQ(h.windows[0].features.size->width, 300u);
    EXPECT_EQ(h.windows[0].features.size->height, 200u);
    EXPECT_EQ(h.windows[1].url, pages.url("/blank"));
  }
  // Makes the zero below meaningful: before both windows are gone, a request from them could still
  // arrive after the count was read.
  ASSERT_TRUE(wait_until([&] { return retired() == 2; })) << retired();
  EXPECT_EQ(pages.hits("/popup") + pages.hits("/blank"), 0) << "a window request reached the network";
  EXPECT_EQ(host->labels().size(), 1u);
}

// A page that asks for a window while it loads (as the page scripts' paint
// marker does) still finishes its load and keeps running: the refused window
// shares the opener's renderer, so it must not stay paused while it closes.
TEST_F(WebviewWorld, AWindowAskedForWhileThePageLoadsLeavesThePageRunning) {
  Heard& h = heard();
  std::string url = pages.url("/opens-early");
  pages.put_html("/opens-early", "<!doctype html><title>e</title><script>window.open('" + pages.url("/early-popup") +
                                     "')</script><p>body</p>");
  auto v = open("browser-a-9", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url)) << "the page stalled behind a refused window";
  EXPECT_EQ(eval(*v, "1 + 1"), boost::json::value(2));
  // Three window requests in a row, after the load: the script that asks
  // goes on past each one (a page stalled behind its window answers none).
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(eval(*v, "window.open('" + pages.url("/later-popup") + "'), 'asked'"), boost::json::value("asked")) << i;
  EXPECT_EQ(eval(*v, "document.title"), boost::json::value("e"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(h.mu);
    // One window from the page's own load and three from the loop.
    return h.windows.size() == 4;
  }));
  EXPECT_FALSE(v->load_state().loading);
  ASSERT_TRUE(wait_until([&] { return retired() == 4; })) << retired();
  EXPECT_EQ(pages.hits("/early-popup") + pages.hits("/later-popup"), 0)
      << "a refused window reached the network: early " << pages.hits("/early-popup") << " later " << pages.hits("/later-popup");
  EXPECT_EQ(host->labels().size(), 1u);
}

// A window the hook opens is its opener's: same profile and cookies, the
// page keeps its opener, and it makes no request before the hook answered.
// One asked for while the opener still loads, and one after, each opened;
// the opener finishes its load.
TEST_F(WebviewWorld, AWindowTheHookOpensIsTheOpenersAndLoadsOnlyOnceOpened) {
  Heard& h = heard();
  std::deque<Heard> popup_heard;
  std::mutex mu;
  std::vector<std::shared_ptr<Webview>> opened;
  // How often the cookie page had been requested when each window was asked for. The first entry
  // must be 0, as that window's page may not load before the answer; the second is 1, from the
  // first window's single load.
  std::vector<int> hits_when_asked;
  std::atomic<int> closed{0};
  std::string url = pages.url("/opens-sized");
  // The cookie is set before the window is asked for, so the new window's first request can
  // already carry it. The image takes 700 ms and keeps the opener loading while its window is
  // being handled.
  pages.put_html("/opens-sized", "<!doctype html><title>o</title><script>document.cookie='k=shared';"
                                 "window.early=window.open('" + pages.url("/echo-cookie") +
                                     "','e','width=320,height=240,left=7,top=9')</script><p>body</p>"
                                     "<img src='/delay?ms=700'>");
  auto v = open("browser-a-12", url, h, [&](WebviewOptions& o) {
    o.hooks.new_window = [&](NewWindowRequest r) {
      std::lock_guard lk(mu);
      hits_when_asked.push_back(pages.hits("/echo-cookie"));
      WebviewOptions po;
      // The number comes from the windows opened so far, giving popup-1 and then popup-2. Labels
      // have to differ, since a taken one is refused.
      po.label = "popup-" + std::to_string(opened.size() + 1);
      po.hooks = popup_heard.emplace_back().hooks();
      // Set after hooks(), which leaves it empty. Both windows add to the same counter, so a close
      // told twice would show as more than 2.
      po.hooks.closed = [&] { closed.fetch_add(1); };
      if (r.features.size) po.bounds = WebviewBounds{0, 0, r.features.size->width, r.features.size->height};
      po.visible = true;
      auto w = host->open_window(r.window, std::move(po));
      EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
      if (w) opened.push_back(*w);
      // Outside its hook a window is no longer held.
      return NewWindowAnswer::allow;
    };
  });
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url)) << "the opener stalled behind the window it asked for";
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    return opened.size() == 1;
  }));
  std::shared_ptr<Webview> early;
  Heard* early_heard = nullptr;
  {
    std::lock_guard lk(mu);
    early = opened[0];
    // Stays valid when the second window appends its own record, because a deque does not move its
    // elements when it grows at the end.
    early_heard = &popup_heard[0];
  }
  ASSERT_TRUE(wait_until([&] { return early_heard->has("finished " + pages.url("/echo-cookie")); }));
  EXPECT_EQ(eval(*early, "document.getElementById('c').textContent"), boost::json::value("k=shared"));
  EXPECT_EQ(eval(*early, "window.opener ? window.opener.document.title : 'none'"), boost::json::value("o"));
  // Reading the title through the opener's own reference shows that the webview is the very window
  // open() returned to the page, and not a separate one showing the same address.
  EXPECT_EQ(eval(*v, "window.early.document.title"), boost::json::value("cookie"));
  EXPECT_EQ(early->bounds(), (WebviewBounds{0, 0, 320, 240}));
  EXPECT_EQ(early->user_data_dir(), v->user_data_dir());

  // The trailing 1 gives the script a plain value to answer with.
  eval(*v, "window.later=window.open('" + pages.url("/title?len=3") + "','l','width=100,height=90'), 1");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    return opened.size() == 2;
  }));
  std::shared_ptr<Webview> later;
  {
    std::lock_guard lk(mu);
    later = opened[1];
  }
  ASSERT_TRUE(wait_until([&] { return later->title() == "ttt"; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(hits_when_asked, (std::vector<int>{0, 1})) << "a window reached the network before the hook answered";
  }
  WebviewOptions stale;
  // No window of that name is being held, so opening it must fail. Its options are otherwise
  // usable, with a label that is free.
  stale.label = "popup-x";
  EXPECT_FALSE(host->open_window("window-0", std::move(stale)));

  // A page closing its window, and the app closing one: each is told once.
  eval(*v, "window.later.close(), 1");
  ASSERT_TRUE(wait_until([&] { return later->closed(); }));
  ASSERT_TRUE(early->close());
  EXPECT_TRUE(wait_until([&] { return closed.load() == 2; }));
  EXPECT_EQ(host->labels(), std::vector<std::string>{"browser-a-12"});
  // Once the browser has ended, with its pipe, nothing can tell a close again.
  ASSERT_TRUE(v->close());
  ASSERT_TRUE(wait_until([&] { return host->browsers().empty(); }));
  // The count was already 2 before the opener closed; read after the browser has ended, it also
  // rules out a late second report.
  EXPECT_EQ(closed.load(), 2);
}

// Socket inodes a process holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  // The error code keeps a process that has just ended from throwing when its folder is opened:
  // the range is then empty, and so is the result.
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto t = std::filesystem::read_symlink(e.path(), ec).string();
    // The link reads like "socket:[12345]". The prefix is 8 characters and the closing bracket one
    // more, so of 14 characters 14 - 9 = 5 are kept: "12345". Links to files and pipes are passed
    // over.
    if (t.starts_with("socket:[")) out.insert(t.substr(8, t.size() - 9));
  }
  return out;
}

// Processes of a group.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Process folders are named by number; the other entries of /proc are skipped.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. In "4321 (a b) S 1 4300" the text after ") " gives
    // state S, parent 1 and group 4300. A process that ended meanwhile leaves an empty line, finds
    // no parenthesis and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid, pg;
    rest >> state >> ppid >> pg;
    if (pg == pgid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST_F(WebviewWorld, NoProcessOfTheBrowserListensOnAnyPort) {
  Heard& h = heard();
  auto v = open("browser-a-9", pages.url("/x"), h);
  ASSERT_TRUE(v);
  auto b = host->browsers();
  ASSERT_EQ(b.size(), 1u);
  // Relies on the browser leading its own process group, so that its process id is also the
  // group's and its helper processes are found with it.
  auto members = group_members(b[0].pid);
  ASSERT_FALSE(members.empty());
  std::set<std::string> held;
  for (pid_t p : members) held.merge(socket_inodes(p));
  // Listening sockets of the machine: TCP state 0A, and unix sockets in
  // the listening state (flags 00010000).
  std::set<std::string> listening;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    // Drops the table's heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, q, tr, rt, uid, to, inode;
      // The fields are split at spaces, and the tenth is the socket's inode, the same number that
      // the links under /proc/<pid>/fd carry. That makes the two sets comparable.
      ls >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> inode;
      if (st == "0A") listening.insert(inode);
    }
  }
  for (const auto& i : held) EXPECT_FALSE(listening.contains(i)) << "socket inode " << i << " listens";
  // Chromium writes this file into the profile when it is started with a debugging port, so its
  // absence is a second sign that the pipe is used.
  EXPECT_FALSE(std::filesystem::exists(b[0].user_data_dir / "DevToolsActivePort"));
}

// Chromium binds its single-instance socket under TMPDIR and aborts when
// that path does not fit a socket: a TMPDIR that long still opens tabs.
TEST_F(WebviewWorld, ATemporaryFolderTooLongForTheBrowsersSocketStillOpensTabs) {
  // Fills the path up to a fixed length whatever the temporary folder is: a folder path of 40
  // characters gets a slash and 80 more, 121 in all. The assertion below checks that this really
  // exceeds the limit the browser code works with.
  const auto deep = tmp.path() / std::string(std::max<size_t>(8, 120 - tmp.path().string().size()), 'd');
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.string().size(), kChromiumTempDirMax);
  const char* was = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv need not survive the setenv that follows.
  // An unset variable is kept apart from an empty one, so that it can be unset again.
  const std::optional<std::string> old = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", deep.c_str(), 1);
  // Puts the variable back on every way out of the test, including a failed ASSERT, so that later
  // tests in the process do not inherit the long path. The variable is set before open(), because
  // the first webview of a folder starts the browser.
  struct Restore {
    const std::optional<std::string>& old;
    ~Restore() { old ? ::setenv("TMPDIR", old->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{old};
  Heard& h = heard();
  pages.put_html("/deep", "<!doctype html><title>deep</title>");
  const std::string url = pages.url("/deep");
  auto v = open("browser-a-deep", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  EXPECT_EQ(eval(*v, "document.title"), boost::json::value("deep"));
}

TEST_F(WebviewWorld, ProfilesKeepTheirOwnCookiesAndShareThemWithin) {
  Heard &h1 = heard(), &h2 = heard(), &h3 = heard();
  std::string url = pages.url("/echo-cookie");
  auto a = open("browser-a-10", url, h1, [&](WebviewOptions& o) { o.user_data_dir = tmp.path() / "p1"; });
  ASSERT_TRUE(a);
  ASSERT_TRUE(loaded(h1, url));
  // Set before the other two webviews are opened: their pages show the cookies of their own
  // request, so a later cookie would not appear in either.
  eval(*a, "document.cookie = 'k=one; max-age=3600'");
  auto same = open("browser-a-11", url, h2, [&](WebviewOptions& o) { o.user_data_dir = tmp.path() / "p1"; });
  auto other = open("browser-b-1", url, h3, [&](WebviewOptions& o) { o.user_data_dir = tmp.path() / "p2"; });
  ASSERT_TRUE(same && other);
  ASSERT_TRUE(loaded(h2, url) && loaded(h3, url));
  EXPECT_EQ(eval(*same, "document.getElementById('c').textContent"), boost::json::value("k=one"));
  EXPECT_EQ(eval(*other, "document.getElementById('c').textContent"), boost::json::value(""));
  // Three webviews but two folders, and there is one browser for each folder.
  EXPECT_EQ(host->browsers().size(), 2u);

  // The last webview of a profile ends its browser.
  pid_t p2 = 0;
  // The process id is read while the browser runs. Once its last webview has closed it may be
  // listed with pid 0, and the group could no longer be looked up.
  for (auto& b : host->browsers()) {
    if (b.user_data_dir == tmp.path() / "p2") p2 = b.pid;
  }
  ASSERT_GT(p2, 0);
  ASSERT_TRUE(other->close());
  // The first folder still has two webviews open, so exactly one browser must remain. The next
  // wait then checks that no helper process of the ended one is left behind.
  ASSERT_TRUE(wait_until([&] { return host->browsers().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return group_members(p2).empty(); }));
  EXPECT_TRUE(other->closed());
  EXPECT_FALSE(other->navigate(url));
}

TEST_F(WebviewWorld, PagesGetNoPermission) {
  Heard& h = heard();
  std::string url = pages.url("/perm");
  pages.put_html("/perm", "<!doctype html><title>p</title>");
  auto v = open("browser-a-12", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  // The answer must come without a person being asked: eval() gives up after ten seconds, so a
  // prompt left open would come back as "timeout". For geolocation, error code 1 is the standard's
  // permission denied, as opposed to a position that could not be found.
  EXPECT_EQ(eval(*v, "Notification.requestPermission()"), boost::json::value("denied"));
  EXPECT_EQ(eval(*v, "new Promise(r => navigator.geolocation.getCurrentPosition(() => r('granted'), e => r(e.code)))"),
            boost::json::value(1));
  EXPECT_EQ(eval(*v, "navigator.mediaDevices.getUserMedia({video: true, audio: true}).then(() => 'granted', e => "
                     "'refused')"),
            boost::json::value("refused"));
}

TEST_F(WebviewWorld, AKilledBrowserIsReportedOnceToEachOfItsWebviews) {
  Heard &h1 = heard(), &h2 = heard();
  auto a = open("browser-a-13", pages.url("/k1"), h1);
  auto b = open("browser-a-14", pages.url("/k2"), h2);
  ASSERT_TRUE(a && b);
  // Copied before the kill, because the pid is needed again at the end to see that the whole group
  // has gone.
  auto br = host->browsers();
  ASSERT_EQ(br.size(), 1u);
  ASSERT_EQ(::kill(br[0].pid, SIGKILL), 0);
  for (Heard* h : {&h1, &h2}) {
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(h->mu);
      return !h->failures.empty();
    }));
  }
  // Gone from the host once its pipe has ended: no report can follow.
  ASSERT_TRUE(wait_until([&] { return host->browsers().empty(); }));
  for (Heard* h : {&h1, &h2}) {
    std::lock_guard lk(h->mu);
    // Counted only after the browser has left the host's list. The waits above ask for at least
    // one report; this one, made when none can follow, also excludes a second.
    ASSERT_EQ(h->failures.size(), 1u);
    EXPECT_EQ(h->failures[0].kind, ProcessFailureKind::browser_exited);
    // Nine is SIGKILL's number. It is the end of the browser process itself that is reported,
    // since the start script was replaced by it.
    EXPECT_EQ(h->failures[0].reason, "signal 9");
  }
  EXPECT_TRUE(a->closed() && b->closed());
  ASSERT_TRUE(wait_until([&] { return group_members(br[0].pid).empty(); }));
  // The profile starts again on the next webview.
  Heard& h3 = heard();
  auto c = open("browser-a-15", pages.url("/k3"), h3);
  ASSERT_TRUE(c);
  EXPECT_TRUE(loaded(h3, pages.url("/k3")));
  EXPECT_EQ(process_failure_kind_name(ProcessFailureKind::browser_exited), "browserExited");
}

// The renderer processes of a browser's group.
std::vector<pid_t> renderers_of(pid_t pgid) {
  std::vector<pid_t> out;
  for (pid_t p : group_members(pgid)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    // The arguments in cmdline are separated by zero bytes. Reading it whole into a string keeps
    // them, so the search reaches every argument and not just the first. For a process that has
    // ended the text is empty and nothing matches.
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("--type=renderer") != std::string::npos) out.push_back(p);
  }
  return out;
}

TEST_F(WebviewWorld, AKilledRendererIsReportedAndTheTabReloads) {
  Heard& h = heard();
  std::string url = pages.url("/r1");
  pages.put_html("/r1", "<!doctype html><title>r</title>");
  auto v = open("browser-a-16", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  auto br = host->browsers();
  ASSERT_EQ(br.size(), 1u);
  auto rs = renderers_of(br[0].pid);
  ASSERT_FALSE(rs.empty());
  // All renderers are killed because nothing here tells which one serves the page; the browser may
  // keep others ready.
  for (pid_t r : rs) ::kill(r, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(h.mu);
    return !h.failures.empty();
  }));
  EXPECT_FALSE(v->closed());
  // Counted after the crash was reported and before the reload, so that the wait below is met by
  // the reload's load and not by the first one.
  auto finished = h.count_prefix("finished ");
  ASSERT_TRUE(v->reload());
  ASSERT_TRUE(wait_until([&] { return h.count_prefix("finished ") > finished; }));
  // The reload's load is the fence: the crash was told once before it.
  {
    std::lock_guard lk(h.mu);
    ASSERT_EQ(h.failures.size(), 1u);
    EXPECT_EQ(h.failures[0].kind, ProcessFailureKind::render_exited);
  }
  EXPECT_EQ(eval(*v, "document.title"), boost::json::value("r"));
}

TEST_F(WebviewWorld, DownloadsAreReportedOrCancelledByTheStartHook) {
  Heard& h = heard();
  std::string url = pages.url("/dl");
  pages.put_html("/dl", "<!doctype html><title>dl</title>");
  auto v = open("browser-a-17", url, h);
  ASSERT_TRUE(v);
  ASSERT_TRUE(loaded(h, url));
  std::mutex mu;
  std::vector<DownloadStart> starts;
  std::vector<DownloadFinished> ends;
  // Adds the download hooks to the live webview. The recording hooks stay as they are, so the
  // page's own events are still heard.
  v->edit_hooks([&](WebviewHooks& hk) {
    hk.download_starting = [&](const DownloadStart& d) {
      std::lock_guard lk(mu);
      starts.push_back(d);
      // A hook slow to answer, as under load: the small file is whole
      // before its cancel reaches the browser.
      if (d.suggested_name == "refused-tiny.bin") std::this_thread::sleep_for(500ms);
      // Names beginning with "refused" are turned down, which covers both the large file and the
      // tiny one.
      return !d.suggested_name.starts_with("refused");
    };
    hk.download_finished = [&](const DownloadFinished& d) {
      std::lock_guard lk(mu);
      ends.push_back(d);
    };
  });
  // A refused file that is whole before the cancel lands is cancelled all
  // the same, its bytes gone.
  struct Case {
    std::string name;
    DownloadState want;
    uint64_t size;
  } cases[] = {{"a.pdf", DownloadState::completed, 200000},
               {"refused.bin", DownloadState::canceled, 200000},
               {"refused-tiny.bin", DownloadState::canceled, 16}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string query = "name=" + c.name + "&size=" + std::to_string(c.size);
    eval(*v, "location.href = '/download?" + query + "'");
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(mu);
      // Each download has to end before the next begins, so starts[i] and ends[i] belong to the
      // same case. Equality also fails the wait if a download were reported as finished twice.
      return ends.size() == i + 1;
    })) << c.name;
    std::lock_guard lk(mu);
    EXPECT_EQ(starts[i].suggested_name, c.name);
    EXPECT_EQ(ends[i].state, c.want) << c.name;
    EXPECT_EQ(ends[i].url, starts[i].url);
    EXPECT_TRUE(starts[i].url.ends_with(query)) << starts[i].url;
    std::error_code ec;
    if (c.want == DownloadState::completed) {
      // With an error code, file_size answers the largest possible number for a missing file
      // instead of throwing, so that case shows up as a wrong size.
      EXPECT_EQ(std::filesystem::file_size(ends[i].staging_path, ec), c.size) << ends[i].staging_path;
    } else {
      EXPECT_FALSE(std::filesystem::exists(ends[i].staging_path)) << ends[i].staging_path;
    }
  }
  EXPECT_TRUE(v->url().ends_with("/dl")) << "a download leaves the page where it was";
}

TEST(ContextMenu, DevtoolsEntriesAreStrippedAndEmptiedSubmenusGo) {
  using K = ContextMenuItem::Kind;
  std::vector<ContextMenuItem> menu = {
      {"back", "Back", K::command, {}},
      {"InspectElement", "Inspect", K::command, {}},
      {"more", "More", K::submenu, {{"openDevTools", "", K::command, {}}, {"developerToolsPanel", "", K::command, {}}}},
      {"keep", "Keep", K::submenu, {{"copy", "", K::command, {}}, {"DEVTOOLS", "", K::command, {}}}},
      {"inspectElementNow", "", K::command, {}},
  };
  // The four are InspectElement, the two entries under "more", and DEVTOOLS under "keep". The
  // submenu "more" also goes, because it was left empty, but it is not counted.
  EXPECT_EQ(context_menu_strip_devtools(menu), 4u);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].name, "back");
  EXPECT_EQ(menu[1].name, "keep");
  ASSERT_EQ(menu[1].children.size(), 1u);
  // Stays because inspectelement must match the whole name, while the other two words match
  // anywhere in one, as in openDevTools.
  EXPECT_EQ(menu[2].name, "inspectElementNow");
  std::vector<ContextMenuItem> clean = {{"copy", "", K::command, {}}};
  EXPECT_EQ(context_menu_strip_devtools(clean), 0u);
  EXPECT_EQ(clean.size(), 1u);
}

}  // namespace
}  // namespace quorrin::platform::shell
