// A one-field edit of a 1,000-agent vuvudazid as a command on the engine
// backend (open the edit: store read and view, the kept view when the store
// is as last seen; the edit; commit: the edited agent's ops, apply, replay;
// release: the agent's view rebuilt in place) against saving the same document
// through the file backend (written and synced), in the same run and
// interleaved. Goal: the engine command within 2x of the file save (p50). Each step's share of
// the engine command is reported.
//
//   store_backend_bench [rounds]      (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "plugin/store/engine_backend.h"
#include "plugin/store/slot.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/save.h"
#include "tests/support/engine_process.h"

namespace {

using namespace quorrin;
using namespace quorrin::store_backend;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using quorrin::bench::ms;
using quorrin::bench::p50;

std::string big_document() { return quorrin::bench::large_document(50, true); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  log::set_sink([](std::string_view) {});
  test_support::TempDir root("store-backend-bench");
  const std::string token = "store-backend-bench-token";
  auto engine_dir = root / "engines" / "dev-1";
  auto proc = test_support::EngineProcess::start(
      TILLERD_BIN,
      test_support::EngineOptions{{"serve", "--engine-dir", engine_dir.string(), "--port", "0"},
                                  {{"QUORRIN_TILLERD_TOKEN", token}},
                                  {"QUORRIN_TILLERD_TOKEN_FILE"}},
      root / "engine.out");
  if (!proc) return std::fprintf(stderr, "engine: %s\n", proc.error().c_str()), 1;
  auto ep = proc->wait_serving(engine_dir / "logs" / "engine.log");
  if (!ep) return std::fprintf(stderr, "engine: %s\n", ep.error().c_str()), 1;

  const std::string text = big_document();
  auto src = root / "import.json";
  std::ofstream(src) << text;
  auto engine = store_backend_for_target(engine_link::LocalEndpoint{ep->port}, token);
  if (!std::holds_alternative<Migrated>(store_migrate_request(*engine, src.string(), "import"))) {
    return std::fprintf(stderr, "import failed\n"), 1;
  }
  auto backend = engine_backend_new(engine);
  auto slot = std::make_shared<StoreBackendSlot>();
  slot->deciding_begin();
  slot->backend_set(backend);
  auto state = std::make_shared<vuvudazid::VuvudazidState>();
  vuvudazid::VuvudazidContext ctx{nullptr, state, nullptr, slot};
  auto access = *vuvudazid::vuvudazid_locate(ctx);

  // The file backend's save of the same document.
  auto doc = *vuvudazid::vuvudazid_parse(text);
  stdfs::create_directories(root / "data");
  vuvudazid::VuvudazidLocation loc{root / "data" / "agents.json", root / "data" / "agents.json.bak", state, nullptr};

  std::vector<double> file, total, open_s, commit_s, release_s;
  for (int i = 0; i < rounds; ++i) {
    doc.projects[7].agents[3].label = "File " + std::to_string(i);
    auto f0 = Clock::now();
    if (!vuvudazid::vuvudazid_save(loc, doc)) return std::fprintf(stderr, "save failed\n"), 1;
    file.push_back(ms(Clock::now() - f0));

    auto t0 = Clock::now();
    Clock::time_point t1, t2;
    {
      auto edit = access.read_locked();
      if (!edit) return std::fprintf(stderr, "open failed\n"), 1;
      t1 = Clock::now();
      edit->document().projects[7].agents[3].label = "Engine " + std::to_string(i);
      if (!vuvudazid::vuvudazid_commit(*edit)) return std::fprintf(stderr, "commit failed\n"), 1;
      t2 = Clock::now();
    }
    auto t3 = Clock::now();
    open_s.push_back(ms(t1 - t0));
    commit_s.push_back(ms(t2 - t1));
    release_s.push_back(ms(t3 - t2));
    total.push_back(ms(t3 - t0));
  }
  // Where a read goes: the store request, then the view made from it.
  std::vector<double> fetch_s, view_s;
  for (int i = 0; i < rounds; ++i) {
    auto a = Clock::now();
    auto d = store_catalog_fetch(*engine);
    auto b = Clock::now();
    auto v = store_view_of(*d);
    fetch_s.push_back(ms(b - a));
    view_s.push_back(ms(Clock::now() - b));
  }
  // Where a commit goes: the whole-document diff (serialize, migrate,
  // compare) against the one agent's, then the apply request, then the
  // replay on the base.
  std::vector<double> diff_s, patch_s, apply_s, replay_s;
  for (int i = 0; i < rounds; ++i) {
    auto base = store_catalog_fetch(*engine);
    auto opened = store_view_of(*base);
    auto view = *opened;
    view.projects[7].agents[3].label = "Parts " + std::to_string(i);
    auto p0 = Clock::now();
    auto patch = store_ops_patch(*base, *opened, view, 1);
    patch_s.push_back(ms(Clock::now() - p0));
    if (!patch || !*patch) return std::fprintf(stderr, "no patch of the one agent\n"), 1;
    auto a = Clock::now();
    auto ops = store_ops_from_vuvudazid(*base, view, 1);
    auto b = Clock::now();
    if ((*patch)->ops != *ops) return std::fprintf(stderr, "the patch is not the whole diff\n"), 1;
    auto out = store_apply_request(*engine, base->revision, *ops);
    auto c = Clock::now();
    StoreBase sb;
    sb.doc = std::move(*base);
    if (auto* ap = std::get_if<Applied>(&out)) store_base_replay(*engine, sb, *ops, ap->revision, 2);
    diff_s.push_back(ms(b - a));
    apply_s.push_back(ms(c - b));
    replay_s.push_back(ms(Clock::now() - c));
  }
  double f = p50(file), e = p50(total);
  std::printf("store_backend_bench: 1,000 agents, %d rounds, p50\n", rounds);
  std::printf("  file save (baseline)        %8.2f ms\n", f);
  std::printf("  engine command              %8.2f ms   ratio %.2fx (goal <= 2x): %s\n", e, e / f,
              e / f <= 2.0 ? "met" : "MISSED");
  std::printf("    open (read + view)        %8.2f ms   %4.0f%%\n", p50(open_s), 100 * p50(open_s) / e);
  std::printf("    commit (ops+apply+replay) %8.2f ms   %4.0f%%\n", p50(commit_s), 100 * p50(commit_s) / e);
  std::printf("    release (catch-up)        %8.2f ms   %4.0f%%\n", p50(release_s), 100 * p50(release_s) / e);
  std::printf("  one read: store request %.2f ms, view %.2f ms\n", p50(fetch_s), p50(view_s));
  std::printf("  one commit: whole diff %.2f ms (the agent's alone %.2f ms), apply request %.2f ms, replay %.2f ms\n",
              p50(diff_s), p50(patch_s), p50(apply_s), p50(replay_s));
  return 0;
}
