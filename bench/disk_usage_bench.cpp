// The disk walk behind `disk_usage_list` on a generated clone of 200,000
// files (sources, a .git, node_modules and build caches), against `du -sb`
// on the same tree in the same run, rounds interleaved on a warm cache.
// Goal: the walk's median within 1.5x of du's.
//
//   disk_usage_bench [rounds]      (default 7)
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "base/testing/temp_dir.h"
#include "plugin/tasks/disk_usage.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

using quorrin::bench::ms;
const auto median = quorrin::bench::p50;

// 200,000 files in 400 folders of 500, spread over the kinds the walk
// treats apart; sizes vary so the sums are not trivial.
uint64_t make_tree(const stdfs::path& root) {
  const char* tops[] = {"src", ".git/objects", "node_modules/pkg", "target/debug", "web/.next/cache"};
  uint64_t bytes = 0;
  std::string buf(4096, 'x');
  for (int d = 0; d < 400; ++d) {
    auto dir = root / tops[d % 5] / ("d" + std::to_string(d));
    stdfs::create_directories(dir);
    for (int f = 0; f < 500; ++f) {
      size_t n = static_cast<size_t>((d * 31 + f * 17) % 2048);
      std::ofstream(dir / ("f" + std::to_string(f)), std::ios::binary).write(buf.data(), static_cast<std::streamsize>(n));
      bytes += n;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  quorrin::test_support::TempDir dir{"disk-usage-bench"};
  auto clone = dir.path() / "clone";
  auto t0 = Clock::now();
  uint64_t written = make_tree(clone);
  std::printf("tree: 200000 files, %llu bytes, made in %.0f ms\n", static_cast<unsigned long long>(written), ms(Clock::now() - t0));
  const std::string du = "du -sb '" + clone.string() + "' >/dev/null";
  // One of each first: both read a warm cache.
  quorrin::agents::SizeWalker warm;
  (void)quorrin::agents::disk_walk_size(warm, clone);
  if (std::system(du.c_str()) != 0) {
    std::fprintf(stderr, "du failed\n");
    return 1;
  }
  std::vector<double> walk, base;
  uint64_t diverged = 0;
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    quorrin::agents::SizeWalker w;
    (void)quorrin::agents::disk_walk_size(w, clone);
    walk.push_back(ms(Clock::now() - a));
    diverged = w.diverged_bytes;
    auto b = Clock::now();
    if (std::system(du.c_str()) != 0) return 1;
    base.push_back(ms(Clock::now() - b));
  }
  double mw = median(walk), mb = median(base);
  std::printf("disk_walk_size: median %.1f ms (min %.1f, max %.1f), %llu bytes counted\n", mw,
              *std::min_element(walk.begin(), walk.end()), *std::max_element(walk.begin(), walk.end()),
              static_cast<unsigned long long>(diverged));
  std::printf("du -sb:         median %.1f ms (min %.1f, max %.1f)\n", mb, *std::min_element(base.begin(), base.end()),
              *std::max_element(base.begin(), base.end()));
  std::printf("ratio %.2fx (goal <= 1.5x): %s\n", mw / mb, mw / mb <= 1.5 ? "met" : "MISSED");
  return diverged == written ? 0 : 2;
}
