// The tree copy of a project folder into this PC's distribution (the
// wsl.exe stand-in's) against what a user would run instead, rounds
// interleaved in one run:
// - `this_pc_clone_copy` of a 200 MiB repository into a fresh folder
//   against a bare `rsync -a` of the same tree, run in the distribution,
//   into a fresh folder beside it (goal: at most 1.5 times);
// - an unchanged second copy against a second `rsync -a` (goal: at most 1
//   time);
// - the copier's peak resident memory growth over all of it (goal: under
//   64 MiB; the stream reads files in 1 MiB pieces).
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/support/bench.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/transport.h"
#include "tests/support/ssh_sandbox.h"

namespace stdfs = std::filesystem;
namespace tp = quorrin::transport;
namespace rs = quorrin::remote_seed;
namespace ts = quorrin::test_support;
using quorrin::bench::Clock;
using quorrin::bench::ms_since;

namespace {

// 200 MiB in 1600 files of 128 KiB under 40 folders, in a repository
// (so the copy keeps its manifest).
void project_make(const stdfs::path& root) {
  quorrin::bench::random_tree_make(root, 40, 40, 128 * 1024);
  (void)ts::run_program(std::vector<std::string>{"git", "init", "-q", root.string()});
}

bool bare_rsync(const std::string& distro, const stdfs::path& src, const stdfs::path& dest) {
  auto c = tp::transport_wsl_command(distro, {"rsync", "-a", src.string() + "/", dest.string() + "/"});
  auto r = tp::transport_run_bounded(c, std::nullopt, tp::remote_run_options(std::chrono::seconds(1800)), "rsync");
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "bare rsync: %s\n", r ? std::string(r->err.bytes).c_str() : r.error().c_str());
    return false;
  }
  return true;
}

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& bare, double goal) {
  const double o = quorrin::bench::p50(ours), b = quorrin::bench::p50(bare);
  auto [olo, ohi] = std::minmax_element(ours.begin(), ours.end());
  auto [blo, bhi] = std::minmax_element(bare.begin(), bare.end());
  std::printf("%s: p50 %.0f ms (%.0f-%.0f) against bare rsync -a p50 %.0f ms (%.0f-%.0f): %.2fx (goal <= %.1f) %s\n",
              what, o, *olo, *ohi, b, *blo, *bhi, o / b, goal, o / b <= goal ? "met" : "MISSED");
}

}  // namespace

int main() {
  constexpr int kRounds = 3, kAgainRounds = 5;
  ts::WslSandbox wsl;
  ts::TempDir work{"quorrin-bench-tree"};
  tp::host_wsl_forget_all();
  const auto project = work.path() / "win" / "proj";
  project_make(project);
  const rs::ThisPcRunner runner(tp::transport_this_pc_wsl());
  const auto into = wsl.home() / ".quorrin" / "base";
  const long before = peak_kib();

  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds; ++i) {
    const auto dest = into / ("p" + std::to_string(i));
    auto t0 = Clock::now();
    auto r = rs::this_pc_clone_copy(runner, project, dest.string());
    ours.push_back(ms_since(t0));
    if (!r || r->files < 1600) {
      std::fprintf(stderr, "tree copy failed: %s\n", r ? "wrong count" : r.error().c_str());
      return 1;
    }
    const auto plain = into / ("bare" + std::to_string(i));
    stdfs::create_directories(plain);
    t0 = Clock::now();
    if (!bare_rsync(wsl.distro(), project, plain)) return 1;
    bare.push_back(ms_since(t0));
  }
  std::printf("load %s\n", quorrin::bench::loadavg().c_str());
  report("first copy of 200 MiB", ours, bare, 1.5);

  ours.clear();
  bare.clear();
  for (int i = 0; i < kAgainRounds; ++i) {
    auto t0 = Clock::now();
    auto r = rs::this_pc_clone_copy(runner, project, (into / "p0").string());
    ours.push_back(ms_since(t0));
    if (!r || !r->unchanged) {
      std::fprintf(stderr, "second copy failed: %s\n", r ? "not unchanged" : r.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    if (!bare_rsync(wsl.distro(), project, into / "bare0")) return 1;
    bare.push_back(ms_since(t0));
  }
  report("unchanged second copy", ours, bare, 1.0);
  const double grew = static_cast<double>(peak_kib() - before) / 1024.0;
  std::printf("copier's peak RSS growth: %.1f MiB (goal < 64) %s\n", grew, grew < 64 ? "met" : "MISSED");
  std::printf("load %s\n", quorrin::bench::loadavg().c_str());
  return 0;
}
