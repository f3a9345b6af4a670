// Switching the pane back to a warm tab: `browser_tab_open_shown` for a tab
// whose webview was kept warm (detained) when another took the pane, from
// the call until its "browser:state" is emitted (the tab that held the pane
// detained, the warm one adopted, its bounds applied), against
//   - a bare DevTools client on its own headless Chromium over the same pipe
//     bringing an already loaded page to the front (`Page.bringToFront`, two
//     loaded pages taken in turn) until its answer, or `Target.activateTarget`
//     on them, whichever is faster in the run; goal p50 at most 1.5x;
//   - opening the same tab cold (its webview closed first: a new webview in
//     the profile's running Chromium, loaded) until its "browser:state" says
//     loaded; goal p50 at most 0.2x.
// All three in one run, interleaved round by round, the same page from the
// loopback page server.
//
//   browser_warm_bench [rounds] [runs]   (default 30 rounds, 3 runs)
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "plugin/browser/holds.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/app_state.h"
#include "platform/shell/chromium_browser.h"
#include "tests/support/page_server.h"

namespace {

namespace qa = quorrin::agents;
namespace qb = quorrin::agents::browser;
namespace sh = quorrin::platform::shell;
using quorrin::bench::Clock;
using namespace std::chrono_literals;

// The page's events: waits for a "browser:state" of a tab (loaded, when asked).
class StateSignal : public quorrin::vuvudazid::AppEvents {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    if (event != "browser:state") return {};
    std::lock_guard lk(mu_);
    if (!want_.empty() && payload.find(want_) != std::string_view::npos &&
        (!want_loaded_ || payload.find("\"loading\":false") != std::string_view::npos)) {
      hit_ = true;
      cv_.notify_all();
    }
    return {};
  }
  void arm(std::string_view tab, bool loaded) {
    std::lock_guard lk(mu_);
    want_ = "\"tabId\":\"" + std::string(tab) + "\"";
    want_loaded_ = loaded;
    hit_ = false;
  }
  bool wait() {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, 20s, [&] { return hit_; });
    want_.clear();
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string want_;
  bool want_loaded_ = false, hit_ = false;
};

// The bare client: one Chromium with two loaded pages.
struct BareFront {
  std::unique_ptr<sh::ChromiumProcess> proc;
  std::vector<std::string> sessions, targets;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> loads;

  BareFront(const std::filesystem::path& dir, const std::string& url) {
    auto p = sh::ChromiumProcess::launch(sh::ChromiumLaunch{"/usr/bin/chromium", dir, {}});
    if (!p) throw std::runtime_error(p.error());
    proc = std::move(*p);
    proc->pipe().start(
        [this](sh::DevToolsEvent& e) {
          if (e.method != "Page.loadEventFired") return;
          std::lock_guard lk(mu);
          ++loads[e.session];
          cv.notify_all();
        },
        [](const std::string&) {});
    for (int i = 0; i < 2; ++i) {
      auto c = proc->pipe().call_wait("Target.createTarget", {{"url", "about:blank"}}, {}, 10s);
      std::string target = c->at("targetId").as_string().c_str();
      auto a = proc->pipe().call_wait("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}, 10s);
      std::string s = a->at("sessionId").as_string().c_str();
      proc->pipe().call_wait("Page.enable", {}, s, 10s);
      proc->pipe().send("Page.navigate", {{"url", url}}, s);
      std::unique_lock lk(mu);
      cv.wait_for(lk, 20s, [&] { return loads[s] > 0; });
      sessions.push_back(s);
      targets.push_back(target);
    }
  }
  double front(int i) {
    auto t = Clock::now();
    auto r = proc->pipe().call_wait("Page.bringToFront", {}, sessions[static_cast<size_t>(i % 2)], 10s);
    if (!r) std::fprintf(stderr, "bringToFront: %s\n", r.error().c_str());
    return quorrin::bench::ms_since(t);
  }
  // The same through the browser's target domain.
  double activate(int i) {
    auto t = Clock::now();
    auto r = proc->pipe().call_wait("Target.activateTarget", {{"targetId", targets[static_cast<size_t>(i % 2)]}}, {}, 10s);
    if (!r) std::fprintf(stderr, "activateTarget: %s\n", r.error().c_str());
    return quorrin::bench::ms_since(t);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  quorrin::test_support::TempDir tmp{"quorrin-warm-bench"};
  quorrin::test_support::PageServer pages;
  std::string page = "<!doctype html><title>warm</title><style>p{font:14px sans-serif}</style>";
  for (int i = 0; i < 200; ++i) page += "<p>line " + std::to_string(i) + " of a page kept warm</p>";
  pages.put_html("/p", page);
  const std::string url = pages.url("/p");
  const auto parsed = qb::browser_url_validate(url);

  auto signal = std::make_shared<StateSignal>();
  qa::AppState st;
  st.events = signal;
  st.folders = std::make_shared<quorrin::vuvudazid::FixedAppFolders>(tmp.path() / "config", tmp.path() / "data",
                                                                     std::nullopt);
  sh::WebviewHostConfig hc;
  hc.default_user_data_dir = tmp.path() / "ours";
  auto host = sh::make_chromium_webview_host(std::move(hc));
  auto shell = std::make_shared<qb::BrowserShell>();
  shell->webviews = host.get();
  shell->main_window = [] { return true; };
  shell->ui_origin = [] { return std::string("http://127.0.0.1:1"); };
  auto& b = st.get<qb::BrowserState>();
  b.shell = shell;
  const qb::PaneRect pane{0, 40, 1200, 760};
  auto show = [&](std::string_view tab) {
    return qb::browser_tab_open_shown(st, "a", tab, *parsed, "default", pane, true, Clock::now());
  };
  // Both tabs loaded; "t1" shown, "t2" warm.
  for (const char* tab : {"t2", "t1"}) {
    signal->arm(tab, true);
    if (!show(tab) || !signal->wait()) {
      std::fprintf(stderr, "tab %s did not open\n", tab);
      return 1;
    }
  }
  BareFront bare(tmp.path() / "bare", url);
  for (int i = 0; i < 3; ++i) bare.front(i);

  bool met_all = true;
  std::string shown = "t1", warm = "t2";
  for (int run = 0; run < runs; ++run) {
    std::vector<double> ours, front, activated, cold;
    for (int r = 0; r < rounds; ++r) {
      // Back to the warm tab: the shown one goes warm in its place.
      if (!host->find(qb::browser_webview_key("a", warm))) {
        std::fprintf(stderr, "no warm webview to switch to (memory load at 90%% or more?)\n");
        return 1;
      }
      signal->arm(warm, false);
      auto t = Clock::now();
      if (!show(warm) || !signal->wait()) {
        std::fprintf(stderr, "the warm switch failed\n");
        return 1;
      }
      ours.push_back(quorrin::bench::ms_since(t));
      std::swap(shown, warm);
      front.push_back(bare.front(r));
      activated.push_back(bare.activate(r));
      // The warm tab opened cold: its webview closed first.
      if (auto d = qb::browser_detained_take(b, "a", warm)) qb::browser_tab_close(st, *d);
      signal->arm(warm, true);
      t = Clock::now();
      if (!show(warm) || !signal->wait()) {
        std::fprintf(stderr, "the cold open failed\n");
        return 1;
      }
      cold.push_back(quorrin::bench::ms_since(t));
      std::swap(shown, warm);
    }
    const double o = quorrin::bench::p50(ours), c = quorrin::bench::p50(cold);
    const double fb = quorrin::bench::p50(front), fa = quorrin::bench::p50(activated);
    const double f = std::min(fb, fa);
    const bool met_front = o <= 1.5 * f, met_cold = o <= 0.2 * c;
    met_all = met_all && met_front && met_cold;
    std::printf(
        "run %d: warm switch to browser:state p50 %.3f ms (spread %.3f) | bare to the front p50 %.3f ms "
        "(bringToFront %.3f, activateTarget %.3f): %.3fx, goal 1.5x %s | cold open to loaded p50 %.1f ms (spread "
        "%.1f): %.4fx, goal 0.2x %s | live pages %zu | load %s\n",
        run + 1, o, quorrin::bench::spread(ours), f, fb, fa, o / f, met_front ? "met" : "MISSED",
        c, quorrin::bench::spread(cold), o / c, met_cold ? "met" : "MISSED", host->labels().size(),
        quorrin::bench::loadavg().c_str());
    std::fflush(stdout);
  }
  host->close_all();
  return met_all ? 0 : 2;
}
