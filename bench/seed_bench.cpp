// Seeding a project's base on an SSH host against bare rsync, in one run,
// on a loopback sshd reached as the app reaches it (ssh inside this PC's
// distribution, the host's shared master):
// - the base seed of a 200 MiB project without an origin (its folder made
//   and checked, the tree sent, the base marked and its manifest read)
//   against a bare `rsync -a` of the same tree over the same master into a
//   fresh folder (goal: at most 1.5 times);
// - the reseed after one file changed against a second bare `rsync -a`
//   (goal: at most 1.5 times);
// - a whole first launch of an agent of that project (the base seeded, the
//   setup script run, its clone made), figures only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/support/bench.h"
#include "base/testing/run_program.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/remote_seed/base_seed.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/master.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/hosts/host_state.h"
#include "tests/support/ssh_sandbox.h"

namespace stdfs = std::filesystem;
namespace ag = quorrin::agents;
namespace vz = quorrin::vuvudazid;
namespace tp = quorrin::transport;
namespace rs = quorrin::remote_seed;
namespace ts = quorrin::test_support;
using quorrin::bench::Clock;
using quorrin::bench::ms_since;

namespace {

// 200 MiB in 1600 files of 128 KiB, under 40 folders.
void project_make(const stdfs::path& root) { quorrin::bench::random_tree_make(root, 40, 40, 128 * 1024); }

// The bare copy a user would make: rsync -a over the same master, started
// where the app's ssh runs.
bool bare_rsync(const tp::Ssh& s, const stdfs::path& src, const std::string& dest) {
  std::vector<std::string> words{"rsync", "-a", "-e", tp::transport_rsync_rsh(s.control_path), src.string() + "/",
                                 s.target + ":" + dest + "/"};
  quorrin::platform::Command c;
  if (auto distro = tp::transport_ssh_distro()) {
    c = tp::transport_wsl_command(*distro, words);
  } else {
    c.program = "rsync";
    c.args.assign(words.begin() + 1, words.end());
  }
  auto r = tp::transport_run_bounded(c, std::nullopt, tp::remote_run_options(std::chrono::seconds(1800)), "rsync");
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "bare rsync: %s\n", r ? std::string(r->err.bytes).c_str() : r.error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  constexpr int kFirstRounds = 3, kReseedRounds = 5;
  ts::WslSandbox wsl;
  ts::TempDir sshd_dir{"quorrin-bench-sshd"};
  ts::LocalSshd sshd{sshd_dir.path()};
  ts::TempDir work{"quorrin-bench-seed"};
  sshd.write_client_config(wsl.home(), {"box"});
  ::setenv("TMUX_TMPDIR", (work.path() / "tmux").c_str(), 1);
  stdfs::create_directories(work.path() / "tmux");
  ::unsetenv("TMUX");
  tp::host_wsl_forget_all();
  const auto project = work.path() / "proj";
  project_make(project);

  vz::testing::TestApp app;
  vz::Vuvudazid doc;
  vz::Project p;
  p.id = "p1";
  p.name = "Bench";
  p.path = project;
  vz::Agent a;
  a.id = "a1";
  a.kind = vz::HarnessKind::claude;
  a.host_id = "h1";
  p.agents.push_back(a);
  doc.projects.push_back(p);
  vz::Host h;
  h.id = "h1";
  h.alias = "box";
  h.remote_base_root = work.path() / "host";
  doc.hosts.push_back(h);
  app.write(app.document(), vz::vuvudazid_serialize(doc).value());
  ag::AppState st;
  st.vuvudazid = app.state;
  st.notifier = app.notifier;
  st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data", work.path() / "home");
  (void)vz::vuvudazid_locate(st.vuvudazid_context())->read();
  auto host = ag::agent_resolve_session_host(st, "a1");
  if (!host) {
    std::fprintf(stderr, "resolve: %s\n", host.error().c_str());
    return 1;
  }
  tp::transport_master_ensure(*st.get<quorrin::agents::HostState>().masters, *host->remote);
  const tp::Ssh& ssh = host->remote->ssh;
  const rs::RemoteSeedRunner runner(ssh);
  const quorrin::clone::SeedPlan plan;  // no origin, nothing ignored to seed

  // The first seed, each round into a fresh base and a fresh folder.
  std::vector<double> ours, bare;
  for (int i = 0; i < kFirstRounds; ++i) {
    const auto root = work.path() / ("r" + std::to_string(i));
    auto l = rs::host_layout(root.string(), "p1", "bench");
    auto t0 = Clock::now();
    auto r = rs::remote_seed_base(runner, l, plan, project, std::nullopt);
    ours.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "base seed failed: %s\n", r.error().c_str());
      return 1;
    }
    const auto dest = root / "bare";
    stdfs::create_directories(dest);
    t0 = Clock::now();
    if (!bare_rsync(ssh, project, dest.string())) {
      std::fprintf(stderr, "bare rsync failed\n");
      return 1;
    }
    bare.push_back(ms_since(t0));
  }
  const double o1 = quorrin::bench::p50(ours), b1 = quorrin::bench::p50(bare);
  std::printf("load %s\n", quorrin::bench::loadavg().c_str());
  std::printf("base seed of 200 MiB, no origin: p50 %.0f ms (spread %.0f) against bare rsync -a p50 %.0f ms (spread %.0f): "
              "%.2fx (goal <= 1.5) %s\n",
              o1, quorrin::bench::spread(ours), b1, quorrin::bench::spread(bare), o1 / b1, o1 / b1 <= 1.5 ? "met" : "MISSED");

  // One file changed, then the same base and folder again.
  ours.clear();
  bare.clear();
  auto l = rs::host_layout((work.path() / "r0").string(), "p1", "bench");
  for (int i = 0; i < kReseedRounds; ++i) {
    std::ofstream(project / "dir7/f3.bin", std::ios::binary | std::ios::in | std::ios::out) << "changed " << i;
    auto t0 = Clock::now();
    auto r = rs::remote_seed_base(runner, l, plan, project, std::nullopt);
    ours.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "reseed failed: %s\n", r.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    if (!bare_rsync(ssh, project, (work.path() / "r0/bare").string())) {
      std::fprintf(stderr, "bare rsync failed\n");
      return 1;
    }
    bare.push_back(ms_since(t0));
  }
  const double o2 = quorrin::bench::p50(ours), b2 = quorrin::bench::p50(bare);
  std::printf("reseed after one file changed: p50 %.0f ms (spread %.0f) against bare rsync -a p50 %.0f ms (spread %.0f): "
              "%.2fx (goal <= 1.5) %s\n",
              o2, quorrin::bench::spread(ours), b2, quorrin::bench::spread(bare), o2 / b2, o2 / b2 <= 1.5 ? "met" : "MISSED");

  // A whole first launch of the agent.
  auto t0 = Clock::now();
  auto prep = ag::agent_attach_prepare_session(st, *host);
  const double launch = ms_since(t0);
  if (!prep) {
    std::fprintf(stderr, "first launch failed: %s\n", prep.error().c_str());
    return 1;
  }
  std::printf("whole first launch (base seeded, setup script, clone of 200 MiB made): %.0f ms (figures only)\n", launch);
  tp::transport_masters_reap_all(*st.get<quorrin::agents::HostState>().masters);
  return 0;
}
