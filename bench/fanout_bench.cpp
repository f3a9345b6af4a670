// Fan-out of one agent's events to many WebSocket clients, end to end: the
// real tillerd, one agent whose harness (this program, run with --harness)
// writes 1 KiB records as fast as its stdout takes them, and 1, 8 and 32
// clients on loopback subscribed to that agent, each reading in a thread of
// its own. Prints, per client count, the events per second delivered to all
// clients together, how many each client lost (the engine drops ordinary
// events for a client that cannot keep up, and says so), and the p50 and p99
// latency from the harness's write of a record to a client's read of it.
//
// Usage: fanout_bench [records per run, default 20000]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

using namespace quorrin::test_support;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

const std::string kToken = "fanout-bench-token";
constexpr size_t kRecordBytes = 1024;

uint64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The harness: on SIGUSR1, `count` records of 1 KiB, each stamped with the
// monotonic clock as it is written, then an end record; exits when its
// stdin closes (the engine's release).
int harness_main(uint64_t count) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const std::string ready = "{\"type\":\"bench-ready\"}\n";
  write_all(1, ready.data(), ready.size());
  int sig = 0;
  sigwait(&set, &sig);
  std::string line;
  for (uint64_t seq = 0; seq < count; ++seq) {
    line = "{\"type\":\"bench\",\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(mono_ns()) + ",\"pad\":\"";
    line.append(kRecordBytes - 3 - line.size(), 'x');
    line += "\"}\n";
    if (!write_all(1, line.data(), line.size())) return 1;
  }
  const std::string end = "{\"type\":\"bench-end\"}\n";
  write_all(1, end.data(), end.size());
  char buf[4096];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

struct ClientResult {
  uint64_t received = 0;
  uint64_t lag_notices = 0;
  std::vector<uint64_t> latency_ns;
  Clock::time_point last{};
};

// Reads until the end record, or until nothing came for a second (the end
// record itself may be lost); the stamp is the number after "t":.
void read_client(WsClient& c, ClientResult& r) {
  r.latency_ns.reserve(1 << 16);
  for (;;) {
    auto f = c.read_frame(r.received == 0 ? std::chrono::seconds(30) : std::chrono::seconds(1));
    if (!f) return;
    uint64_t now = mono_ns();
    if (f->find("\"bench-end\"") != std::string::npos) {
      r.last = Clock::now();
      return;
    }
    if (f->find("\"lagged\"") != std::string::npos) {
      ++r.lag_notices;
      continue;
    }
    size_t at = f->find("\"t\":");
    if (at == std::string::npos) continue;
    uint64_t t = std::strtoull(f->c_str() + at + 4, nullptr, 10);
    ++r.received;
    r.latency_ns.push_back(now > t ? now - t : 0);
    r.last = Clock::now();
  }
}

double percentile_us(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

bool run(const Endpoint& ep, const std::string& self, int clients, uint64_t count, int round) {
  std::vector<std::unique_ptr<WsClient>> cs;
  std::string agent = "bench-" + std::to_string(round);
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return false;
  };
  for (int i = 0; i < clients; ++i) {
    WsClient::Options o;
    o.token = kToken;
    auto c = WsClient::connect(ep, o);
    if (!c || !(*c)->hello("bench", "bench-" + std::to_string(i))) return fail("connect");
    cs.push_back(std::move(*c));
  }
  // The first client follows the agent from its spawn and sees it ready;
  // the others subscribe to the running agent (their replay ends with the
  // turn state).
  cs[0]->send_text(envelope(R"({"type":"subscribe"})", agent));
  if (!cs[0]->read_type("turnIdle")) return fail("subscribe");
  bj::object spawn;
  spawn["type"] = "spawn";
  spawn["argv"] = bj::array{self, "--harness", std::to_string(count)};
  spawn["cwd"] = "/";
  cs[0]->send_text(envelope(bj::serialize(spawn), agent));
  // The spawn's answer and the harness's first record come in either order.
  std::optional<bj::value> spawned;
  bool ready = false;
  while (!spawned || !ready) {
    auto v = cs[0]->read_json(std::chrono::seconds(10));
    if (!v) return fail(spawned ? "ready" : "spawn");
    if (bj::serialize(*v).find("bench-ready") != std::string::npos) ready = true;
    const auto* msg = v->is_object() ? v->as_object().if_contains("msg") : nullptr;
    const auto* type = msg && msg->is_object() ? msg->as_object().if_contains("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "spawned") spawned = std::move(*v);
  }
  pid_t pid = static_cast<pid_t>(spawned->at("msg").at("pid").to_number<int64_t>());
  for (size_t i = 1; i < cs.size(); ++i) {
    cs[i]->send_text(envelope(R"({"type":"subscribe"})", agent));
    if (!cs[i]->read_type("turnIdle")) return fail("subscribe");
  }

  std::vector<ClientResult> results(cs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_client(*cs[i], results[i]); });
  Clock::time_point t0 = Clock::now();
  ::kill(pid, SIGUSR1);
  for (auto& t : threads) t.join();

  uint64_t delivered = 0, lost = 0, notices = 0;
  Clock::time_point last = t0;
  std::vector<uint64_t> all;
  for (auto& r : results) {
    delivered += r.received;
    lost += count - std::min(count, r.received);
    notices += r.lag_notices;
    last = std::max(last, r.last);
    all.insert(all.end(), r.latency_ns.begin(), r.latency_ns.end());
  }
  double secs = std::chrono::duration<double>(last - t0).count();
  std::printf("%3d client(s): %9.0f events/s delivered, %6.2f%% lost (%llu lag notices), latency p50 %8.1f us  p99 %8.1f us\n",
              clients, secs > 0 ? static_cast<double>(delivered) / secs : 0.0,
              100.0 * static_cast<double>(lost) / static_cast<double>(count * cs.size()),
              static_cast<unsigned long long>(notices), percentile_us(all, 0.50), percentile_us(all, 0.99));
  std::fflush(stdout);
  cs[0]->send_text(envelope(R"({"type":"release"})", agent));
  (void)cs[0]->read_type("released", std::chrono::seconds(15));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--harness") return harness_main(std::strtoull(argv[2], nullptr, 10));
  uint64_t count = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  std::string self = std::filesystem::canonical("/proc/self/exe").string();

  quorrin::test_support::TempDir dir("quorrin-fanout-bench");
  EngineOptions opts;
  opts.args = {"serve", "--port", "0"};
  // The engine logs every event it drops for a slow client; here that is
  // most of them, and the log goes to a file nobody reads.
  opts.env = {{"QUORRIN_TILLERD_TOKEN", kToken}, {"QUORRIN_MAX_CLAUDE_PROCS", "1000"}};
  opts.unset = {"QUORRIN_TILLERD_TOKEN_FILE"};
  auto engine = EngineProcess::start(TILLERD_BIN, opts, dir / "engine.log");
  auto serving = engine ? engine->wait_serving() : std::unexpected(engine.error());
  if (!serving) {
    std::fprintf(stderr, "tillerd did not start: %s\n", serving.error().c_str());
    return 1;
  }
  Endpoint ep = *serving;
  std::printf("fanout_bench: %llu records of %zu bytes per run\n", static_cast<unsigned long long>(count), kRecordBytes);
  int round = 0;
  for (int clients : {1, 8, 32}) {
    if (!run(ep, self, clients, count, ++round)) {
      std::fprintf(stderr, "run with %d clients failed\n%s\n", clients, engine->output().c_str());
      return 1;
    }
  }
  return 0;
}
