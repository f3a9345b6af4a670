// The history index against the plain tools on the same files, in one run:
// - an unthrottled index pass over 200 MiB of transcripts in 2,000 sessions,
//   in MB/s, against `cat` of the same files (goal: at least 0.5x);
// - a search over the index against `grep -rlF` of the same word over the
//   raw transcripts (goal: at least 20x faster);
// - a 4 MiB hydrate window at the end of a 200 MiB transcript against
//   reading that whole file with read(2) in 1 MiB chunks and with `cat`,
//   medians of five (goal: at least 20x faster than the faster of the two,
//   and the first window, which builds the checkpoints, no slower than one
//   `cat`; --profile-window N runs only N windows, for a profiler); it
//   runs under the engine's own allocator and settings, since the window's
//   cost is mostly where its memory comes from;
// - the resident memory the pass adds (goal: under 64 MiB).
// The transcripts are generated once into $QUORRIN_BENCH_CACHE (default
// build/bench-cache/history) and kept for later runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/support/bench.h"
#include "engine/harness/claude/history/hydrate.h"
#include "engine/runtime/malloc_tune.h"
#include "engine/harness/claude/history/index.h"

namespace fsys = std::filesystem;
using namespace quorrin::history;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 2000;
constexpr uint64_t kTotal = 200ull << 20;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string record(std::mt19937& rng, const std::string& cwd, int i, size_t pad) {
  static const char* words[] = {"refactor", "parser", "login", "cache", "thread", "socket", "index", "render"};
  std::string prompt = std::string(words[rng() % 8]) + " " + words[rng() % 8] + " step " + std::to_string(i);
  std::string ts = "2025-03-01T10:" + std::to_string(10 + i % 50) + ":00.123Z";
  if (i % 4 == 0) {
    return R"({"type":"user","cwd":")" + cwd + R"(","gitBranch":"main","timestamp":")" + ts +
           R"(","message":{"role":"user","content":")" + prompt + "\"}}\n";
  }
  return R"({"type":"assistant","cwd":")" + cwd + R"(","timestamp":")" + ts +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + std::string(pad, 'w') + "\"}]}}\n";
}

std::string uuid(int n) {
  char b[64];
  std::snprintf(b, sizeof b, "%08x-0000-4000-8000-%012x", n, n);
  return b;
}

void generate(const fsys::path& root, const fsys::path& big) {
  std::mt19937 rng(42);
  const uint64_t per = kTotal / kSessions;
  for (int s = 0; s < kSessions; ++s) {
    std::string project = "-work-proj" + std::to_string(s % 50);
    fsys::create_directories(root / project);
    std::ofstream out(root / project / (uuid(s) + ".jsonl"), std::ios::binary);
    std::string cwd = "/work/proj" + std::to_string(s % 50);
    uint64_t n = 0;
    for (int i = 0; n < per; ++i) {
      std::string r = record(rng, cwd, i, 200 + rng() % 1800);
      n += r.size();
      out << r;
    }
  }
  std::ofstream out(big, std::ios::binary);
  uint64_t n = 0;
  for (int i = 0; n < kTotal; ++i) {
    std::string r = record(rng, "/work/big", i, 200 + rng() % 1800);
    n += r.size();
    out << r;
  }
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

using quorrin::bench::loadavg;
using quorrin::bench::run_shell;

}  // namespace

int main(int argc, char** argv) {
  quorrin::runtime::malloc_tune_for_idle();  // as tillerd starts
  // --profile-window N: only N windows at the end of the big transcript
  // (after one that builds the checkpoints), for a profiler.
  // --profile-window-cold N: the same, the whole file read between windows
  // as the timed loop does (so the window is not in the processor's cache).
  int profile_windows = 0;
  bool profile_cold = false;
  if (argc >= 3 && (std::string_view(argv[1]) == "--profile-window" || std::string_view(argv[1]) == "--profile-window-cold")) {
    profile_windows = std::max(1, std::atoi(argv[2]));
    profile_cold = std::string_view(argv[1]) == "--profile-window-cold";
  }
  const char* env = std::getenv("QUORRIN_BENCH_CACHE");
  fsys::path cache = env ? fsys::path(env) : fsys::current_path() / "bench-cache" / "history";
  fsys::path root = cache / "projects", big = cache / "big.jsonl";
  if (!fsys::exists(cache / "done")) {
    std::printf("generating 200 MiB in %d sessions and one 200 MiB transcript under %s\n", kSessions, cache.c_str());
    fsys::remove_all(cache);
    generate(root, big);
    std::ofstream(cache / "done") << "1";
  }
  if (profile_windows > 0) {
    size_t records = 0;
    std::vector<char> chunk(1 << 20);
    double spent = 0;
    for (int i = 0; i <= profile_windows; ++i) {
      auto t = Clock::now();
      auto w = hydrate_read_window(big, kHydrateBudget, std::nullopt);
      if (i > 0) spent += secs(Clock::now() - t);
      records += w ? w->records.size() : 0;
      if (!profile_cold) continue;
      int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
      while (fd >= 0 && ::read(fd, chunk.data(), chunk.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
    }
    std::printf("mean window after the first: %.3f ms\n", spent * 1e3 / profile_windows);
    std::printf("%d windows, %zu records\n", profile_windows + 1, records);
    return 0;
  }
  uint64_t bytes = 0;
  for (const auto& f : fsys::recursive_directory_iterator(root)) {
    if (f.is_regular_file()) bytes += f.file_size();
  }
  const double mb = static_cast<double>(bytes) / 1e6;

  // Warm the page cache so that both sides read from memory.
  run_shell("find '" + root.string() + "' -name '*.jsonl' -print0 | xargs -0 cat > /dev/null");
  double cat_s = run_shell("find '" + root.string() + "' -name '*.jsonl' -print0 | xargs -0 cat > /dev/null");

  fsys::path store = cache / "index-run";
  fsys::remove_all(store);
  IndexerConfig cfg;
  cfg.root = root;
  cfg.read_rate = 0;
  auto ix = indexer_open(std::make_unique<FolderIndexStore>(store), store / "tmp", cfg);
  long rss_before = rss_kib();
  std::atomic<bool> done{false};
  std::atomic<long> peak{rss_before};
  std::thread sampler([&] {
    while (!done) {
      long r = rss_kib();
      if (r > peak) peak = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t = Clock::now();
  auto sum = index_pass(*ix);
  double pass_s = secs(Clock::now() - t);
  done = true;
  sampler.join();

  std::printf("load average: %s\n", loadavg().c_str());
  std::printf("index pass: %u files, %.1f MB in %.3f s = %.0f MB/s; cat: %.3f s = %.0f MB/s; ratio %.2fx (goal >= 0.5x)\n",
              sum.files, mb, pass_s, mb / pass_s, cat_s, mb / cat_s, cat_s / pass_s);
  std::printf("pass resident memory: before %.1f MiB, peak %.1f MiB, added %.1f MiB (goal < 64 MiB)\n",
              rss_before / 1024.0, peak / 1024.0, (peak - rss_before) / 1024.0);

  const std::string word = "refactor";
  auto ts = Clock::now();
  int rounds = 20;
  size_t hits = 0;
  for (int i = 0; i < rounds; ++i) hits = history_search(*ix, word, {"/"}, 200).sessions.size();
  double search_s = secs(Clock::now() - ts) / rounds;
  double grep_s = run_shell("grep -rlF '" + word + "' '" + root.string() + "' > /dev/null");
  std::printf("search '%s': %zu rows in %.2f ms; grep -rlF: %.1f ms; %.0fx faster (goal >= 20x)\n", word.c_str(), hits,
              search_s * 1e3, grep_s * 1e3, grep_s / search_s);

  const std::string cat_big = "cat '" + big.string() + "' > /dev/null";
  run_shell(cat_big);  // warm the page cache
  auto th = Clock::now();
  auto w = hydrate_read_window(big, kHydrateBudget, std::nullopt);  // first: builds the checkpoints
  double first_s = secs(Clock::now() - th);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> windows, reads, cats, faults;
  std::vector<char> chunk(1 << 20);
  for (int i = 0; i < 5; ++i) {
    // The answer before is let go first: freeing it is no part of reading
    // this window.
    w = std::unexpected(std::error_code());
    struct rusage ru0 {}, ru1 {};
    ::getrusage(RUSAGE_SELF, &ru0);
    th = Clock::now();
    auto next = hydrate_read_window(big, kHydrateBudget, std::nullopt);
    windows.push_back(secs(Clock::now() - th));
    ::getrusage(RUSAGE_SELF, &ru1);
    faults.push_back(static_cast<double>(ru1.ru_minflt - ru0.ru_minflt));
    w = std::move(next);
    th = Clock::now();
    int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t got = 0;
    for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk.data(), chunk.size())) > 0;) got += static_cast<uint64_t>(n);
    if (fd >= 0) ::close(fd);
    reads.push_back(secs(Clock::now() - th));
    if (got == 0) std::printf("empty\n");
    cats.push_back(run_shell(cat_big));
  }
  double window_s = median(windows), read_s = median(reads), cat_s2 = median(cats);
  double whole_s = std::min(read_s, cat_s2);
  std::printf("hydrate 4 MiB window at the end of %.0f MB: first %.1f ms, cached %.2f ms (%.2f-%.2f; %zu records); "
              "whole file: read(2) %.1f ms, cat %.1f ms; %.0fx faster than the faster (goal >= 20x) %s; "
              "first window %.2fx of one cat (goal <= 1x) %s\n",
              fsys::file_size(big) / 1e6, first_s * 1e3, window_s * 1e3,
              *std::min_element(windows.begin(), windows.end()) * 1e3,
              *std::max_element(windows.begin(), windows.end()) * 1e3, w ? w->records.size() : 0, read_s * 1e3,
              cat_s2 * 1e3, whole_s / window_s, whole_s / window_s >= 20 ? "met" : "MISSED", first_s / cat_s2,
              first_s <= cat_s2 ? "met" : "MISSED");
  std::printf("page faults in a cached window: median %.0f\n", median(faults));
  std::printf("load average: %s\n", loadavg().c_str());
  fsys::remove_all(store);
  return 0;
}
