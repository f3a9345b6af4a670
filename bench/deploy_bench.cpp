// This PC's engine deployment against its bare parts, in one run, in a
// network namespace of its own (so 3044 and 3045 are free):
// - cold: a fresh distribution's ensure cycle to a ready link, against a
//   copy of the engine, `tillerd serve`, the /health poll and the connect;
// - warm: the ensure cycle with the engine running, against a bare connect
//   plus as many `wsl.exe -d Quorrin -- true` as the cycle ran commands;
// - the tunnel: 20,000 frames of 1 KiB through it, against the same bytes
//   sent straight to the same port.
//
// `build/dev/bench/deploy_bench` (root, in a network namespace of its own)
// sets a fresh distribution's cycle to a ready link against copy, `tillerd
// serve`, the `/health` poll and a connect; a warm cycle against a bare
// connect plus the seven `wsl.exe` runs a warm cycle makes, one after
// another; and 20,000 1-KiB frames through the tunnel against the same port
// reached straight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engine_link/probe.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace stdfs = std::filesystem;
namespace deploy = quorrin::agents::deploy;
namespace keeper = quorrin::agents::keeper;
namespace ts = quorrin::test_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// "lo-hi" of the rounds, for the spread beside each median.
std::string range(const std::vector<double>& v) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char b[64];
  std::snprintf(b, sizeof b, "%.1f-%.1f", *lo, *hi);
  return b;
}

std::string loadavg() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  char b[64];
  std::snprintf(b, sizeof b, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return b;
}

int sh(const std::string& c) { return std::system(c.c_str()); }

bool link_ready(uint16_t port, const std::string& token) {
  auto c = ts::WsClient::connect(ts::Endpoint::tcp(port), token);
  return c && (*c)->hello("deploy-bench").has_value();
}

// A sink on a loopback port that counts what it receives.
struct Sink {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::thread th;
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([this, c] {
          char buf[65536];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) bytes += static_cast<uint64_t>(n);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    stop = true;
    th.join();
    ::close(fd);
  }
};

double send_frames(uint16_t port, uint64_t& expect, Sink& sink) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string frame(1024, 'x');
  uint64_t start = sink.bytes.load();
  auto t0 = Clock::now();
  for (int i = 0; i < 20000; ++i)
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != 1024) return -1;
  expect = start + 20000ull * 1024;
  while (sink.bytes.load() < expect && Clock::now() - t0 < 60s) std::this_thread::sleep_for(1ms);
  double took = ms_since(t0);
  ::close(fd);
  return took;
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0 || sh("ip link set lo up") != 0) {
    std::fprintf(stderr, "deploy_bench needs a network namespace of its own (run as root)\n");
    return 1;
  }
  ts::TempDir root{"qr-dbench"};
  const stdfs::path res = root.path() / "res";
  stdfs::create_directories(res / "tillerd" / deploy::kEngineTriple);
  stdfs::copy_file(TILLERD_BIN, res / "tillerd" / deploy::kEngineTriple / "quorrin-engine");
  ::setenv("PATH", (std::string(STANDINS_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  deploy::EnsureSettings s;
  s.resource_dir = res;
  s.build_number = 1;
  constexpr int kRounds = 5;

  std::vector<double> cold, cold_base, warm, warm_base;
  const std::string load_before = loadavg();
  for (int r = 0; r < kRounds; ++r) {
    stdfs::path wsl = root.path() / ("wsl" + std::to_string(r));
    stdfs::create_directories(wsl / "Quorrin");
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", wsl.c_str(), 1);
    deploy::DeployRecords records;
    deploy::DeployState shared;
    auto keeper = std::make_shared<keeper::KeeperRecords>(std::make_shared<keeper::RemovalGate>());
    auto t0 = Clock::now();
    auto site = deploy::engine_start_wsl(records, shared, keeper, s);
    if (!site || !link_ready(3044, site->token)) {
      std::fprintf(stderr, "cold cycle failed: %s\n", site ? "no link" : site.error().error.chain().c_str());
      return 1;
    }
    cold.push_back(ms_since(t0));
    // Warm: the engine answers; the cycle refreshes and connects.
    t0 = Clock::now();
    auto again = deploy::engine_start_wsl(records, shared, keeper, s);
    if (!again || !link_ready(3044, again->token)) return 1;
    warm.push_back(ms_since(t0));
    sh("wsl.exe --terminate Quorrin >/dev/null 2>&1");
    // The next round starts from nothing: no tunnel, no keeper outcome.
    if (shared.tunnel) deploy::engine_tunnel_stop(*std::exchange(shared.tunnel, std::nullopt));
    shared.keeper = {};

    // The bare parts: copy, serve, /health poll, connect.
    stdfs::path dir = root.path() / ("bare" + std::to_string(r));
    stdfs::create_directories(dir);
    std::ofstream(dir / "token") << "bench-token-0123456789";
    stdfs::permissions(dir / "token", stdfs::perms::owner_read | stdfs::perms::owner_write);
    t0 = Clock::now();
    stdfs::copy_file(res / "tillerd" / deploy::kEngineTriple / "quorrin-engine", dir / "engine");
    auto e = ts::EngineProcess::start((dir / "engine").string(),
                                      {{"serve", "--port", "3044", "--engine-dir", (dir / "ed").string()},
                                       {{"QUORRIN_TILLERD_TOKEN_FILE", (dir / "token").string()},
                                        {"QUORRIN_TILLERD_FLAVOR", "channels"}},
                                       {"QUORRIN_TILLERD_TOKEN"}},
                                      dir / "engine.log");
    if (!e) return 1;
    while (!quorrin::engine_link::engine_health_get(3044)) std::this_thread::sleep_for(10ms);
    if (!link_ready(3044, "bench-token-0123456789")) return 1;
    cold_base.push_back(ms_since(t0));
    // The warm baseline: a bare connect and the cycle's share of wsl.exe runs.
    t0 = Clock::now();
    if (!link_ready(3044, "bench-token-0123456789")) return 1;
    // A warm cycle runs seven: --status, -l -q, the home, one look at the
    // engine folder (its folders made, the record, the token and bin/), id
    // -un, run.sh and keeper-hold.sh. Here they run one after another.
    for (int k = 0; k < 7; ++k) sh("wsl.exe -d Quorrin -- true");
    warm_base.push_back(ms_since(t0));
  }
  std::printf("load average before %s, after %s\n", load_before.c_str(), loadavg().c_str());
  std::printf("cold start to a ready link: p50 %.1f ms (%s); copy + serve + /health poll + connect: p50 %.1f ms (%s); "
              "ratio %.2f (goal <= 2)\n",
              median(cold), range(cold).c_str(), median(cold_base), range(cold_base).c_str(),
              median(cold) / median(cold_base));
  std::printf("warm cycle: p50 %.1f ms (%s); bare connect + 7 wsl.exe runs: p50 %.1f ms (%s); ratio %.2f (goal <= 1.5)\n",
              median(warm), range(warm).c_str(), median(warm_base), range(warm_base).c_str(),
              median(warm) / median(warm_base));

  // The tunnel against the same port reached straight.
  stdfs::path wsl = root.path() / "wsl-tunnel";
  stdfs::create_directories(wsl / "Quorrin");
  ::setenv("QUORRIN_WSL_STANDIN_ROOT", wsl.c_str(), 1);
  Sink sink;
  auto tunnel = deploy::engine_tunnel_open(sink.port, "Quorrin",
                                           (res / "tillerd" / deploy::kEngineTriple / "quorrin-engine").string());
  if (!tunnel) return 1;
  std::vector<double> direct, via;
  for (int r = 0; r < kRounds; ++r) {
    uint64_t want = 0;
    double d = send_frames(sink.port, want, sink);
    double v = send_frames(tunnel->listen_port, want, sink);
    if (d < 0 || v < 0 || sink.bytes.load() < want) {
      std::fprintf(stderr, "tunnel round %d lost bytes\n", r);
      return 1;
    }
    direct.push_back(d);
    via.push_back(v);
  }
  deploy::engine_tunnel_stop(*tunnel);
  double mib = 20000.0 * 1024 / (1 << 20);
  std::printf("20,000 1-KiB frames: direct p50 %.1f ms (%.0f MiB/s); via the tunnel p50 %.1f ms (%.0f MiB/s); "
              "throughput ratio %.2f (goal >= 0.5)\n",
              median(direct), mib / (median(direct) / 1000), median(via), mib / (median(via) / 1000),
              median(direct) / median(via));
  return 0;
}
