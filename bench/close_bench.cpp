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
#include "plugin/clone/baseline.h"
#include "plugin/clone/clone_side.h"
#include "plugin/clone/close_assessment.h"
#include "plugin/clone/create.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cb_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double cb_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double cb_spread(const std::vector<double>& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}
std::string cb_q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// 20,000 tracked files in 200 folders, 100 MiB that does not compress
// away; ignored configuration beside them.
void make_close_repo(const stdfs::path& root) {
  std::mt19937_64 rng(11);
  const size_t total = 100u << 20, files = 20000;
  std::string buf(2 * total / files, '\0');
  for (int d = 0; d < 200; ++d) {
    auto dir = root / "src" / ("m" + std::to_string(d));
    stdfs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      size_t n = (total / files) / 2 + static_cast<size_t>(rng() % (total / files));
      for (size_t i = 0; i < n; i += 8) {
        uint64_t r = rng();
        std::memcpy(buf.data() + i, &r, std::min<size_t>(8, n - i));
      }
      std::ofstream(dir / ("f" + std::to_string(f) + ".dat"), std::ios::binary).write(buf.data(), static_cast<std::streamsize>(n));
    }
  }
  std::ofstream(root / ".gitignore") << ".env\n.env.local\n.vscode/\nconfig/local/\n";
  std::ofstream(root / ".env") << "KEY=1\n";
  std::ofstream(root / ".env.local") << "LOCAL=1\n";
  stdfs::create_directories(root / ".vscode");
  std::ofstream(root / ".vscode/settings.json") << "{}\n";
  stdfs::create_directories(root / "config/local");
  for (int i = 0; i < 20; ++i) std::ofstream(root / "config/local" / ("c" + std::to_string(i) + ".json")) << "{}\n";
  if (std::system(("git init -q -b main " + cb_q(root) + " && git -C " + cb_q(root) + " add -A && git -C " + cb_q(root) +
                   " -c user.email=b@b -c user.name=b commit -q -m gen").c_str()) != 0) {
    std::fprintf(stderr, "git failed\n");
    std::exit(1);
  }
}

// One program run to its end, output to /dev/null, no shell in between;
// its exit status.
int cb_run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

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
              cb_ms(Clock::now() - t0));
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
    base.push_back(cb_ms(Clock::now() - a));
    if (rc != 0 && rc != 1) {
      std::fprintf(stderr, "diff failed\n");
      return 1;
    }
    a = Clock::now();
    auto c = quorrin::clone::clone_close_assessment(clone, project, {});
    auto files = quorrin::clone::assess_promote(quorrin::clone::LocalCloneSide(clone), project, &baseline, {});
    ours_work.push_back(cb_ms(Clock::now() - a));
    verdict_work = quorrin::agents::close_outcome_debug(c.outcome);
    local_files = files.entries.size();
  }
  std::rename((clone / "notes.txt").c_str(), (dir.path() / "notes.txt").c_str());
  std::system(("cp -a " + cb_q(project / ".env") + " " + cb_q(clone / ".env")).c_str());
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    auto c = quorrin::clone::clone_close_assessment(clone, project, {});
    auto files = quorrin::clone::assess_promote(quorrin::clone::LocalCloneSide(clone), project, &baseline, {});
    ours.push_back(cb_ms(Clock::now() - a));
    verdict = quorrin::agents::close_outcome_debug(c.outcome);
    a = Clock::now();
    if (int rc = cb_run(diff); rc != 0 && rc != 1) return 1;
    base.push_back(cb_ms(Clock::now() - a));
    (void)files;
  }
  double mo = cb_median(ours), mw = cb_median(ours_work), mb = cb_median(base);
  std::printf("close assessment, nothing of its own (%s)  median %8.1f ms (spread %.1f)\n", verdict.c_str(), mo,
              cb_spread(ours));
  std::printf("close assessment, with work (%s, %zu local files)  median %8.1f ms (spread %.1f)\n",
              verdict_work.c_str(), local_files, mw, cb_spread(ours_work));
  std::printf("diff -rq of the clone and the project  median %8.1f ms (spread %.1f)\n", mb, cb_spread(base));
  std::printf("ratio %.2fx (the full comparison), goal <= 1.50x: %s\n", mo / mb, mo <= 1.5 * mb ? "met" : "MISSED");
  return 0;
}
