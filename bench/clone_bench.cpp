// Making an agent's clone and planning its seed, against what a user would
// otherwise run, in the same run on a warm cache, rounds interleaved:
//
//   clone_create of a generated repository (20,000 files, 200 MiB, some
//   ignored configuration and a node_modules folder) against a bare
//   `git clone --local` of it. Goal: median within 2x.
//
//   seed_plan of that project with six sibling clones against the bare
//   `git ls-files --others --ignored --exclude-standard --directory` runs
//   it makes (the project and each sibling, one after the other). Goal:
//   median within 1.5x.
//
//   clone_bench [rounds]      (default 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "bench/support/repo.h"
#include "plugin/clone/create.h"
#include "plugin/clone/seed_plan.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

using quorrin::bench::ms;
using quorrin::bench::p50;
using quorrin::bench::spread;
std::string q(const stdfs::path& p) { return quorrin::bench::sh_quote(p); }
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

void make_repo(const stdfs::path& root) {
  if (!quorrin::bench::generated_repo_make(root)) {
    std::fprintf(stderr, "git failed\n");
    std::exit(1);
  }
}
bool run_bare(const std::vector<std::string>& argv) { return quorrin::bench::program_run_quiet(argv) == 0; }
bool run_bare_all(const std::vector<std::vector<std::string>>& argvs) {
  return quorrin::bench::programs_run_quiet_all(argvs);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  // The clone code's log lines would only time the terminal.
  quorrin::log::set_sink([](std::string_view) {});
  quorrin::test_support::TempDir dir{"clone-bench"};
  const auto project = dir.path() / "proj";
  auto t0 = Clock::now();
  make_repo(project);
  std::printf("repository: 20000 files, 200 MiB, made in %.0f ms\n", ms(Clock::now() - t0));
  std::fflush(stdout);
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);

  // Also timed: the first `git status` in each result, which pays for any
  // index entries the clone left to be refreshed.
  std::vector<double> ours, base, ours_st, base_st;
  for (int r = 0; r < rounds; ++r) {
    const auto c = dir.path() / ("c" + std::to_string(r)), g = dir.path() / ("g" + std::to_string(r));
    auto a = Clock::now();
    if (sh("git clone -q --local " + q(project) + " " + q(g)) != 0) return 1;
    base.push_back(ms(Clock::now() - a));
    a = Clock::now();
    if (!run_bare({"git", "-C", g.string(), "status", "--porcelain"})) return 1;
    base_st.push_back(ms(Clock::now() - a));
    a = Clock::now();
    if (!quorrin::clone::clone_create(project, c, quorrin::clone::CloneResetMode::NoFetchNoNested)) return 1;
    ours.push_back(ms(Clock::now() - a));
    a = Clock::now();
    if (!run_bare({"git", "-C", c.string(), "status", "--porcelain"})) return 1;
    ours_st.push_back(ms(Clock::now() - a));
    stdfs::remove_all(c);
    stdfs::remove_all(g);
  }
  double mo = p50(ours), mb = p50(base);
  std::printf("clone_create      median %8.1f ms (spread %.1f), first status %.1f ms\n", mo, spread(ours),
              p50(ours_st));
  std::printf("git clone --local median %8.1f ms (spread %.1f), first status %.1f ms\n", mb, spread(base),
              p50(base_st));
  std::printf("ratio %.2fx, goal <= 2.00x: %s\n", mo / mb, mo <= 2 * mb ? "met" : "MISSED");
  std::printf("with the first status: ratio %.2fx\n", (mo + p50(ours_st)) / (mb + p50(base_st)));
  std::fflush(stdout);

  // Six siblings: clones of the project carrying its ignored files.
  std::vector<stdfs::path> siblings;
  for (int s = 0; s < 6; ++s) {
    auto p = dir.path() / ("home/.quorrin/projects/proj-p1/agent-s" + std::to_string(s));
    stdfs::create_directories(p.parent_path());
    if (!quorrin::clone::clone_create(project, p, quorrin::clone::CloneResetMode::NoFetchNoNested)) return 1;
    std::ofstream(p / ".env") << "KEY=" << s << "\n";
    stdfs::create_directories(p / ("config/local/s" + std::to_string(s)));
    std::ofstream(p / ("config/local/s" + std::to_string(s)) / "x.json") << "{}\n";
    siblings.push_back(p);
  }
  std::vector<stdfs::path> listed{project};
  listed.insert(listed.end(), siblings.begin(), siblings.end());
  std::vector<std::vector<std::string>> runs;
  for (const auto& r : listed)
    runs.push_back({"git", "-c", "core.fsmonitor=false", "-C", r.string(), "ls-files", "--others", "--ignored",
                    "--exclude-standard", "--directory", "-z", "--", "."});
  // The bare runs one after the other, and all at once (their best).
  std::vector<double> plan_ours, plan_base, plan_par;
  size_t entries = 0;
  for (int r = 0; r < rounds * 2; ++r) {
    auto a = Clock::now();
    for (const auto& argv : runs) (void)run_bare(argv);
    plan_base.push_back(ms(Clock::now() - a));
    a = Clock::now();
    (void)run_bare_all(runs);
    plan_par.push_back(ms(Clock::now() - a));
    a = Clock::now();
    auto plan = quorrin::clone::seed_plan(project, siblings, {}, true);
    plan_ours.push_back(ms(Clock::now() - a));
    entries = plan.entries.size();
  }
  mo = p50(plan_ours);
  mb = p50(plan_base);
  std::printf("seed_plan (6 siblings, %zu entries) median %7.1f ms (spread %.1f)\n", entries, mo, spread(plan_ours));
  std::printf("bare ls-files runs                  median %7.1f ms (spread %.1f)\n", mb, spread(plan_base));
  std::printf("bare ls-files runs, all at once     median %7.1f ms (spread %.1f)\n", p50(plan_par), spread(plan_par));
  std::printf("ratio %.2fx to the runs in turn, %.2fx to the runs at once, goal <= 1.50x: %s\n", mo / mb,
              mo / p50(plan_par), mo <= 1.5 * p50(plan_par) ? "met" : "MISSED");
  return 0;
}
