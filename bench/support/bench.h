// What the C++ benches share: elapsed times, the medians and quantiles they
// report and the machine's load beside a figure (app.h has the page's IPC
// and the engine and app a bench measures through; bench.mjs is the same
// for the JavaScript benches).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::bench {

// The folder a bench keeps its generated data in between runs: its own
// subfolder `name` of $QUORRIN_BENCH_CACHE (default ./bench-cache), so
// benches sharing one cache never meet each other's files. A bench removes
// only this folder, and only when its own marker in it is missing.
inline std::filesystem::path bench_cache_dir(std::string_view name) {
  const char* env = std::getenv("QUORRIN_BENCH_CACHE");
  std::filesystem::path base = env && *env ? std::filesystem::path(env) : std::filesystem::current_path() / "bench-cache";
  return base / name;
}

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double ms_since(Clock::time_point t) { return ms(Clock::now() - t); }
inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The median as the benches report it: the upper middle of an even count.
inline double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// The distance between the largest and the smallest sample.
inline double spread(const std::vector<double>& v) {
  if (v.empty()) return 0;
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}
// The sample at p of the way through the sorted samples (index p * n); 0 when there are none.
inline double quantile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
// The sample nearest to rank p * (n - 1).
inline double quantile_rank(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `dirs` folders of `files` files of `size` random bytes each below
// `root` ("dir<n>/f<m>.bin"), the same bytes for the same seed, so no side
// gains by compression.
inline void random_tree_make(const std::filesystem::path& root, int dirs, int files, size_t size,
                             uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  std::string buf(size, '\0');
  for (int d = 0; d < dirs; ++d) {
    auto dir = root / ("dir" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < files; ++f) {
      for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(buf.data() + i, &v, 8);
      }
      std::ofstream(dir / ("f" + std::to_string(f) + ".bin"), std::ios::binary) << buf;
    }
  }
}

// How long `cmd` took under sh, in seconds.
inline double run_shell(const std::string& cmd) {
  auto t = Clock::now();
  int rc = std::system(cmd.c_str());
  (void)rc;
  return secs(Clock::now() - t);
}

// The machine's load over 1, 5 and 15 minutes, printed beside a figure.
inline std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A document of `projects` projects of 20 agents each (ids p<n> and a<n>,
// paths that do not exist), with one task a project when `tasks`.
inline std::string large_document(int projects, bool tasks) {
  std::string s = R"({"schemaVersion":1,"projects":[)";
  for (int p = 0; p < projects; ++p) {
    if (p) s += ',';
    s += R"({"id":"p)" + std::to_string(p) + R"(","name":"Project )" + std::to_string(p) + R"(","path":"/nonexistent/p)" +
         std::to_string(p) + R"(","createdAt":)" + std::to_string(p + 1) + R"(,"agents":[)";
    for (int a = 0; a < 20; ++a) {
      if (a) s += ',';
      s += R"({"id":"a)" + std::to_string(p * 20 + a) + R"(","kind":"claude","label":"Agent )" + std::to_string(a) +
           R"(","createdAt":)" + std::to_string(1000 + p * 20 + a) + R"(,"model":"sonnet","effort":"high"})";
    }
    if (tasks)
      s += R"(],"tasks":[{"id":"t)" + std::to_string(p) + R"(","title":"Task","createdAt":1,"status":"todo","projectId":"p)" +
           std::to_string(p) + R"("}]})";
    else
      s += "]}";
  }
  s += R"(],"hosts":[],"browserProfiles":[]})";
  return s;
}

}  // namespace quorrin::bench
