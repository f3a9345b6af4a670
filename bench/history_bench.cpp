// The history index against the plain tools on the same files, in one run:
// - an unthrottled index pass over 200 MiB of transcripts in 2,000 sessions,
//   in MB/s, against `cat` of the same files (goal: at least 0.9x; medians
//   of three passes and three cats, taken in turn; --profile-pass N runs
//   only N passes, for a profiler);
// - a search over the index against `grep -rlF` of the same word over the
//   raw transcripts (goal: at least 20x faster);
// - a 4 MiB hydrate window at the end of a 200 MiB transcript against the
//   floor of that read: a pread(2) of the same last 4 MiB into a buffer
//   made beforehand and a count of its line feeds, medians of five (goal:
//   at most 2x the floor, the parse included; the first window, which
//   builds the checkpoints, no slower than one `cat` of the whole file;
//   reading the whole file with read(2) and `cat` is printed beside it;
//   --profile-window N runs only N windows, for a profiler); it
//   runs under the engine's own allocator and settings, since the window's
//   cost is mostly where its memory comes from;
// - the resident memory the pass adds (goal: under 64 MiB).
// The transcripts are generated once into $QUORRIN_BENCH_CACHE/history
// (default build/bench-cache/history) and kept for later runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
  int profile_windows = 0, profile_passes = 0;
  bool profile_cold = false;
  if (argc >= 3 && std::string_view(argv[1]) == "--profile-pass") profile_passes = std::max(1, std::atoi(argv[2]));
  if (argc >= 3 && (std::string_view(argv[1]) == "--profile-window" || std::string_view(argv[1]) == "--profile-window-cold")) {
    profile_windows = std::max(1, std::atoi(argv[2]));
    profile_cold = std::string_view(argv[1]) == "--profile-window-cold";
  }
  fsys::path cache = quorrin::bench::bench_cache_dir("history");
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
  if (profile_passes > 0) {
    fsys::path store = cache / "index-profile";
    double spent = 0;
    for (int i = 0; i < profile_passes; ++i) {
      fsys::remove_all(store);
      IndexerConfig cfg;
      cfg.root = root;
      cfg.read_rate = 0;
      auto ix = indexer_open(std::make_unique<FolderIndexStore>(store), store / "tmp", cfg);
      auto t = Clock::now();
      index_pass(*ix);
      spent += secs(Clock::now() - t);
    }
    fsys::remove_all(store);
    std::printf("mean pass: %.3f s\n", spent / profile_passes);
    return 0;
  }
  uint64_t bytes = 0;
  for (const auto& f : fsys::recursive_directory_iterator(root)) {
    if (f.is_regular_file()) bytes += f.file_size();
  }
  const double mb = static_cast<double>(bytes) / 1e6;

  // Warm the page cache so that both sides read from memory.
  const std::string cat_all = "find '" + root.string() + "' -name '*.jsonl' -print0 | xargs -0 cat > /dev/null";
  run_shell(cat_all);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto spread = [](const std::vector<double>& v, double scale) {
    char b[64];
    std::snprintf(b, sizeof b, "%.2f-%.2f", *std::min_element(v.begin(), v.end()) * scale,
                  *std::max_element(v.begin(), v.end()) * scale);
    return std::string(b);
  };

  fsys::path store = cache / "index-run";
  std::vector<double> passes, cats_all, pass_ratios;
  long rss_before = 0, peak_seen = 0;
  PassSummary sum;
  std::shared_ptr<HistoryIndexer> ix;
  for (int round = 0; round < 3; ++round) {
    fsys::remove_all(store);
    IndexerConfig cfg;
    cfg.root = root;
    cfg.read_rate = 0;
    ix = indexer_open(std::make_unique<FolderIndexStore>(store), store / "tmp", cfg);
    long before = rss_kib();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (!done) {
        long r = rss_kib();
        if (r > peak) peak = r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto t = Clock::now();
    sum = index_pass(*ix);
    passes.push_back(secs(Clock::now() - t));
    done = true;
    sampler.join();
    if (round == 0 || peak - before > peak_seen - rss_before) {
      rss_before = before;
      peak_seen = peak;
    }
    cats_all.push_back(run_shell(cat_all));
    pass_ratios.push_back(cats_all.back() / passes.back());
  }
  const double pass_s = median(passes), cat_s = median(cats_all), pass_ratio = median(pass_ratios);

  std::printf("load average: %s\n", loadavg().c_str());
  std::printf("index pass: %u files, %.1f MB in %.3f s (%s) = %.0f MB/s; cat: %.3f s (%s) = %.0f MB/s; ratio %.2fx "
              "(%s; goal >= 0.9x) %s\n",
              sum.files, mb, pass_s, spread(passes, 1).c_str(), mb / pass_s, cat_s, spread(cats_all, 1).c_str(),
              mb / cat_s, pass_ratio, spread(pass_ratios, 1).c_str(), pass_ratio >= 0.9 ? "met" : "MISSED");
  std::printf("pass resident memory: before %.1f MiB, peak %.1f MiB, added %.1f MiB (goal < 64 MiB)\n",
              rss_before / 1024.0, peak_seen / 1024.0, (peak_seen - rss_before) / 1024.0);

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
  std::vector<double> windows, reads, cats, faults, floors;
  std::vector<char> chunk(1 << 20);
  // The floor: the same last 4 MiB read with one pread into a buffer made
  // beforehand (page-aligned and touched, so no fault is counted), and its
  // line feeds counted.
  const uint64_t big_size = fsys::file_size(big);
  const uint64_t tail = std::min<uint64_t>(kHydrateBudget, big_size);
  void* floor_mem = nullptr;
  if (::posix_memalign(&floor_mem, 4096, tail + 4096) != 0) return 1;
  char* floor_buf = static_cast<char*>(floor_mem);
  std::memset(floor_buf, 0, tail + 4096);
  size_t floor_lines = 0;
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
    {
      int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
      uint64_t got = 0;
      while (fd >= 0 && got < tail) {
        ssize_t n = ::pread(fd, floor_buf + got, tail - got, static_cast<off_t>(big_size - tail + got));
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
      }
      if (fd >= 0) ::close(fd);
      floor_lines = 0;
      for (const char *at = floor_buf, *end = floor_buf + got;
           (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr; ++at)
        ++floor_lines;
    }
    floors.push_back(secs(Clock::now() - th));
    th = Clock::now();
    int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t got = 0;
    for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk.data(), chunk.size())) > 0;) got += static_cast<uint64_t>(n);
    if (fd >= 0) ::close(fd);
    reads.push_back(secs(Clock::now() - th));
    if (got == 0) std::printf("empty\n");
    cats.push_back(run_shell(cat_big));
  }
  std::free(floor_mem);
  double window_s = median(windows), read_s = median(reads), cat_s2 = median(cats), floor_s = median(floors);
  double whole_s = std::min(read_s, cat_s2);
  std::printf("hydrate 4 MiB window at the end of %.0f MB: first %.1f ms, cached %.2f ms (%s; %zu records); "
              "floor (pread of the last 4 MiB and a line-feed count, %zu lines) %.2f ms (%s); %.2fx the floor "
              "(goal <= 2x) %s; first window %.2fx of one cat (goal <= 1x) %s; whole file: read(2) %.1f ms, cat %.1f ms, "
              "%.0fx faster than the faster\n",
              big_size / 1e6, first_s * 1e3, window_s * 1e3, spread(windows, 1e3).c_str(), w ? w->records.size() : 0,
              floor_lines, floor_s * 1e3, spread(floors, 1e3).c_str(), window_s / floor_s,
              window_s / floor_s <= 2 ? "met" : "MISSED", first_s / cat_s2, first_s <= cat_s2 ? "met" : "MISSED",
              read_s * 1e3, cat_s2 * 1e3, whole_s / window_s);
  std::printf("page faults in a cached window: median %.0f\n", median(faults));
  std::printf("load average: %s\n", loadavg().c_str());
  fsys::remove_all(store);
  return 0;
}
