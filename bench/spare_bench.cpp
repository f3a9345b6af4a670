// An agent add that finds its project's spare stocked, to a ready clone,
// against what a user would otherwise run for a clone of the project, in
// the same run on a warm cache, rounds interleaved:
//
//   the claim of the spare (one rename) and the eager clone thread up to its
//   "eager_clone_provisioned" line (the claimed spare checked, reset onto
//   its base, given the project's origin, its seeded files refreshed),
//   against a bare `git clone --local` of the project (20,000 files,
//   200 MiB, ignored configuration and a node_modules folder). Goal: median
//   within 0.5x. The thread's later work (restoring dependencies, building
//   the next spare) is not timed: the agent works in its clone meanwhile.
//
//   spare_bench [rounds]      (default 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "bench/support/repo.h"
#include "plugin/clone/create.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/agent_place/clone_state.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

using quorrin::bench::ms;
using quorrin::bench::p50;
using quorrin::bench::spread;
std::string q(const stdfs::path& p) { return quorrin::bench::sh_quote(p); }
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The clone benchmark's project, pushed to a bare origin.
void make_repo(const stdfs::path& root, const stdfs::path& origin) {
  if (!quorrin::bench::generated_repo_make(root) ||
      sh("git init -q --bare -b main " + q(origin) + " && git -C " + q(root) + " remote add origin " + q(origin) +
         " && git -C " + q(root) + " push -q origin main 2>/dev/null") != 0) {
    std::fprintf(stderr, "git failed\n");
    std::exit(1);
  }
}

// When the eager clone thread said its clone was ready.
std::mutex g_mu;
std::optional<Clock::time_point> g_ready;
std::string g_last_warn;

}  // namespace

int main(int argc, char** argv) {
  using namespace quorrin;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  log::set_sink([](std::string_view line) {
    if (line.find("eager_clone_provisioned") != std::string_view::npos) {
      std::lock_guard lk(g_mu);
      g_ready = Clock::now();
    } else if (line.find(" WARN ") != std::string_view::npos) {
      std::lock_guard lk(g_mu);
      g_last_warn = std::string(line);
    }
  });
  test_support::TempDir dir{"spare-bench"};
  const auto project = dir.path() / "proj", origin = dir.path() / "origin.git";
  auto t0 = Clock::now();
  make_repo(project, origin);
  std::printf("repository: 20000 files, 200 MiB, made in %.0f ms\n", ms(Clock::now() - t0));
  std::fflush(stdout);
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  auto spare = clone::clone_project_dir("Proj", "p1");
  if (!spare) return 1;

  agents::AppState st;
  // The first spare, as the start-up sweep or an earlier add leaves it.
  {
    agents::EagerProvisionJob warm;
    warm.agent_id = "warm";
    warm.project_id = "p1";
    warm.project_folder = project;
    warm.clone_folder = spare->parent_path() / "agent-warm";
    warm.spare = *spare;
    warm.clone_lock = st.get<quorrin::agents::CloneState>().clone_locks.get("warm");
    warm.base_lock = agents::project_base_lock_for(st, "p1");
    warm.project_lock = agents::clone_project_lock(st, "p1");
    warm.eager_pending = st.get<quorrin::agents::CloneState>().eager_clone_pending;
    warm.spare_config_pending = st.get<quorrin::agents::CloneState>().spare_refresh_pending;
    warm.restore_inflight = st.get<quorrin::agents::CloneState>().restore_inflight;
    warm.clone_pending = st.get<quorrin::agents::CloneState>().clone_pending;
    agents::clone_eager_provision_task(warm);
  }
  if (!stdfs::is_directory(*spare / ".git")) {
    std::fprintf(stderr, "no spare was built: %s\n", g_last_warn.c_str());
    return 1;
  }

  std::vector<double> ours, base;
  for (int r = 0; r < rounds; ++r) {
    const std::string id = "a" + std::to_string(r);
    const auto c = spare->parent_path() / ("agent-" + id), g = dir.path() / ("g" + std::to_string(r));
    auto a = Clock::now();
    if (sh("git clone -q --local " + q(project) + " " + q(g)) != 0) return 1;
    base.push_back(ms(Clock::now() - a));

    if (!stdfs::is_directory(*spare / ".git")) {
      std::fprintf(stderr, "round %d: the spare was not stocked again: %s\n", r, g_last_warn.c_str());
      return 1;
    }
    {
      std::lock_guard lk(g_mu);
      g_ready.reset();
    }
    a = Clock::now();
    // What agent creation does: claim, mark, then the eager thread's body
    // (here on this thread; it goes on to restock the spare untimed).
    bool claimed = agents::agent_claim_spare_clone(st, "Proj", "p1", c);
    if (!claimed) {
      std::fprintf(stderr, "round %d: the claim failed\n", r);
      return 1;
    }
    (void)agents::locked_set_insert(*st.get<quorrin::agents::CloneState>().spare_refresh_pending, id);
    (void)agents::locked_set_insert(*st.get<quorrin::agents::CloneState>().eager_clone_pending, id);
    agents::EagerProvisionJob job;
    job.agent_id = id;
    job.project_id = "p1";
    job.project_folder = project;
    job.clone_folder = c;
    job.spare = *spare;
    job.claimed = true;
    job.clone_lock = st.get<quorrin::agents::CloneState>().clone_locks.get(id);
    job.base_lock = agents::project_base_lock_for(st, "p1");
    job.project_lock = agents::clone_project_lock(st, "p1");
    job.eager_pending = st.get<quorrin::agents::CloneState>().eager_clone_pending;
    job.spare_config_pending = st.get<quorrin::agents::CloneState>().spare_refresh_pending;
    job.restore_inflight = st.get<quorrin::agents::CloneState>().restore_inflight;
    job.clone_pending = st.get<quorrin::agents::CloneState>().clone_pending;
    agents::clone_eager_provision_task(std::move(job));
    std::optional<Clock::time_point> ready;
    {
      std::lock_guard lk(g_mu);
      ready = g_ready;
    }
    if (!ready || !stdfs::is_regular_file(c / "src/m0/f0.dat")) {
      std::fprintf(stderr, "round %d: the clone was not made ready: %s\n", r, g_last_warn.c_str());
      return 1;
    }
    ours.push_back(ms(*ready - a));
    stdfs::remove_all(c);
    stdfs::remove_all(g);
  }
  double mo = p50(ours), mb = p50(base);
  std::printf("add claiming a stocked spare, to a ready clone  median %8.1f ms (spread %.1f)\n", mo, spread(ours));
  std::printf("git clone --local of the project                median %8.1f ms (spread %.1f)\n", mb, spread(base));
  std::printf("ratio %.2fx, goal <= 0.50x: %s\n", mo / mb, mo <= 0.5 * mb ? "met" : "MISSED");
  return 0;
}
