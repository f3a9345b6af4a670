// Opening a remembered tab: a webview created from its remembered URL in its
// profile's running Chromium (a new page target, armed with the init script,
// the request veto and the frame auto-attach, then navigated) until the
// layer reports the page's load, against a bare client of the same pipe on
// another Chromium (launch done, one page attached) sending one
// Page.navigate to the same page until Page.loadEventFired. Rounds are
// interleaved; goal p50 at most 1.3x. A bare createTarget + navigate is
// printed beside it, the floor of a road that makes a new page.
//
//   browser_open_bench [rounds] [runs]   (default 20 rounds, 3 runs)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "platform/shell/chromium_browser.h"
#include "platform/shell/webview.h"
#include "tests/support/page_server.h"

namespace {

using namespace quorrin;
using namespace quorrin::platform::shell;
using bench::Clock;

// The bare client: one Chromium, one page attached, its load events counted.
struct Bare {
  std::unique_ptr<ChromiumProcess> proc;
  std::string session;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t loads = 0;
  std::map<std::string, uint64_t> loads_by_session;

  explicit Bare(const std::filesystem::path& dir) {
    auto p = ChromiumProcess::launch(ChromiumLaunch{"/usr/bin/chromium", dir, {}});
    if (!p) throw std::runtime_error(p.error());
    proc = std::move(*p);
    proc->pipe().start(
        [this](DevToolsEvent& e) {
          if (e.method != "Page.loadEventFired") return;
          std::lock_guard lk(mu);
          ++loads_by_session[e.session];
          cv.notify_all();
        },
        [](const std::string&) {});
    session = attach(proc->pipe().call_wait("Target.createTarget", {{"url", "about:blank"}}, {}, std::chrono::seconds(10))
                         ->at("targetId")
                         .as_string()
                         .c_str());
  }
  std::string attach(const std::string& target) {
    auto a = proc->pipe().call_wait("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {},
                                    std::chrono::seconds(10));
    std::string s = a->at("sessionId").as_string().c_str();
    proc->pipe().call_wait("Page.enable", {}, s, std::chrono::seconds(10));
    return s;
  }
  // One Page.navigate until its load event.
  double navigate(const std::string& s, const std::string& url) {
    uint64_t before;
    {
      std::lock_guard lk(mu);
      before = loads_by_session[s];
    }
    auto t = Clock::now();
    proc->pipe().send("Page.navigate", {{"url", url}}, s);
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return loads_by_session[s] > before; });
    return bench::ms_since(t);
  }
  // A page made beforehand (as a spare would be), then navigated.
  double premade_navigate(const std::string& url) {
    auto c = proc->pipe().call_wait("Target.createTarget", {{"url", "about:blank"}}, {}, std::chrono::seconds(10));
    std::string target = c->at("targetId").as_string().c_str();
    std::string s = attach(target);
    proc->pipe().call_wait("Runtime.evaluate", {{"expression", "1"}}, s, std::chrono::seconds(10));
    double nav = navigate(s, url);
    proc->pipe().send("Target.closeTarget", {{"targetId", target}}, {});
    return nav;
  }
  // A new page target, attached and navigated, until its load event.
  double create_and_navigate(const std::string& url) {
    auto t = Clock::now();
    auto c = proc->pipe().call_wait("Target.createTarget", {{"url", "about:blank"}}, {}, std::chrono::seconds(10));
    std::string target = c->at("targetId").as_string().c_str();
    std::string s = attach(target);
    double nav = navigate(s, url);
    (void)nav;
    double total = bench::ms_since(t);
    proc->pipe().send("Target.closeTarget", {{"targetId", target}}, {});
    return total;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  test_support::TempDir tmp("quorrin-browser-open-bench");
  test_support::PageServer pages;
  std::string body = "<!doctype html><title>remembered</title><style>p{font:14px sans-serif}</style>";
  for (int i = 0; i < 200; ++i) body += "<p>line " + std::to_string(i) + " of a remembered page</p>";
  pages.put_html("/page", body);
  const std::string url = pages.url("/page");
  const std::string init = "window.__marker = 1;";

  WebviewHostConfig hc;
  hc.default_user_data_dir = tmp.path() / "profile";
  auto host = make_chromium_webview_host(hc);
  // The profile's browser is running: another tab of it stays open.
  WebviewOptions anchor;
  anchor.label = "browser-bench-anchor";
  anchor.url = url;
  if (!host->create(anchor)) {
    std::fprintf(stderr, "the profile's browser did not start\n");
    return 1;
  }
  Bare bare(tmp.path() / "bare");
  bare.navigate(bare.session, url);

  bool met_all = true;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> ours, base, fresh, created, started, premade;
    Clock::time_point t0;
    for (int r = 0; r < rounds; ++r) {
      std::mutex mu;
      std::condition_variable cv;
      bool loaded = false;
      WebviewOptions o;
      o.label = "browser-bench-" + std::to_string(run) + "-" + std::to_string(r);
      o.url = url;
      o.init_script = init;
      o.hooks.page_load = [&](PageLoadEvent e, const std::string&) {
        if (e != PageLoadEvent::finished) return;
        std::lock_guard lk(mu);
        loaded = true;
        cv.notify_all();
      };
      o.hooks.page_load = [&, inner = o.hooks.page_load](PageLoadEvent e, const std::string& u) {
        if (e == PageLoadEvent::started) started.push_back(bench::ms_since(t0));
        inner(e, u);
      };
      auto t = Clock::now();
      t0 = t;
      auto v = host->create(std::move(o));
      created.push_back(bench::ms_since(t));
      if (!v) {
        std::fprintf(stderr, "create failed: %s\n", v.error().c_str());
        return 1;
      }
      {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return loaded; });
      }
      ours.push_back(bench::ms_since(t));
      (*v)->close();
      base.push_back(bare.navigate(bare.session, url));
      fresh.push_back(bare.create_and_navigate(url));
      premade.push_back(bare.premade_navigate(url));
    }
    double a = bench::p50(ours), b = bench::p50(base), f = bench::p50(fresh);
    double ratio = a / b;
    bool met = ratio <= 1.3;
    met_all = met_all && met;
    std::printf(
        "run %d: remembered tab to load p50 %.1f ms (spread %.1f) | bare navigate p50 %.1f ms (spread %.1f) | %.2fx "
        "goal 1.3x %s | bare createTarget+navigate p50 %.1f ms (%.2fx of it) | load %s\n",
        run + 1, a, bench::spread(ours), b, bench::spread(base), ratio, met ? "met" : "MISSED", f, a / f,
        bench::loadavg().c_str());
    std::printf("  of it: create() answered %.1f ms, the page committed %.1f ms (p50); a bare page made beforehand "
                "navigated p50 %.1f ms\n",
                bench::p50(created), bench::p50(started), bench::p50(premade));
    std::fflush(stdout);
  }
  std::printf("measured to the layer's load event (the page scripts' paint marker is not built yet)\n");
  return met_all ? 0 : 2;
}
