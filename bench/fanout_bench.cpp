// Fan-out of one agent's events to many WebSocket clients, end to end, for
// the real tillerd and, side by side in the same run and with the same load
// driver, for the plain Node.js relay in bench/relay_baseline (spawn the
// harness, split its stdout into lines, parse each, wrap it in the same
// envelope, send it to every subscriber over `ws`). One agent whose harness
// (this program, run with --harness) writes 1 KiB records as fast as its
// stdout takes them, and 1, 8 and 32 clients on loopback subscribed to that
// agent, each reading in a thread of its own; three repetitions each.
// Prints, per run, the events per second delivered to all clients
// together, how many each client lost (both servers drop ordinary events
// for a client that cannot keep up, and say so), the p50 and p99 latency
// from the harness's write of a record to a client's read of it, the
// server's CPU seconds per 100,000 events delivered, and the driver's own
// CPU use (to show it is not the bottleneck); then the medians side by side
// with their ratio, and the resident memory of both servers idle and with
// 10 and 50 idle agents.
//
// Usage: fanout_bench [records per run, default 20000] [--engine <tillerd>]
//        [--reps N] [--no-relay]
#include <signal.h>
#include <sys/resource.h>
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
#include <map>
#include <sstream>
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

// A server's CPU time so far (user + system), in seconds.
double process_cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of one process (not its children), in KiB.
uint64_t process_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

double self_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Server {
  std::string name;
  EngineProcess proc;
  Endpoint ep;
};

struct RunFigures {
  double events_per_s = 0;
  double lost_pct = 0;
  uint64_t notices = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_per_100k = 0;     // server CPU seconds per 100,000 events delivered
  double driver_cores = 0;     // the driver's CPU seconds per wall second
};

std::vector<std::unique_ptr<WsClient>> connect_clients(const Endpoint& ep, int clients) {
  std::vector<std::unique_ptr<WsClient>> cs;
  for (int i = 0; i < clients; ++i) {
    WsClient::Options o;
    o.token = kToken;
    auto c = WsClient::connect(ep, o);
    if (!c || !(*c)->hello("bench", "bench-" + std::to_string(i))) return {};
    cs.push_back(std::move(*c));
  }
  return cs;
}

// Subscribes `c` to `agent` and spawns this program's harness there; the
// harness's pid once it said it is ready.
std::optional<pid_t> spawn_harness(WsClient& c, const std::string& agent, const std::string& self, uint64_t count) {
  c.send_text(envelope(R"({"type":"subscribe"})", agent));
  if (!c.read_type("turnIdle")) return std::nullopt;
  bj::object spawn;
  spawn["type"] = "spawn";
  spawn["argv"] = bj::array{self, "--harness", std::to_string(count)};
  spawn["cwd"] = "/";
  c.send_text(envelope(bj::serialize(spawn), agent));
  // The spawn's answer and the harness's first record come in either order.
  std::optional<bj::value> spawned;
  bool ready = false;
  while (!spawned || !ready) {
    auto v = c.read_json(std::chrono::seconds(10));
    if (!v) return std::nullopt;
    if (bj::serialize(*v).find("bench-ready") != std::string::npos) ready = true;
    const auto* msg = v->is_object() ? v->as_object().if_contains("msg") : nullptr;
    const auto* type = msg && msg->is_object() ? msg->as_object().if_contains("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "spawned") spawned = std::move(*v);
  }
  return static_cast<pid_t>(spawned->at("msg").at("pid").to_number<int64_t>());
}

std::optional<RunFigures> run(Server& srv, const std::string& self, int clients, uint64_t count, int round) {
  std::string agent = "bench-" + std::to_string(round);
  auto fail = [&](const char* what) -> std::optional<RunFigures> {
    std::fprintf(stderr, "%s: %s\n", srv.name.c_str(), what);
    return std::nullopt;
  };
  std::vector<std::unique_ptr<WsClient>> cs = connect_clients(srv.ep, clients);
  if (cs.empty()) return fail("connect");
  // The first client follows the agent from its spawn and sees it ready;
  // the others subscribe to the running agent (their replay ends with the
  // turn state).
  std::optional<pid_t> pid = spawn_harness(*cs[0], agent, self, count);
  if (!pid) return fail("spawn");
  for (size_t i = 1; i < cs.size(); ++i) {
    cs[i]->send_text(envelope(R"({"type":"subscribe"})", agent));
    if (!cs[i]->read_type("turnIdle")) return fail("subscribe");
  }

  std::vector<ClientResult> results(cs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_client(*cs[i], results[i]); });
  double cpu0 = process_cpu_s(srv.proc.pid());
  double self0 = self_cpu_s();
  Clock::time_point t0 = Clock::now();
  ::kill(*pid, SIGUSR1);
  for (auto& t : threads) t.join();
  double cpu1 = process_cpu_s(srv.proc.pid());
  double self1 = self_cpu_s();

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
  RunFigures fig;
  fig.events_per_s = secs > 0 ? static_cast<double>(delivered) / secs : 0.0;
  fig.lost_pct = 100.0 * static_cast<double>(lost) / static_cast<double>(count * cs.size());
  fig.notices = notices;
  fig.p50_us = percentile_us(all, 0.50);
  fig.p99_us = percentile_us(all, 0.99);
  fig.cpu_per_100k = delivered > 0 ? (cpu1 - cpu0) * 100000.0 / static_cast<double>(delivered) : 0.0;
  // The wait after the last frame (up to a second when the end record was
  // lost) is not the driver's work: its CPU is set against the measured span.
  fig.driver_cores = secs > 0 ? (self1 - self0) / secs : 0.0;
  std::printf("%-6s %3d client(s): %9.0f events/s delivered, %6.2f%% lost (%llu lag notices), latency p50 %8.1f us  "
              "p99 %8.1f us, server CPU %.2f s/100k events, driver %.2f cores\n",
              srv.name.c_str(), clients, fig.events_per_s, fig.lost_pct, static_cast<unsigned long long>(notices),
              fig.p50_us, fig.p99_us, fig.cpu_per_100k, fig.driver_cores);
  std::fflush(stdout);
  cs[0]->send_text(envelope(R"({"type":"release"})", agent));
  (void)cs[0]->read_type("released", std::chrono::seconds(15));
  return fig;
}

// Resident memory idle, then with 10 and 50 idle agents (each spawned and
// followed by one client, its harness waiting), in KiB.
std::optional<std::vector<uint64_t>> idle_memory(Server& srv, const std::string& self) {
  std::vector<uint64_t> rss{process_rss_kib(srv.proc.pid())};
  std::vector<std::unique_ptr<WsClient>> cs = connect_clients(srv.ep, 1);
  if (cs.empty()) return std::nullopt;
  int spawned = 0;
  for (int target : {10, 50}) {
    for (; spawned < target; ++spawned)
      if (!spawn_harness(*cs[0], "idle-" + std::to_string(spawned), self, 0)) return std::nullopt;
    // Let what the spawns allocated for a moment settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss.push_back(process_rss_kib(srv.proc.pid()));
  }
  return rss;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::optional<Server> start_engine(const std::string& bin, const std::filesystem::path& dir) {
  EngineOptions opts;
  opts.args = {"serve", "--port", "0"};
  // The engine logs every event it drops for a slow client; here that is
  // most of them, and the log goes to a file nobody reads.
  opts.env = {{"QUORRIN_TILLERD_TOKEN", kToken}, {"QUORRIN_MAX_CLAUDE_PROCS", "1000"}};
  opts.unset = {"QUORRIN_TILLERD_TOKEN_FILE"};
  auto engine = EngineProcess::start(bin, opts, dir / "engine.log");
  auto serving = engine ? engine->wait_serving() : std::unexpected(engine.error());
  if (!serving) {
    std::fprintf(stderr, "tillerd did not start: %s\n", serving.error().c_str());
    return std::nullopt;
  }
  return Server{"engine", std::move(*engine), *serving};
}

std::optional<Server> start_relay(const std::filesystem::path& dir) {
  EngineOptions opts;
  opts.args = {RELAY_DIR "/relay.mjs"};
  opts.env = {{"RELAY_TOKEN", kToken}};
  auto relay = EngineProcess::start(NODE_BIN, opts, dir / "relay.log");
  if (!relay) {
    std::fprintf(stderr, "the relay did not start: %s\n", relay.error().c_str());
    return std::nullopt;
  }
  if (!relay->wait_output("relay.listen port=", std::chrono::seconds(10))) {
    std::fprintf(stderr, "the relay did not start (run scripts/setup.sh for its ws package):\n%s\n",
                 relay->output().c_str());
    return std::nullopt;
  }
  std::string out = relay->output();
  uint16_t port = static_cast<uint16_t>(std::strtoul(out.c_str() + out.find("port=") + 5, nullptr, 10));
  return Server{"node", std::move(*relay), Endpoint::tcp(port)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--harness") return harness_main(std::strtoull(argv[2], nullptr, 10));
  uint64_t count = 20000;
  std::string engine_bin = TILLERD_BIN;
  int reps = 3;
  bool with_relay = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--engine" && i + 1 < argc) {
      engine_bin = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-relay") {
      with_relay = false;
    } else {
      count = std::strtoull(argv[i], nullptr, 10);
    }
  }
  std::string self = std::filesystem::canonical("/proc/self/exe").string();

  quorrin::test_support::TempDir dir("quorrin-fanout-bench");
  std::vector<Server> servers;
  if (auto e = start_engine(engine_bin, dir.path())) servers.push_back(std::move(*e)); else return 1;
  if (with_relay) {
    if (auto r = start_relay(dir.path())) servers.push_back(std::move(*r)); else return 1;
  }
  std::printf("fanout_bench: %llu records of %zu bytes per run, %d repetitions, engine %s, load %s\n",
              static_cast<unsigned long long>(count), kRecordBytes, reps, engine_bin.c_str(), loadavg().c_str());
  std::map<std::pair<int, std::string>, std::vector<RunFigures>> figures;
  int round = 0;
  for (int clients : {1, 8, 32}) {
    for (int rep = 0; rep < reps; ++rep) {
      ++round;
      for (auto& srv : servers) {
        auto fig = run(srv, self, clients, count, round);
        if (!fig) {
          std::fprintf(stderr, "run with %d clients failed\n%s\n", clients, srv.proc.output().c_str());
          return 1;
        }
        figures[{clients, srv.name}].push_back(*fig);
      }
    }
  }

  std::printf("\nmedians of %d repetitions (load %s)\n", reps, loadavg().c_str());
  std::printf("%-4s %-22s %12s %12s %8s\n", "K", "figure", "engine", "node", "ratio");
  for (int clients : {1, 8, 32}) {
    auto col = [&](const std::string& name, auto get) {
      std::vector<double> v;
      for (const auto& f : figures[{clients, name}]) v.push_back(get(f));
      return median(v);
    };
    auto row = [&](const char* label, auto get, const char* fmt) {
      double e = col("engine", get);
      double n = with_relay ? col("node", get) : 0.0;
      char eb[32], nb[32];
      std::snprintf(eb, sizeof eb, fmt, e);
      std::snprintf(nb, sizeof nb, fmt, n);
      std::printf("%-4d %-22s %12s %12s %8.2f\n", clients, label, eb, with_relay ? nb : "-", n > 0 ? e / n : 0.0);
    };
    row("events/s", [](const RunFigures& f) { return f.events_per_s; }, "%.0f");
    row("CPU s / 100k events", [](const RunFigures& f) { return f.cpu_per_100k; }, "%.2f");
    row("latency p50 us", [](const RunFigures& f) { return f.p50_us; }, "%.1f");
    row("latency p99 us", [](const RunFigures& f) { return f.p99_us; }, "%.1f");
    row("lost %", [](const RunFigures& f) { return f.lost_pct; }, "%.2f");
    row("driver cores", [](const RunFigures& f) { return f.driver_cores; }, "%.2f");
  }

  std::printf("\nresident memory, KiB\n%-8s %10s %10s %10s %16s\n", "server", "idle", "10 agents", "50 agents",
              "per idle agent");
  for (auto& srv : servers) {
    auto rss = idle_memory(srv, self);
    if (!rss) {
      std::fprintf(stderr, "%s: idle agents failed\n%s\n", srv.name.c_str(), srv.proc.output().c_str());
      return 1;
    }
    std::printf("%-8s %10llu %10llu %10llu %16.1f\n", srv.name.c_str(), static_cast<unsigned long long>((*rss)[0]),
                static_cast<unsigned long long>((*rss)[1]), static_cast<unsigned long long>((*rss)[2]),
                static_cast<double>((*rss)[2] - std::min((*rss)[2], (*rss)[0])) / 50.0);
  }
  return 0;
}
