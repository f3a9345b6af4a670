// hydrate_bench: the real quorrin and tillerd in throw-away folders.
//  - a 4 MiB window of a 200 MiB transcript, from `gui_hydrate` on the
//    page's IPC until "hydrated" reaches the page's event socket, against a
//    raw WebSocket client asking tillerd for the same window (goal: p50 at
//    most 1.3 times the raw client's);
//  - a trivial command of the chat frame (`gui_await_settled`, a blocking
//    body with nothing to wait for) against the shell's trivial invoke
//    (`shell_app_info`) (goal: p50 at most 1.2 times).
// Prints both figures of each pair and their ratio.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "bench/support/app.h"
#include "bench/support/bench.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

namespace bj = boost::json;
namespace ts = quorrin::test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hydrate rounds; each adds one sample to the page figures and one to the raw client's, so both
// medians rest on the same count.
constexpr int kRounds = 15;
// The raw client presents this string itself, while the engine and the app are handed the path of
// the file it is written to, so the file must hold exactly these bytes.
const std::string kToken = "hydrate-bench-token-0123";
// Names the transcript file and stands in its records, in the agent's claudeSessionId and in the
// raw request; all of them must agree for both roads to ask for the same transcript.
const std::string kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

using quorrin::bench::invoke;
using quorrin::bench::ms_since;
using quorrin::bench::p50;
using quorrin::bench::Page;

// Claude Code's folder name for a working folder.
std::string project_dir_name(const std::string& cwd) {
  // Everything but letters and digits becomes a dash, one for one, so the length stays: "/tmp/a_b"
  // gives "-tmp-a-b". The cast matters because isalnum is undefined for negative char values.
  std::string out = cwd;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return out;
}

}  // namespace

int main() {
  // Declared first, so it is destroyed after the engine, the app and the sockets below, whose
  // files lie under it.
  ts::TempDir root("quorrin-hydrate-bench");
  auto data = root / "data";
  auto home = root / "home";
  auto proj = root / "proj";
  std::filesystem::create_directories(data / "quorrin/apps/agents");
  std::filesystem::create_directories(proj);
  ::mkdir((root / "run").c_str(), 0700);
  auto token = data / "quorrin/apps/agents/tillerd-token";
  std::ofstream(token) << kToken;
  std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // 200 MiB of user and assistant records of about 1 KiB each.
  auto tdir = home / ".claude/projects" / project_dir_name(proj.string());
  std::filesystem::create_directories(tdir);
  {
    // The inner block closes this stream, so the whole transcript is flushed before the engine
    // starts.
    std::ofstream t(tdir / (kSession + ".jsonl"), std::ios::binary);
    std::string filler(900, 'x');
    uint64_t written = 0;
    // The loop stops on bytes, not records: it ends with the first record that reaches 209,715,200
    // bytes, so the file overshoots by less than one record. Even i writes a user record, odd i an
    // assistant one, and only user records carry the cwd.
    for (uint64_t i = 0; written < (200ull << 20); ++i) {
      std::string line = (i % 2 == 0 ? R"({"type":"user","cwd":")" + proj.string() + R"(","sessionId":")" + kSession +
                                            R"(","uuid":"u)" + std::to_string(i) + R"(","message":{"role":"user","content":")" +
                                            filler + R"("}})"
                                      : R"({"type":"assistant","sessionId":")" + kSession + R"(","uuid":"a)" + std::to_string(i) +
                                            R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + filler +
                                            R"("}]}})") +
                         "\n";
      t << line;
      written += line.size();
    }
  }
  // The id "bench-1" comes back in the page's commands, in the event name waited for and in the
  // raw client's envelope; change them together.
  bj::object agent{{"id", "bench-1"}, {"kind", "claude"}, {"label", "bench"}, {"createdAt", 1}, {"uiMode", "gui"},
                   {"bare", true}, {"claudeSessionId", kSession}, {"targetLocked", true}};
  bj::object doc{{"schemaVersion", 1},
                 {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "p"}, {"path", proj.string()}, {"agents", bj::array{agent}}, {"createdAt", 1}}}}};
  std::ofstream(data / "quorrin/apps/agents/agents.json") << bj::serialize(doc);

  uint16_t port = ts::free_loopback_port();
  auto engine = quorrin::bench::engine_start(TILLERD_BIN, root.path(), port, token, {{"HOME", home.string()}});
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  auto linked = quorrin::bench::linked_app_open(QUORRIN_BIN, root.path(), data, home, port, token);
  if (!linked) return 1;
  const Page& page = linked->page;
  auto& events = linked->events;
  auto raw = ts::WsClient::connect(ts::Endpoint::tcp(port), kToken);
  if (!raw || !(*raw)->hello("raw", "run-raw")) return 1;
  (void)invoke(page, "plugin:agents%7Cgui_subscribe", R"({"agentId":"bench-1"})");

  // Reads in slices of 200 ms so that the 30 s limit is checked even when no frame comes. Both
  // strings must stand in one frame: the first picks this agent's events, the second the finished
  // hydrate. Time counts from the caller's t0, taken before the command is sent, so the command's
  // round trip is included.
  auto page_hydrated = [&](Clock::time_point t0) -> std::optional<double> {
    while (ms_since(t0) < 30000) {
      auto f = events->read_frame(200ms);
      if (f && f->find(R"("event":"gui:event:bench-1")") != std::string::npos && f->find(R"("type":"hydrated")") != std::string::npos)
        return ms_since(t0);
    }
    return std::nullopt;
  };
  std::vector<double> via_page, via_raw, frame, shell;
  size_t window = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    // %7C is the percent-encoded "|" between plugin and command.
    auto r = invoke(page, "plugin:agents%7Cgui_hydrate", R"({"projectId":"p1","agentId":"bench-1"})");
    auto t = page_hydrated(t0);
    // When only the event is missing, the text printed is the command's own reply.
    if (!r.first || !t) {
      std::fprintf(stderr, "page hydrate failed: %s\n", r.second.c_str());
      return 1;
    }
    via_page.push_back(*t);
    bj::object h{{"type", "hydrate"}, {"sessionId", kSession}, {"cwd", proj.string()}, {"attributedOnly", false}};
    t0 = Clock::now();
    (void)(*raw)->send_text(ts::envelope(bj::serialize(h), "bench-1"));
    // Messages of other types are passed over; contains is asked before at, which throws on a
    // missing key. The window is the size of the records serialized again, and the last round's
    // value is the one printed.
    auto got = (*raw)->read_until([&](const bj::value& env) {
      const bj::object* m = env.is_object() && env.as_object().contains("msg") ? &env.at("msg").as_object() : nullptr;
      if (m && m->contains("type") && m->at("type") == "hydrated") {
        window = bj::serialize(m->at("records")).size();
        return true;
      }
      return false;
    }, 30s);
    if (!got) return 1;
    via_raw.push_back(ms_since(t0));
  }
  // The two commands take turns within each pass, so a change in machine load falls on both sets
  // of samples.
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    (void)invoke(page, "plugin:agents%7Cgui_await_settled", R"({"agentId":"bench-1"})");
    frame.push_back(ms_since(t0));
    t0 = Clock::now();
    (void)invoke(page, "shell_app_info", "{}");
    shell.push_back(ms_since(t0));
  }
  std::printf("hydrate window: %zu bytes of records from a 200 MiB transcript, %d rounds\n", window, kRounds);
  // The ratio divides one median by the other, not round by round: 130 ms against 100 ms prints
  // 1.30.
  std::printf("gui_hydrate until the page has it: p50 %.2f ms; raw client: p50 %.2f ms; ratio %.2f (goal <= 1.3)\n",
              p50(via_page), p50(via_raw), p50(via_page) / p50(via_raw));
  std::printf("trivial frame command: p50 %.3f ms; shell invoke: p50 %.3f ms; ratio %.2f (goal <= 1.2)\n", p50(frame),
              p50(shell), p50(frame) / p50(shell));
  ::kill(linked->app.pid(), SIGKILL);
  (void)linked->app.wait_for(10s);
  // A missed goal shows only in the printed ratios; the exit status stays 0.
  return 0;
}
