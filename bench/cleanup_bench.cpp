// Removing clone folders through the coordinated cleanup against what a
// user would otherwise run, `rm -rf` of the same folders, in the same run,
// rounds interleaved, on 200 real clones of 1,000 files each:
//
//   one project footprint over all 200 clones (the marker written, the
//   roots checked, the peers, agents and engine asked, the processes of
//   this PC's distribution scanned, the folder removed, the marker
//   cleared) against one `rm -rf` of the project's folder. Goal: <= 1.3x.
//
//   200 single-agent cleanups, eight at a time, against the faster of one
//   `rm -rf` of the 200 folders and `xargs -P8 rm -rf` over them.
//   Goal: <= 3x.
//
// The fixed cost of one cleanup (a clone with one file, one at a time) is
// printed beside them. The document holds the project's 200 agents, as a
// real one would. The clones are generated once into
// $QUORRIN_BENCH_CACHE/cleanup (default build/bench-cache/cleanup) and copied afresh for every pass.
//
//   cleanup_bench [rounds]      (default 3)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "bench/support/bench.h"
#include "bench/support/repo.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/startup.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/instances.h"
#include "tests/support/ssh_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
using quorrin::bench::Clock;
using quorrin::bench::ms;
using quorrin::bench::p50;
using quorrin::bench::spread;

constexpr int kClones = 200;
constexpr int kFiles = 1000;

std::string q(const stdfs::path& p) { return quorrin::bench::sh_quote(p); }
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string clone_name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "c%03d", i);
  return b;
}

// 200 clones, each 1,000 files of 64 bytes to 2 KiB in 40 folders, a
// tenth of them in a .git folder of its own.
void clones_make(const stdfs::path& root) {
  std::string body(2048, 'x');
  for (int c = 0; c < kClones; ++c) {
    const stdfs::path clone = root / clone_name(c);
    for (int f = 0; f < kFiles; ++f) {
      const stdfs::path dir = clone / (f % 10 == 0 ? ".git/objects" : "src") / ("d" + std::to_string(f % 40));
      if (f < 40 || f % 10 == 0) stdfs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(f))).write(body.data(), 64 + (f * 37 + c) % 1984);
    }
  }
}

struct World {
  quorrin::test_support::WslSandbox wsl;
  quorrin::test_support::TempDir dir{"cleanup-bench"};
  quorrin::agents::AppState st;
  stdfs::path project;

  World() {
    stdfs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    st.folders = std::make_shared<vz::FixedAppFolders>(dir / "c", dir / "d", dir / "h");
    if (!quorrin::agents::instance_declare(st, {})) {
      std::fprintf(stderr, "no instance declaration\n");
      std::exit(1);
    }
    project = dir / "home/.quorrin/projects/p";
    vz::Vuvudazid doc;
    vz::Project p;
    p.id = "p";
    p.name = "p";
    for (int i = 0; i < kClones; ++i) {
      vz::Agent a;
      a.id = "a" + std::to_string(i);
      a.clone_path = project / clone_name(i);
      p.agents.push_back(a);
    }
    doc.projects.push_back(p);
    auto access = quorrin::agents::chat::chat_locate(st);
    if (!access) std::exit(1);
    {
      auto edit = access->read_locked();
      if (!edit) std::exit(1);
      edit->document() = doc;
      if (!vz::vuvudazid_commit(*edit)) std::exit(1);
    }
    (void)access->read();
  }

  // One cleanup, run and carried out; false on a refusal.
  bool cleanup(const quorrin::agents::Footprint& f) {
    auto run = quorrin::agents::cleanup_run(st, quorrin::agents::cleanup_host_local(st), f);
    if (!run) {
      std::fprintf(stderr, "refused: %s\n", quorrin::agents::cleanup_refusal_word(run.error()).c_str());
      return false;
    }
    auto done = quorrin::agents::cleanup_clear_host(**run);
    if (!done) std::fprintf(stderr, "interrupted: %s\n", quorrin::agents::cleanup_refusal_word(done.error()).c_str());
    return done.has_value();
  }
};

// The cached clones copied in as the project's folder.
void stage(const stdfs::path& cache, const stdfs::path& project) {
  stdfs::remove_all(project);
  stdfs::create_directories(project.parent_path());
  if (sh("cp -a " + q(cache) + " " + q(project)) != 0) {
    std::fprintf(stderr, "copy failed\n");
    std::exit(1);
  }
  sh("sync");
}

double timed(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) std::exit(1);
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorrin;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  log::set_sink([](std::string_view line) {
    if (line.find(" WARN ") != std::string_view::npos) std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  const stdfs::path cache_root = bench::bench_cache_dir("cleanup");
  const stdfs::path cache = cache_root / "clones-v2";
  if (!stdfs::exists(cache_root / "done-v2")) {
    std::printf("generating %d clones of %d files under %s\n", kClones, kFiles, cache.c_str());
    stdfs::remove_all(cache_root);
    clones_make(cache);
    std::ofstream(cache_root / "done-v2") << "1";
  }
  World w;
  std::vector<stdfs::path> clones;
  for (int i = 0; i < kClones; ++i) clones.push_back(w.project / clone_name(i));

  std::vector<double> project_cleanup, project_rm, agents_cleanup, agents_rm_one, agents_rm_xargs, agents_rm;
  for (int r = 0; r < rounds; ++r) {
    // One project footprint over every clone, as project removal builds it.
    agents::Footprint pf = agents::target_local_value(w.project);
    pf.project = "p";
    auto project_pass = [&] {
      stage(cache, w.project);
      project_cleanup.push_back(timed([&] { return w.cleanup(pf); }));
    };
    auto project_base = [&] {
      stage(cache, w.project);
      project_rm.push_back(timed([&] { return sh("rm -rf " + q(w.project)) == 0; }));
    };
    if (r % 2 == 0) { project_pass(); project_base(); } else { project_base(); project_pass(); }

    // 200 single-agent cleanups, eight at a time.
    auto agents_pass = [&] {
      stage(cache, w.project);
      std::atomic<int> next{0}, failed{0};
      agents_cleanup.push_back(timed([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t)
          workers.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < kClones;)
              if (!w.cleanup(agents::cleanup_target_for_local_clone(clones[static_cast<size_t>(i)]))) ++failed;
          });
        for (auto& t : workers) t.join();
        return failed.load() == 0;
      }));
    };
    auto agents_base = [&] {
      std::string all;
      for (const auto& c : clones) all += " " + q(c);
      stage(cache, w.project);
      const double one = timed([&] { return sh("rm -rf" + all) == 0; });
      stage(cache, w.project);
      const double par = timed([&] {
        return sh("cd " + q(w.project) + " && printf '%s\\0' c* | xargs -0 -P8 -n1 rm -rf") == 0;
      });
      agents_rm_one.push_back(one);
      agents_rm_xargs.push_back(par);
      agents_rm.push_back(std::min(one, par));
    };
    if (r % 2 == 0) { agents_pass(); agents_base(); } else { agents_base(); agents_pass(); }
    std::printf("round %d: project %.0f ms vs rm -rf %.0f ms; agents %.0f ms vs rm -rf %.0f / xargs -P8 %.0f ms  (load %s)\n",
                r + 1, project_cleanup.back(), project_rm.back(), agents_cleanup.back(), agents_rm_one.back(),
                agents_rm_xargs.back(), bench::loadavg().c_str());
    std::fflush(stdout);
  }

  // The fixed cost: one small clone at a time.
  std::vector<double> fixed;
  for (int i = 0; i < 20; ++i) {
    const stdfs::path c = w.project / ("small" + std::to_string(i));
    stdfs::create_directories(c);
    std::ofstream(c / "f") << "x";
    fixed.push_back(timed([&] { return w.cleanup(agents::cleanup_target_for_local_clone(c)); }));
  }

  const double pr = p50(project_cleanup) / p50(project_rm);
  const double ar = p50(agents_cleanup) / p50(agents_rm);
  std::printf("\nproject footprint over %d clones: %.0f ms (spread %.0f) vs rm -rf %.0f ms (spread %.0f): %.2fx, goal <= 1.3x: %s\n",
              kClones, p50(project_cleanup), spread(project_cleanup), p50(project_rm), spread(project_rm), pr,
              pr <= 1.3 ? "met" : "MISSED");
  std::printf("%d single-agent cleanups, 8 at a time: %.0f ms (spread %.0f) vs rm -rf %.0f ms (one rm %.0f, xargs -P8 %.0f; spread %.0f): %.2fx, goal <= 3x: %s\n",
              kClones, p50(agents_cleanup), spread(agents_cleanup), p50(agents_rm), p50(agents_rm_one),
              p50(agents_rm_xargs), spread(agents_rm), ar, ar <= 3.0 ? "met" : "MISSED");
  std::printf("fixed cost of one cleanup (one small clone, one at a time): %.0f ms median (spread %.0f) of %zu\n",
              p50(fixed), spread(fixed), fixed.size());
  std::printf("load %s\n", bench::loadavg().c_str());
  return (pr <= 1.3 && ar <= 3.0) ? 0 : 2;
}
