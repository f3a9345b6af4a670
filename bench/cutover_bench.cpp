// The cutover of a 2,000-agent agents.json into a fresh engine store (the
// whole decision: catalog fetch, premigration copy, the engine's import and
// stamp) and the rehome of that store back into agents.json, each against
// copying the same file with fsync, in the same run. Goal: each within 10x
// of the copy (p50).
//
//   cutover_bench [rounds]      (default 5)
//
// CUTOVER_BENCH_TILLERD names another engine binary (an earlier build's, to
// measure before and after in one sitting); the build's own by default.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "plugin/store/decide.h"
#include "tests/support/engine_process.h"

namespace {

using namespace quorrin;
using namespace quorrin::store_backend;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using quorrin::bench::ms;
using quorrin::bench::p50;

// The engine's own account of its cutover job: the "took_ms" of its last
// "tillerd.store_migrate" line, or nothing.
std::optional<double> engine_job_ms(const stdfs::path& log) {
  auto text = fs::read_file(log);
  if (!text) return std::nullopt;
  size_t at = text->rfind("tillerd.store_migrate");
  if (at == std::string::npos) return std::nullopt;
  size_t k = text->find("took_ms", at);
  size_t eol = text->find('\n', at);
  if (k == std::string::npos || (eol != std::string::npos && k > eol)) return std::nullopt;
  k += 7;
  while (k < text->size() && ((*text)[k] < '0' || (*text)[k] > '9')) ++k;
  return std::atof(text->c_str() + k);
}


std::string big_document() { return quorrin::bench::large_document(100, false); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  log::set_sink([](std::string_view) {});
  const std::string doc = big_document();
  const std::string token = "cutover-bench-token";
  std::vector<double> cutover, rehome, copy, engine_job, app_part;
  const char* other_engine = std::getenv("CUTOVER_BENCH_TILLERD");
  const std::string engine_bin = other_engine && *other_engine ? other_engine : TILLERD_BIN;
  for (int r = 0; r < rounds; ++r) {
    test_support::TempDir dir("cutover-bench");
    const stdfs::path engine_dir = dir.path() / "engines" / "dev-1";
    auto proc = test_support::EngineProcess::start(
        engine_bin,
        test_support::EngineOptions{{"serve", "--engine-dir", engine_dir.string(), "--port", "0"},
                                    {{"QUORRIN_TILLERD_TOKEN", token}},
                                    {"QUORRIN_TILLERD_TOKEN_FILE"}},
        dir.path() / "engine-out.log");
    if (!proc) return std::fprintf(stderr, "engine: %s\n", proc.error().c_str()), 1;
    auto ep = proc->wait_serving(engine_dir / "logs" / "engine.log");
    if (!ep) return std::fprintf(stderr, "engine: %s\n", ep.error().c_str()), 1;
    const stdfs::path agents = dir.path() / "agents" / "agents.json";
    stdfs::create_directories(agents.parent_path());
    if (!fs::atomic_write(agents, doc)) return 1;

    // The baseline: the same file copied and flushed.
    auto c0 = Clock::now();
    auto bytes = fs::read_file(agents);
    if (!bytes || !fs::atomic_write(dir.path() / "copy.json", *bytes)) return 1;
    copy.push_back(ms(Clock::now() - c0));

    auto app = std::make_shared<StoreApp>();
    app->slot = std::make_shared<StoreBackendSlot>();
    app->vuvudazid_path = agents;
    app->inputs = {"nightly", std::nullopt, std::nullopt, agents};
    app->link_features = [] { return std::optional(std::vector<std::string>{"engineStore"}); };
    app->distro_presence = [] { return DistroPresence::present; };
    const uint16_t port = ep->port;
    app->engine_store = [port, token] { return store_backend_for_target(engine_link::LocalEndpoint{port}, token); };
    auto inputs = cutover_inputs_read(app->inputs);
    auto t0 = Clock::now();
    auto d = store_cutover_decide(*app, inputs);
    cutover.push_back(ms(Clock::now() - t0));
    if (d.kind != CutoverDecision::Kind::use_store) return std::fprintf(stderr, "cutover: %s\n", d.reason.c_str()), 1;
    for (int tries = 0; tries < 50; ++tries) {  // the line may follow the answer by a moment
      auto job = engine_job_ms(engine_dir / "logs" / "engine.log");
      if (!job) job = engine_job_ms(dir.path() / "engine-out.log");
      if (job) {
        engine_job.push_back(*job);
        app_part.push_back(cutover.back() - *job);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }

    const stdfs::path store_file = engine_dir / "store" / "store.json";
    StoreFileReader reader = [&](const std::string&) -> std::expected<std::string, std::string> {
      auto t = fs::read_file(store_file);
      if (!t) return std::unexpected(t.error().message());
      return std::move(*t);
    };
    auto h0 = Clock::now();
    auto kept = store_rehome(agents, "Quorrin", reader, 1000 + r);
    rehome.push_back(ms(Clock::now() - h0));
    if (!kept || !*kept) return std::fprintf(stderr, "rehome failed\n"), 1;
  }
  const double base = p50(copy), c = p50(cutover), h = p50(rehome);
  std::printf("agents.json: %zu bytes, 2000 agents, %d rounds (p50)\n", doc.size(), rounds);
  std::printf("copy with fsync   %8.2f ms\n", base);
  std::printf("cutover           %8.2f ms  %.1fx  goal <= 10x %s\n", c, c / base, c / base <= 10 ? "met" : "MISSED");
  if (!engine_job.empty())
    std::printf("  the engine's job %6.0f ms (its log's took_ms), the app's part %.1f ms (each round's rest)\n",
                p50(engine_job), p50(app_part));
  std::printf("rehome            %8.2f ms  %.1fx  goal <= 10x %s\n", h, h / base, h / base <= 10 ? "met" : "MISSED");
  return 0;
}
