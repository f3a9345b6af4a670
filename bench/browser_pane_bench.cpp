// Showing a page in the browser pane: the real quorrin headless, one
// `browser_open` per round over the page's IPC as the dock sends it (a new
// tab of another agent each round, so the webview is made, the page loaded
// and painted; the tab it displaces is kept warm and an older warm one
// closed, as a user's next tab does), until the tab's paint marker has been
// checked by the app (its "browser.paint" line in the app's log), against a
// bare DevTools client on its own headless Chromium loading the same page
// from the same loopback page server until its load event, at its best: its
// page made and attached beforehand, each round one `Page.navigate`. Both in
// one run, one road after the other, the same pause before each round; p50
// of each, goal ours <= 1.5 x the bare client's.
//
//   browser_pane_bench [rounds] [runs] [pause ms]   (default 20 rounds, 3 runs,
//   300 ms before each round of either road, untimed)
//   QUORRIN_BENCH_QUORRIN names another build's quorrin.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/support/bare_devtools.h"
#include "bench/support/bench.h"
#include "tests/support/page_server.h"
#include "tests/support/quorrin_app.h"

namespace {

namespace bj = boost::json;
namespace ts = quorrin::test_support;
using quorrin::bench::Clock;
using namespace std::chrono_literals;

constexpr int kWarm = 3;

// The app's log as it grows: waits for a line holding `needle`.
class LogTail {
 public:
  explicit LogTail(std::filesystem::path file) : file_(std::move(file)) {}
  bool wait(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      }
      if (auto at = text_.find(needle, seen_); at != std::string::npos) {
        seen_ = at + needle.size();
        return true;
      }
      if (text_.size() > needle.size()) seen_ = std::max(seen_, text_.size() - needle.size());
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(200us);
    }
  }
  // The whole-millisecond value of `key` on the last line holding `needle`.
  std::optional<double> value_on(const std::string& needle, const std::string& key) const {
    auto at = text_.rfind(needle);
    if (at == std::string::npos) return std::nullopt;
    auto eol = text_.find('\n', at);
    auto k = text_.find(" " + key + "=", at);
    if (k == std::string::npos || k > eol) return std::nullopt;
    return std::atof(text_.c_str() + k + key.size() + 2);
  }
  ~LogTail() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  std::string text_;
  size_t seen_ = 0;
};

std::string agent_of(int i) { return "b" + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Between two rounds, untimed: the time a user takes to ask for the next
  // tab (0: back to back).
  const int pause_ms = argc > 3 ? std::atoi(argv[3]) : 300;
  const char* other = std::getenv("QUORRIN_BENCH_QUORRIN");
  const std::string binary = other && *other ? other : QUORRIN_BIN;

  ts::TempDir tmp{"quorrin-pane-bench"};
  ts::PageServer pages;
  std::string page = "<title>bench</title><h1>page</h1>";
  for (int i = 0; i < 200; ++i) page += "<p>line " + std::to_string(i) + " of the page</p>";
  pages.put_html("/p", page);
  const std::string url = pages.url("/p");
  const int agents = runs * (kWarm + rounds);

  ts::AppStart s;
  s.binary = binary;
  s.data = tmp.path() / "data";
  s.run = tmp.path() / "run";
  s.home = tmp.path() / "home";
  s.output = tmp.path() / "app.out";
  for (const auto& d : {s.data, s.run, s.home, tmp.path() / "work"}) std::filesystem::create_directories(d);
  std::filesystem::permissions(s.run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // One project of as many agents as rounds, each a chat agent.
  bj::array list;
  for (int i = 0; i < agents; ++i)
    list.push_back(bj::object{{"id", agent_of(i)}, {"kind", "claude"}, {"label", agent_of(i)}, {"createdAt", 1718000000},
                              {"model", "opus"}, {"effort", "default"}, {"uiMode", "gui"}, {"bare", true},
                              {"permissionMode", "acceptEdits"}, {"clonePath", (tmp.path() / "work").string()}});
  {
    auto dir = s.data / "quorrin" / "apps" / "agents";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "agents.json")
        << bj::serialize(bj::object{{"schemaVersion", 1},
                                    {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "bench"},
                                                                      {"path", (tmp.path() / "work").string()},
                                                                      {"createdAt", 1718000000}, {"agents", list}}}}});
  }
  // No engine; the displaced tabs may stay warm.
  std::ofstream(tmp.path() / "memory-load") << 50 << "\n";
  s.env = {{"QUORRIN_TEST_ENGINE_ATTACH", "1"}, {"QUORRIN_TEST_MEMORY_LOAD_FILE", (tmp.path() / "memory-load").string()}};
  auto app = ts::app_start(s);
  if (!app) return std::fprintf(stderr, "quorrin: %s\n", app.error().c_str()), 1;
  auto p = ts::page_find(ts::app_url_file(s.run));
  if (!p) return std::fprintf(stderr, "quorrin: no page address\n"), 1;
  ts::wait_for([&] { return ts::agents_call(*p, "pty_is_alive", {{"sessionKey", "none"}}).second.find("not found") == std::string::npos; }, 10s);
  LogTail log(ts::app_log_file(s.data));

  const bj::object bounds{{"x", 300}, {"y", 60}, {"width", 640}, {"height", 600}};
  std::vector<double> ours_p50, bare_p50;
  int agent = 0;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> ours, opened;
    for (int i = 0; i < kWarm + rounds; ++i, ++agent) {
      const std::string id = agent_of(agent);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      auto t0 = Clock::now();
      auto [outcome, body] = ts::agents_call(*p, "browser_open",
                                             {{"projectId", "p1"}, {"agentId", id}, {"tabId", "t"}, {"url", url},
                                              {"bounds", bounds}, {"navigate", true}});
      if (outcome != "ok") return std::fprintf(stderr, "ours: browser_open %s: %s\n", outcome.c_str(), body.c_str()), 1;
      if (!log.wait("DEBUG browser.paint agent=" + id + " committed=true", 15s))
        return std::fprintf(stderr, "ours: no paint marker for %s\n", id.c_str()), 1;
      if (i >= kWarm) {
        ours.push_back(quorrin::bench::ms_since(t0));
        opened.push_back(log.value_on("INFO browser.open agent=" + id + " ", "took_ms").value_or(-1));
      }
    }
    auto bare = quorrin::bench::bare_devtools_loads(tmp.path() / ("bare" + std::to_string(run)), url, kWarm, rounds,
                                                    {false, std::chrono::milliseconds(pause_ms)});
    if (!bare) return std::fprintf(stderr, "bare: %s\n", bare.error().c_str()), 1;
    ours_p50.push_back(quorrin::bench::p50(ours));
    bare_p50.push_back(quorrin::bench::p50(*bare));
    const double o = ours_p50.back(), b = bare_p50.back();
    std::printf("browser_pane_bench run %d: browser_open over the page's IPC until the paint marker p50 %.1f ms; "
                "bare DevTools client until the load event p50 %.1f ms; ratio %.2f (goal <= 1.50) %s; "
                "of ours, the open itself (to the webview made) p50 %.0f ms\n",
                run + 1, o, b, o / b, o / b <= 1.5 ? "met" : "missed", quorrin::bench::p50(opened));
    std::fflush(stdout);
  }
  std::printf("browser_pane_bench: load %s\n", quorrin::bench::loadavg().c_str());
  // Ended as Quit ends it, so its tabs' Chromium goes with it; ours, not yet
  // reaped, so the pid is still the app's.
  ::kill(app->pid(), SIGTERM);
  if (auto r = app->wait_for(15s); !r || !*r) app->terminate();
  return 0;
}
