// Resolving an agent's remembered tab: `browser_tab_resolve_live` for a tab
// with no webview, from the call until the page's paint marker reaches the
// app (webview made, parked, page loaded and painted, marker checked),
// against a bare DevTools client on its own headless Chromium over the same
// pipe creating a target and loading the same page until its load event.
// Both in one run, against the loopback page server; p50 of each, goal
// ours ≤ 1.3 × the bare client's.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "bench/support/bare_devtools.h"
#include "bench/support/bench.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/app_state.h"
#include "platform/shell/chromium_browser.h"
#include "tests/support/page_server.h"

namespace {

namespace qa = quorrin::agents;
namespace qb = quorrin::agents::browser;
namespace sh = quorrin::platform::shell;
namespace bj = boost::json;
using quorrin::bench::Clock;
using namespace std::chrono_literals;

constexpr int kRuns = 30;
constexpr int kWarm = 3;

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  std::string want;
  bool hit = false;
  void arm(std::string w) {
    std::lock_guard lk(mu);
    want = std::move(w);
    hit = false;
  }
  void offer(std::string_view line) {
    std::lock_guard lk(mu);
    if (!want.empty() && line.find(want) != std::string_view::npos) {
      hit = true;
      cv.notify_all();
    }
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return hit; });
  }
};

}  // namespace

int main() {
  quorrin::test_support::TempDir tmp{"quorrin-resolve-bench"};
  quorrin::test_support::PageServer pages;
  std::string page = "<title>bench</title><h1>page</h1>";
  for (int i = 0; i < 200; ++i) page += "<p>line " + std::to_string(i) + " of the page</p>";
  pages.put_html("/p", page);
  const std::string url = pages.url("/p");

  // Ours: the browser's state on the shell's webviews.
  Signal painted;
  quorrin::log::set_sink([&](std::string_view line) { painted.offer(line); });
  std::vector<double> ours;
  {
    qa::AppState st;
    sh::WebviewHostConfig c;
    c.default_user_data_dir = tmp.path() / "ours";
    auto host = sh::make_chromium_webview_host(std::move(c));
    auto shell = std::make_shared<qb::BrowserShell>();
    shell->webviews = host.get();
    shell->main_window = [] { return true; };
    shell->ui_origin = [] { return std::string("http://127.0.0.1:1"); };
    auto& b = st.get<qa::BrowserState>();
    b.shell = shell;
    for (int i = 0; i < kWarm + kRuns; ++i) {
      std::string agent = "b" + std::to_string(i);
      (*b.urls_by_label.lock())[qb::browser_tab_key(agent, "t")] = url;
      painted.arm("browser.paint agent=" + agent + " ");
      auto t0 = Clock::now();
      auto r = qb::browser_tab_resolve_live(st, agent, "t");
      if (!r || !painted.wait(15s)) {
        std::fprintf(stderr, "ours: run %d failed (%s)\n", i, r ? "no paint marker" : r.error().c_str());
        return 1;
      }
      if (i >= kWarm) ours.push_back(quorrin::bench::ms_since(t0));
    }
    host->close_all();
    b.shell.reset();
  }
  quorrin::log::reset_sink();

  // The bare client: one Chromium, a target per load.
  auto bare = quorrin::bench::bare_devtools_loads(tmp.path() / "bare", url, kWarm, kRuns);
  if (!bare) return std::fprintf(stderr, "bare: %s\n", bare.error().c_str()), 1;

  double o = quorrin::bench::p50(ours), bb = quorrin::bench::p50(*bare);
  std::printf("browser_resolve_bench: resolve a remembered tab until its paint marker p50 %.1f ms; "
              "bare DevTools client until the load event p50 %.1f ms; ratio %.2f (goal <= 1.30) %s\n",
              o, bb, o / bb, o / bb <= 1.3 ? "met" : "missed");
  return 0;
}
