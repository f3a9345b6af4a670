// The page's `vuvudazid_load` of a large document (200 projects, 2,000
// agents, 5,000 tasks) through the real quorrin's IPC, against reading and
// parsing the same agents.json with boost::json in this process, in the same
// run and interleaved. Goal: the load's p50 and p99 within 3x of the
// baseline. Then a project folder's `mv` to the page's
// "agents:vuvudazid-changed" event (its floor is the watch's 250 ms quiet).
//
//   projects_bench [loads] [moves]      (default 100 and 10)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

using namespace quorrin;
namespace bj = boost::json;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile over indexes 0 to n-1. With 100 samples, 0.5 picks index 50, 0.99 picks
// 98 (98.51 cut down) and 1.0 picks 99, the largest. The vector is taken by value, so sorting
// leaves the caller's samples in their order. It must not be empty, as size() - 1 would wrap:
// loads is at least 2, and lag is checked before use.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Eight digits with leading zeros, so 36 gives "00000024"; the ninth char holds the terminator.
std::string hex8(uint32_t n) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", n);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so such an argument ends up at the lower bound,
  // not at the default.
  int loads = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
  int moves = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  test_support::TempDir root("projects-bench");
  auto data = root / "data", run = root / "run", home = root / "home", work = root / "work";
  // The run folder is left out here because it needs mode 0700, as a private XDG runtime folder.
  for (const auto& d : {data, home, work}) stdfs::create_directories(d);
  ::mkdir(run.c_str(), 0700);

  // The document, written where the app looks for it.
  bj::array projects;
  // One counter serves projects, agents and tasks, so no id repeats across the document. Project 0
  // gives 1 to 10 to its agents, 11 to 35 to its tasks and takes 36 itself; project 1 starts at
  // 37.
  uint32_t n = 1;
  for (int p = 0; p < 200; ++p) {
    // The folders must really exist: the second half of the bench renames them and waits for the
    // app to notice.
    auto dir = work / ("project-" + std::to_string(p));
    stdfs::create_directories(dir);
    bj::array agents, tasks;
    for (int a = 0; a < 10; ++a)
      agents.push_back(bj::object{{"id", hex8(n++)}, {"kind", "claude"}, {"label", "agent " + std::to_string(a + 1)},
                                  {"createdAt", 1700000000 + a}, {"model", "opus"}, {"uiMode", "gui"}});
    for (int t = 0; t < 25; ++t)
      tasks.push_back(bj::object{{"id", hex8(n++)}, {"title", "Task " + std::to_string(t)},
                                 {"details", "Something to do in project " + std::to_string(p)},
                                 {"createdAt", 1700000000 + t}, {"status", "todo"}});
    projects.push_back(bj::object{{"id", hex8(n++)}, {"name", dir.filename().string()}, {"path", dir.string()},
                                  {"agents", agents}, {"createdAt", 1700000000}, {"tasks", tasks}});
  }
  bj::object doc{{"schemaVersion", 2}, {"projects", projects}};
  auto agents_dir = data / "quorrin" / "apps" / "agents";
  stdfs::create_directories(agents_dir);
  // Written before the app is spawned, and read again by the baseline. The stream is a temporary,
  // so the file is flushed and closed by the end of its statement.
  auto file = agents_dir / "agents.json";
  { std::ofstream(file) << bj::serialize(doc); }

  platform::Command c{QUORRIN_BIN, {}};
  c.env = {{"XDG_DATA_HOME", data.string()},  {"XDG_RUNTIME_DIR", run.string()}, {"HOME", home.string()},
           {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt}, {"QUORRIN_TEST_ENGINE_ATTACH", "1"},
           // Engine slots of its own, off the fixed ports a running app uses.
           {"QUORRIN_TEST_ENGINE_PORTS", std::to_string(test_support::free_loopback_port()) + "," +
                                             std::to_string(test_support::free_loopback_port())}};
  auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  if (!child) {
    std::fprintf(stderr, "quorrin did not start: %s\n", child.error().message().c_str());
    return 1;
  }
  std::string url;
  // Waits for the key, not just for the file, since the port and key are both cut from this text.
  // A failed read counts as empty and is tried again, for about 20 s of pauses in all.
  for (int i = 0; i < 1000 && url.find("#key=") == std::string::npos; ++i) {
    url = fs::read_file(run / "com.quorrin.nightly-window-url").value_or("");
    std::this_thread::sleep_for(20ms);
  }
  auto port = static_cast<uint16_t>(std::stoi(url.substr(url.find(':', 7) + 1)));
  // Trailing newlines have to go, because the key is placed inside a header line and a newline
  // would end that line early.
  std::string key = url.substr(url.find("#key=") + 5);
  while (!key.empty() && key.back() == '\n') key.pop_back();
  std::string host = "127.0.0.1:" + std::to_string(port);
  // %7C is the escaped "|" of the command name, and Content-Length 2 is the "{}" body. The text is
  // built once, so the timed loads don't pay for it.
  std::string req = "POST /ipc/plugin:agents%7Cvuvudazid_load HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\nx-quorrin-key: " + key + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n{}";
  // Returns the size of the answered body, or 0 for a failed exchange or an answer without the ok
  // header. Callers use 0 as "not ready" or "failed".
  auto load = [&] {
    auto a = test_support::http_exchange(test_support::Endpoint::tcp(port), req, 30s);
    return a && a->raw.find("x-quorrin-ipc: ok") != std::string::npos ? a->body.size() : 0;
  };
  for (int i = 0; i < 200 && load() == 0; ++i) std::this_thread::sleep_for(25ms);  // setup answers the page
  size_t bytes = load();

  std::vector<double> app, base;
  // Taking both samples in each round lets a change in machine load fall on both sides of the
  // ratio.
  for (int i = 0; i < loads; ++i) {
    auto t0 = Clock::now();
    if (load() == 0) std::fprintf(stderr, "a load failed\n");
    app.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    auto text = fs::read_file(file).value_or("");
    boost::system::error_code ec;
    auto v = bj::parse(text, ec);
    if (ec || !v.is_object()) std::fprintf(stderr, "the baseline parse failed\n");
    // The clock is read while text and v are still alive, so freeing the parsed tree is not part
    // of the baseline.
    base.push_back(ms(Clock::now() - t0));
  }
  std::printf("vuvudazid_load: 200 projects, 2000 agents, 5000 tasks, %zu bytes answered, %d loads\n", bytes, loads);
  std::printf("  app       p50 %.2f ms  p99 %.2f ms\n", percentile(app, 0.5), percentile(app, 0.99));
  std::printf("  baseline  p50 %.2f ms  p99 %.2f ms  (read + boost::json::parse)\n", percentile(base, 0.5),
              percentile(base, 0.99));
  // Each ratio divides one percentile by the other, not round by round: an app p50 of 6 ms over a
  // baseline of 2.5 ms prints 2.40x. Both ratios must be within 3 for "met".
  double r50 = percentile(app, 0.5) / percentile(base, 0.5), r99 = percentile(app, 0.99) / percentile(base, 0.99);
  std::printf("  ratio     p50 %.2fx  p99 %.2fx  (goal <= 3x: %s)\n", r50, r99, r50 <= 3 && r99 <= 3 ? "met" : "missed");

  // A folder moved: to the page's event.
  test_support::WsClient::Options o;
  o.path = "/events";
  // A browser page can't set its own headers on a WebSocket, but it can name a subprotocol, so the
  // key travels there instead of in x-quorrin-key.
  o.headers = {{"Host", host}, {"Origin", "http://" + host}, {"Sec-WebSocket-Protocol", "quorrin-key." + key}};
  auto ws = test_support::WsClient::connect(test_support::Endpoint::tcp(port), o);
  if (!ws) {
    std::fprintf(stderr, "no event socket: %s\n", ws.error().c_str());
  } else {
    std::this_thread::sleep_for(6s);  // past one poll: the parents are watched
    std::vector<double> lag;
    for (int i = 0; i < moves; ++i) {
      // Each round moves a project not yet touched, so moves can't exceed the 200 folders made
      // above; rename throws when the source is missing.
      auto from = work / ("project-" + std::to_string(i)), to = work / ("moved-" + std::to_string(i));
      auto t0 = Clock::now();
      stdfs::rename(from, to);
      bool got = false;
      // Frames for other events are read and passed over until the wanted one arrives or 10 s are
      // gone. The clock started before the rename, so the rename's own time is included.
      while (!got && Clock::now() - t0 < 10s) {
        auto f = (*ws)->read_frame(100ms);
        got = f && f->find("agents:vuvudazid-changed") != std::string::npos;
      }
      // A move without an event adds no sample; the report shows it as a lower count, such as 9 of
      // 10.
      if (got) lag.push_back(ms(Clock::now() - t0));
      // Longer than the 250 ms quiet, so the next move is not folded into this one's event.
      std::this_thread::sleep_for(400ms);
    }
    if (!lag.empty())
      std::printf("folder mv to event: %zu of %d moves, p50 %.0f ms  max %.0f ms  (floor: the 250 ms quiet)\n", lag.size(),
                  moves, percentile(lag, 0.5), percentile(lag, 1.0));
  }
  ::kill(child->pid(), SIGKILL);
  (void)child->wait_for(10s);
  // A missed goal still exits with 0; only the printed text tells.
  return 0;
}
