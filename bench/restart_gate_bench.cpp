// The session-end query's answer against one bare readiness read, in one
// run: three real tillerd engines of this PC (this PC's own, and two older
// ones that still serve agents, as after an update and with the other
// install's engine beside it), with no children; the restart gate's check
// in the query mode with the system's sources (the three GET /ready sent at
// once from the calling thread within 1.5 s, each answer merged with its
// link's table, then the tally) against a bare GET /ready to one of them
// over a fresh connection, which is what a user's own check of one engine
// would cost at its best. The three /ready at once alone are timed as well:
// the floor of any answer that asks all three. Rounds alternate; p50 and
// p90 of each, the ratio of the p50s. Goal: the query's p50 at most 2x the
// bare GET's.
//
// Usage: restart_gate_bench [rounds, default 200]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "plugin/plugin.h"
#include "plugin/restart_gate/this_pc.h"
#include "plugin/engine_link/probe.h"
#include "tests/support/engine_process.h"

namespace {

using namespace quorrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ts = quorrin::test_support;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int fail(const char* what) {
  std::fprintf(stderr, "restart_gate_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  ts::TempDir root("quorrin-gate-bench");
  const auto token_file = root.path() / "token";
  std::ofstream(token_file) << "restart-gate-bench-token-0123456789";
  std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<ts::EngineProcess> engines;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    uint16_t port = ts::free_loopback_port();
    ts::EngineOptions eo;
    eo.args = {"serve", "--port", std::to_string(port), "--engine-dir", (root.path() / ("engine-" + std::to_string(i))).string()};
    eo.env = {{"QUORRIN_TILLERD_TOKEN_FILE", token_file.string()}, {"QUORRIN_MAX_CLAUDE_PROCS", "1000"}};
    eo.unset = {"QUORRIN_TILLERD_TOKEN"};
    auto e = ts::EngineProcess::start(TILLERD_BIN, eo, root.path() / ("engine-" + std::to_string(i) + ".log"));
    if (!e || !e->wait_healthy(ts::Endpoint::tcp(port))) return fail("tillerd did not start");
    engines.push_back(std::move(*e));
    ports.push_back(port);
  }
  // This PC's link and the two older ones, each knowing its engine's port.
  auto st = agents::app_state_new();
  st->engine->port.with([&](auto& p) { p = ports[0]; });
  for (int i = 1; i < 3; ++i) {
    auto c = engine_link::engine_client_new();
    c->role = i == 1 ? engine_link::ClientRole::Legacy : engine_link::ClientRole::Peer;
    c->port.with([&](auto& p) { p = ports[i]; });
    st->engine->retiring_clients.with([&](auto& v) { v.push_back(c); });
  }
  const auto sources = agents::RestartGateSources::system();
  std::vector<double> gate, bare, three;
  const std::string req = "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < rounds + 5; ++i) {
    auto t0 = Clock::now();
    auto tally = agents::restart_gate_this_pc_check(st.get(), agents::RestartGateMode::query, sources);
    auto t1 = Clock::now();
    auto a = ts::http_exchange(ts::Endpoint::tcp(ports[0]), req, 2s);
    auto t2 = Clock::now();
    if (tally.engine_unreachable || !tally.warnings.empty()) return fail("an engine did not answer the gate");
    if (!a || a->body.find("children") == std::string::npos) return fail("the bare read failed");
    // The floor of any answer that asks all three: their /ready at once.
    auto t3 = Clock::now();
    (void)engine_link::engine_link_http_get_many(ports, "/ready", 1500ms);
    auto t4 = Clock::now();
    if (i < 5) continue;  // warm-up
    three.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
    gate.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double g50 = pct(gate, 0.5), b50 = pct(bare, 0.5);
  std::printf("restart_gate_bench: %d rounds, three engines of this PC\n", rounds);
  std::printf("  query answer   p50 %8.1f us  p90 %8.1f us\n", g50, pct(gate, 0.9));
  std::printf("  bare GET /ready p50 %8.1f us  p90 %8.1f us\n", b50, pct(bare, 0.9));
  std::printf("  three /ready at once p50 %8.1f us (the floor of asking three engines)\n", pct(three, 0.5));
  std::printf("  ratio p50 %.2fx (goal <= 2x: %s)\n", g50 / b50, g50 / b50 <= 2.0 ? "met" : "MISSED");
  return 0;
}
