// GC eviction over 100 idle clones, each with a 2,000-file target/, against
// `rm -rf` of the same cache folders (what a user would run by hand, all
// folders in one call), rounds interleaved, fresh trees made untimed before
// each side. The eviction's figure holds everything it does: the document
// read, the activity looks, the clone locks and the open-path scan of
// /proc before each clone. Goal: the eviction's median within 1.5x of rm's.
//
//   gc_bench [rounds]      (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/clone_gc_evict.h"

namespace {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
using Clock = std::chrono::steady_clock;
using quorrin::bench::ms;

constexpr int kClones = 100;
constexpr int kFiles = 2000;

// The clones of one side under `projects`, each with target/ of 2,000
// small files in 20 folders and a source file that stays.
std::vector<stdfs::path> make_clones(const stdfs::path& projects, const std::string& side) {
  std::vector<stdfs::path> out;
  std::string buf(512, 'x');
  for (int c = 0; c < kClones; ++c) {
    auto clone = projects / ("proj-" + side) / ("a-" + std::to_string(c));
    for (int d = 0; d < 20; ++d) {
      auto dir = clone / "target" / "debug" / ("d" + std::to_string(d));
      stdfs::create_directories(dir);
      for (int f = 0; f < kFiles / 20; ++f)
        std::ofstream(dir / ("f" + std::to_string(f)), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>((c + d + f) % 512));
    }
    stdfs::create_directories(clone / "src");
    std::ofstream(clone / "src/main.rs") << "fn main() {}\n";
    out.push_back(clone);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  quorrin::test_support::TempDir dir{"gc-bench"};
  const auto home = dir.path() / "home";
  const auto projects = home / ".quorrin/projects";
  ::setenv("HOME", home.c_str(), 1);
  // No tmux server and no engine here: the activity looks answer at once.
  ::setenv("PATH", "/usr/bin:/bin", 1);

  quorrin::agents::AppState st;
  st.vuvudazid = std::make_shared<vz::VuvudazidState>();
  std::vector<double> gc, rm;
  uint64_t evicted_dirs = 0;
  for (int r = 0; r < rounds; ++r) {
    // The eviction: every clone idle far past three days.
    auto clones = make_clones(projects, "gc");
    {
      std::lock_guard lk(st.vuvudazid->document.mutex);
      auto& doc = st.vuvudazid->document.doc;
      doc = vz::Vuvudazid{};
      vz::Project p;
      p.id = "gc";
      p.name = "gc";
      for (int c = 0; c < kClones; ++c) {
        vz::Agent a;
        a.id = std::to_string(c);
        a.created_at = 1000;
        a.clone_path = clones[static_cast<size_t>(c)];
        p.agents.push_back(a);
      }
      doc.projects.push_back(p);
    }
    auto a = Clock::now();
    quorrin::agents::gc_evict_run(st);
    gc.push_back(ms(Clock::now() - a));
    evicted_dirs = 0;
    for (const auto& c : clones) evicted_dirs += stdfs::exists(c / "target") ? 0 : 1;
    stdfs::remove_all(projects / "proj-gc");

    // The baseline: one rm -rf of the same 100 cache folders.
    auto plain = make_clones(projects, "rm");
    std::string cmd = "rm -rf";
    for (const auto& c : plain) cmd += " '" + (c / "target").string() + "'";
    auto b = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    rm.push_back(ms(Clock::now() - b));
    stdfs::remove_all(projects / "proj-rm");
  }
  const double mg = quorrin::bench::p50(gc), mr = quorrin::bench::p50(rm);
  std::printf("gc_evict_run, %d clones x %d files: median %.1f ms (min %.1f, max %.1f), %llu caches evicted\n", kClones,
              kFiles, mg, *std::min_element(gc.begin(), gc.end()), *std::max_element(gc.begin(), gc.end()),
              static_cast<unsigned long long>(evicted_dirs));
  std::printf("rm -rf of the same folders:       median %.1f ms (min %.1f, max %.1f)\n", mr,
              *std::min_element(rm.begin(), rm.end()), *std::max_element(rm.begin(), rm.end()));
  std::printf("ratio %.2fx (goal <= 1.5x): %s\n", mg / mr, mg / mr <= 1.5 ? "met" : "MISSED");
  return evicted_dirs == static_cast<uint64_t>(kClones) ? 0 : 2;
}
