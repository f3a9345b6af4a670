// What closing an agent's clone costs, against what a user would otherwise
// run, in the same run on a warm cache, rounds interleaved:
//
//   The close assessment of a clone of a generated repository (20,000
//   tracked files in 200 folders, 100 MiB, some ignored configuration):
//   the git evidence with the no-work test, which compares every tracked
//   and untracked file with the project's, and the clone-only files
//   against the clone's baseline. Against `diff -rq` of the clone and the
//   project (their git folders left out). Goal: median within 1.5x.
//
//   close_bench [rounds]      (default 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "bench/support/repo.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/clone_side.h"
#include "plugin/clone/close_assessment.h"
#include "plugin/clone/create.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

using quorrin::bench::ms;
using quorrin::bench::p50;
using quorrin::bench::spread;
std::string cb_q(const stdfs::path& p) { return quorrin::bench::sh_quote(p); }

// The clone benches' project at 100 MiB, without a dependency folder.
void make_close_repo(const stdfs::path& root) {
  if (!quorrin::bench::generated_repo_make(root, {.bytes = 100u << 20, .seed = 11, .node_modules = false})) {
    std::fprintf(stderr, "git failed\n");
    std::exit(1);
  }
}
int cb_run(const std::vector<std::string>& argv) { return quorrin::bench::program_run_quiet(argv); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  quorrin::log::set_sink([](std::string_view) {});
  quorrin::test_support::TempDir dir{"close-bench"};
  const auto project = dir.path() / "proj";
  const auto clone = dir.path() / "home/.quorrin/projects/proj-p1/agent-a";
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  auto t0 = Clock::now();
  make_close_repo(project);
  stdfs::create_directories(clone.parent_path());
  if (!quorrin::clone::clone_create(project, clone, quorrin::clone::CloneResetMode::NoFetchNoNested)) return 1;
  // The clone as an agent leaves it: its configuration seeded, one file of
  // its own, one changed.
  std::system(("cp -a " + cb_q(project / ".env") + " " + cb_q(project / ".env.local") + " " + cb_q(project / ".vscode") +
               " " + cb_q(project / "config") + " " + cb_q(clone)).c_str());
  auto baseline = quorrin::clone::baseline_capture(clone);
  std::ofstream(clone / "notes.txt") << "the agent's notes\n";
  std::ofstream(clone / ".env") << "KEY=2\n";
  std::printf("repository: 20000 files, 100 MiB, clone and baseline (%zu files) made in %.0f ms\n", baseline.size(),
              ms(Clock::now() - t0));
  std::fflush(stdout);

  // The no-work test reads everything only when the clone matches the
  // project; the agent's two files are taken out of the clone for those
  // rounds and put back for the others.
  std::vector<double> ours, base, ours_work;
  std::string verdict, verdict_work;
  size_t local_files = 0;
  const std::vector<std::string> diff{"diff", "-rq", "--exclude=.git", clone.string(), project.string()};
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    int rc = cb_run(diff);
    base.push_back(ms(Clock::now() - a));
    if (rc != 0 && rc != 1) {
      std::fprintf(stderr, "diff failed\n");
      return 1;
    }
    a = Clock::now();
    auto c = quorrin::clone::clone_close_assessment(clone, project, {});
    auto files = quorrin::clone::assess_promote(quorrin::clone::LocalCloneSide(clone), project, &baseline, {});
    ours_work.push_back(ms(Clock::now() - a));
    verdict_work = quorrin::agents::close_outcome_debug(c.outcome);
    local_files = files.entries.size();
  }
  std::rename((clone / "notes.txt").c_str(), (dir.path() / "notes.txt").c_str());
  std::system(("cp -a " + cb_q(project / ".env") + " " + cb_q(clone / ".env")).c_str());
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    auto c = quorrin::clone::clone_close_assessment(clone, project, {});
    auto files = quorrin::clone::assess_promote(quorrin::clone::LocalCloneSide(clone), project, &baseline, {});
    ours.push_back(ms(Clock::now() - a));
    verdict = quorrin::agents::close_outcome_debug(c.outcome);
    a = Clock::now();
    if (int rc = cb_run(diff); rc != 0 && rc != 1) return 1;
    base.push_back(ms(Clock::now() - a));
    (void)files;
  }
  double mo = p50(ours), mw = p50(ours_work), mb = p50(base);
  std::printf("close assessment, nothing of its own (%s)  median %8.1f ms (spread %.1f)\n", verdict.c_str(), mo,
              spread(ours));
  std::printf("close assessment, with work (%s, %zu local files)  median %8.1f ms (spread %.1f)\n",
              verdict_work.c_str(), local_files, mw, spread(ours_work));
  std::printf("diff -rq of the clone and the project  median %8.1f ms (spread %.1f)\n", mb, spread(base));
  std::printf("ratio %.2fx (the full comparison), goal <= 1.50x: %s\n", mo / mb, mo <= 1.5 * mb ? "met" : "MISSED");
  return 0;
}
