// What a hydrate costs on Rere Doru journals, against `cat` of the same
// files in the same run:
// - the hydrate scan (dialog waits, commentary, turn ends, workflow
//   children and the fallback transcript, each a scan of its own) and the
//   enrichment of a transcript, over one 64 MiB journal;
// - the same over a folder of 2,000 journals (32 KiB each), one scan per
//   session.
// Figures in MB/s of journal bytes, medians of three runs with their
// spread; goal: at least 0.5x of `cat` (the many-file `cat` is given the
// same list of files the hydrates read, so it does no search of its own).
// The journals are generated once into $QUORRIN_BENCH_CACHE/journal
// (default build/bench-cache/journal) and kept for later runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "engine/harness/muse/enrich.h"
#include "engine/harness/muse/journal.h"
#include "engine/harness/muse/scans.h"

namespace fsys = std::filesystem;
using namespace quorrin::muse;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 2000;
constexpr uint64_t kBig = 64ull << 20;
constexpr uint64_t kSmall = 32ull << 10;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A journal as a long session writes it: most lines are records no reader
// wants (deltas, tool output), a few are the ones the scans look for.
void write_journal(const fsys::path& path, uint64_t bytes, std::mt19937& rng) {
  fsys::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint64_t written = 0, at = 1'717'236'000'000'000;
  int turn = 0, n = 0;
  std::string pad(400, 'x');
  while (written + 1024 < bytes) {
    std::string run = "run-" + std::to_string(turn);
    std::string line;
    at += 1000 + rng() % 1000;
    switch (n++ % 40) {
      case 0:
        line = R"({"id":"r)" + std::to_string(n) + R"(","payload_type":"runtime.session","recorded_at":)" + std::to_string(at) +
               R"(,"payload":{"kind":"run","run_id":")" + run + R"(","event":{"kind":"started","prompt":"do the thing )" +
               std::to_string(n) + R"("}}})";
        break;
      case 5:
        line = R"({"payload_type":"runtime.session","recorded_at":)" + std::to_string(at) + R"(,"payload":{"kind":"run","run_id":")" +
               run + R"(","event":{"kind":"assistant_message_committed","message_id":"c)" + std::to_string(n) +
               R"(","text":"looking","phase":"commentary"}}})";
        break;
      case 9:
        line = R"({"payload_type":"approval_wait.effect.started","recorded_at":)" + std::to_string(at) +
               R"(,"payload":{"record":{"pending_action_id":"p)" + std::to_string(turn) + R"(","tool_call_id":"call-)" +
               std::to_string(turn) + R"("}}})";
        break;
      case 10:
        line = R"({"payload_type":"approval_wait.effect.terminal","recorded_at":)" + std::to_string(at) +
               R"(,"payload":{"record":{"pending_action_id":"p)" + std::to_string(turn) + R"("}}})";
        break;
      case 20:
        line = R"({"payload_type":"runtime.session","recorded_at":)" + std::to_string(at) +
               R"(,"payload":{"run_id":")" + run + R"(","event":{"kind":"workflow_child_lifecycle","workflow_run_id":"w)" +
               std::to_string(turn) + R"(","child_id":"c","label":"build"}}})";
        break;
      case 30:
        line = R"({"payload_type":"runtime.session","recorded_at":)" + std::to_string(at) + R"(,"payload":{"kind":"run","run_id":")" +
               run + R"(","event":{"kind":"assistant_message_committed","message_id":"m)" + std::to_string(n) +
               R"(","text":"done","phase":"final"}}})";
        break;
      case 31:
        line = R"({"payload_type":"runtime.session","recorded_at":)" + std::to_string(at) + R"(,"payload":{"kind":"run","run_id":")" +
               run + R"(","event":{"kind":"model_completed","usage":{"input_tokens":1200,"output_tokens":80}}}})";
        break;
      case 39:
        line = R"({"payload_type":"runtime.session","recorded_at":)" + std::to_string(at) + R"(,"payload":{"kind":"run","run_id":")" +
               run + R"(","event":{"kind":"terminal","terminal":")" + (turn % 3 ? "completed" : "failed") +
               R"(","reason":"stopped"}}})";
        ++turn;
        break;
      default:
        line = R"({"payload_type":"runtime.session","recorded_at":)" + std::to_string(at) + R"(,"payload":{"run_id":")" + run +
               R"(","event":{"kind":"tool_output_delta","chunk":")" + pad.substr(0, 200 + rng() % 200) + R"("}}})";
    }
    line += '\n';
    out << line;
    written += line.size();
  }
}

using quorrin::bench::loadavg;
using quorrin::bench::run_shell;

// One hydrate's journal work: the scan with the fallback transcript, and
// the enrichment of that transcript.
size_t hydrate(const fsys::path& data, const std::string& session) {
  MuseHydrateScan d = muse_hydrate_scan(data, session, "", true);
  std::vector<boost::json::value> records = std::move(*d.fallback_items);
  muse_apply_dialog_waits(records, d.dialog_waits);
  muse_merge_commentary(records, d.commentary);
  muse_mark_turn_ends(records, d.turn_ends);
  muse_apply_child_names(records, d.workflows);
  return records.size();
}

constexpr int kRuns = 3;

struct Spread {
  double median, lo, hi;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Runs `ours` and `cat` alternately kRuns times; both as medians.
void report(const char* what, double mb, const std::function<void()>& ours, const std::function<void()>& cat) {
  std::vector<double> o, c, r;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    cat();
    c.push_back(secs(Clock::now() - t));
    t = Clock::now();
    ours();
    o.push_back(secs(Clock::now() - t));
    r.push_back(c.back() / o.back());
  }
  Spread so = spread(o), sc = spread(c), sr = spread(r);
  std::printf("%s: %.1f MB, hydrate %.3f s = %.0f MB/s (%.3f-%.3f); cat %.3f s = %.0f MB/s (%.3f-%.3f); "
              "ratio %.2fx (%.2f-%.2f, goal >= 0.5x) %s; load %s\n",
              what, mb, so.median, mb / so.median, so.lo, so.hi, sc.median, mb / sc.median, sc.lo, sc.hi, sr.median,
              sr.lo, sr.hi, sr.median >= 0.5 ? "met" : "MISSED", loadavg().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // --profile N: only N hydrates of the big journal, for a profiler;
  // --profile-many N: only N rounds over the 2,000 journals.
  const int profile = argc > 2 && std::string(argv[1]) == "--profile" ? std::atoi(argv[2]) : 0;
  const int profile_many = argc > 2 && std::string(argv[1]) == "--profile-many" ? std::atoi(argv[2]) : 0;
  // --profile-enrich N: only N enrichments of the big journal's transcript
  // (each of a fresh copy of it).
  const int profile_enrich = argc > 2 && std::string(argv[1]) == "--profile-enrich" ? std::atoi(argv[2]) : 0;
  fsys::path cache = quorrin::bench::bench_cache_dir("journal");
  fsys::path big_data = cache / "big", many_data = cache / "many";
  const uint64_t base_ms = 1'722'058'030'157;
  const std::string big_session = "0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b";
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    char id[40];
    uint64_t ms = base_ms + static_cast<uint64_t>(i) * 3'600'000;
    std::snprintf(id, sizeof id, "%08x-%04x-7000-8000-%012x", static_cast<unsigned>(ms >> 16),
                  static_cast<unsigned>(ms & 0xffff), i);
    sessions.push_back(id);
  }
  if (!fsys::exists(cache / "done")) {
    std::printf("generating a 64 MiB journal and %d journals of 32 KiB under %s\n", kSessions, cache.c_str());
    fsys::remove_all(cache);
    std::mt19937 rng(7);
    write_journal(muse_journal_candidates(big_data, big_session)[0], kBig, rng);
    for (const auto& s : sessions) write_journal(muse_journal_candidates(many_data, s)[0], kSmall, rng);
    std::ofstream(cache / "done") << "1";
  }
  if (profile > 0) {
    for (int i = 0; i < profile; ++i) hydrate(big_data, big_session);
    return 0;
  }
  if (profile_enrich > 0) {
    MuseHydrateScan d = muse_hydrate_scan(big_data, big_session, "", true);
    for (int i = 0; i < profile_enrich; ++i) {
      std::vector<boost::json::value> records = *d.fallback_items;
      muse_apply_dialog_waits(records, d.dialog_waits);
      muse_merge_commentary(records, d.commentary);
      muse_mark_turn_ends(records, d.turn_ends);
      muse_apply_child_names(records, d.workflows);
    }
    return 0;
  }
  if (profile_many > 0) {
    for (int i = 0; i < profile_many; ++i)
      for (const auto& s : sessions) hydrate(many_data, s);
    return 0;
  }
  auto big_path = *muse_journal_find(big_data, big_session);
  const double big_mb = static_cast<double>(fsys::file_size(big_path)) / 1e6;
  const std::string cat_big = "cat '" + big_path.string() + "' > /dev/null";
  run_shell(cat_big);  // warm the page cache
  size_t items = hydrate(big_data, big_session);
  std::printf("64 MiB journal: %zu transcript items\n", items);
  // Where the time goes: the bare line reading, then each reader's scan.
  auto timed = [&](const char* what, auto&& f) {
    auto t0 = Clock::now();
    f();
    double s = secs(Clock::now() - t0);
    std::printf("  %-18s %.3f s = %.0f MB/s\n", what, s, big_mb / s);
  };
  timed("hydrate scan", [&] { muse_hydrate_scan(big_data, big_session, "", true); });
  timed("  no transcript", [&] { muse_hydrate_scan(big_data, big_session, "", false); });
  {
    MuseHydrateScan d = muse_hydrate_scan(big_data, big_session, "", true);
    timed("enrichment", [&] {
      std::vector<boost::json::value> records = std::move(*d.fallback_items);
      muse_apply_dialog_waits(records, d.dialog_waits);
      muse_merge_commentary(records, d.commentary);
      muse_mark_turn_ends(records, d.turn_ends);
      muse_apply_child_names(records, d.workflows);
    });
  }
  timed("lines only", [&] { muse_journal_read_lines(big_path, {}, [](std::string_view) {}); });
  timed("dialog waits", [&] { muse_journal_dialog_waits(big_data, big_session); });
  timed("commentary", [&] { muse_journal_commentary_all(big_data, big_session); });
  timed("turn ends", [&] { muse_journal_turn_ends(big_data, big_session); });
  timed("workflow children", [&] { muse_journal_workflow_children(big_data, big_session); });
  timed("fallback items", [&] { muse_journal_items(big_data, big_session, ""); });
  report("one 64 MiB journal", big_mb, [&] { hydrate(big_data, big_session); }, [&] { run_shell(cat_big); });

  // `cat` reads the very files the hydrates read, named in a list made
  // before the clock starts (xargs hands the list to as few cats as fit).
  uint64_t bytes = 0;
  const fsys::path list = cache / "files.list";
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& s : sessions) {
      auto p = *muse_journal_find(many_data, s);
      bytes += fsys::file_size(p);
      out << p.string() << '\0';
    }
  }
  const std::string cat_many = "xargs -0 cat < '" + list.string() + "' > /dev/null";
  run_shell(cat_many);
  size_t total = 0;
  for (const auto& s : sessions) total += hydrate(many_data, s);
  std::printf("2,000 journals: %zu transcript items\n", total);
  report("2,000 journals", static_cast<double>(bytes) / 1e6,
         [&] {
           for (const auto& s : sessions) hydrate(many_data, s);
         },
         [&] { run_shell(cat_many); });
  return 0;
}
