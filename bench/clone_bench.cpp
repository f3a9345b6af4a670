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
#include "plugin/clone/create.h"
#include "plugin/clone/seed_plan.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double spread(const std::vector<double>& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}
std::string q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// 20,000 tracked files in 200 folders, 200 MiB of content that does not
// compress away; ignored configuration and a dependency folder beside them.
void make_repo(const stdfs::path& root) {
  std::mt19937_64 rng(7);
  const size_t total = 200u << 20, files = 20000;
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
  std::ofstream(root / ".gitignore") << ".env\n.env.local\nnode_modules/\n.vscode/\nconfig/local/\n";
  std::ofstream(root / ".env") << "KEY=1\n";
  std::ofstream(root / ".env.local") << "LOCAL=1\n";
  stdfs::create_directories(root / ".vscode");
  std::ofstream(root / ".vscode/settings.json") << "{}\n";
  stdfs::create_directories(root / "config/local");
  for (int i = 0; i < 20; ++i) std::ofstream(root / "config/local" / ("c" + std::to_string(i) + ".json")) << "{}\n";
  for (int p = 0; p < 50; ++p) {
    auto dir = root / "node_modules" / ("pkg" + std::to_string(p));
    stdfs::create_directories(dir);
    for (int f = 0; f < 20; ++f) std::ofstream(dir / ("i" + std::to_string(f) + ".js")) << "module.exports=" << f << ";\n";
  }
  if (sh("git init -q -b main " + q(root) + " && git -C " + q(root) + " add -A && git -C " + q(root) +
         " -c user.email=b@b -c user.name=b commit -q -m gen") != 0) {
    std::fprintf(stderr, "git failed\n");
    std::exit(1);
  }
}

// Programs started together and waited for, output to /dev/null.
bool run_bare_all(const std::vector<std::vector<std::string>>& argvs) {
  std::vector<pid_t> pids;
  for (const auto& argv : argvs) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pids.push_back(pid);
    posix_spawn_file_actions_destroy(&fa);
  }
  bool ok = pids.size() == argvs.size();
  for (pid_t pid : pids) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// One program run to its end, output to /dev/null, no shell in between.
bool run_bare(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  double mo = median(ours), mb = median(base);
  std::printf("clone_create      median %8.1f ms (spread %.1f), first status %.1f ms\n", mo, spread(ours),
              median(ours_st));
  std::printf("git clone --local median %8.1f ms (spread %.1f), first status %.1f ms\n", mb, spread(base),
              median(base_st));
  std::printf("ratio %.2fx, goal <= 2.00x: %s\n", mo / mb, mo <= 2 * mb ? "met" : "MISSED");
  std::printf("with the first status: ratio %.2fx\n", (mo + median(ours_st)) / (mb + median(base_st)));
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
  mo = median(plan_ours);
  mb = median(plan_base);
  std::printf("seed_plan (6 siblings, %zu entries) median %7.1f ms (spread %.1f)\n", entries, mo, spread(plan_ours));
  std::printf("bare ls-files runs                  median %7.1f ms (spread %.1f)\n", mb, spread(plan_base));
  std::printf("bare ls-files runs, all at once     median %7.1f ms (spread %.1f)\n", median(plan_par), spread(plan_par));
  std::printf("ratio %.2fx to the runs in turn, %.2fx to the runs at once, goal <= 1.50x: %s\n", mo / mb,
              mo / median(plan_par), mo <= 1.5 * median(plan_par) ? "met" : "MISSED");
  return 0;
}
