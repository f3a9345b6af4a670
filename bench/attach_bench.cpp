// Attach preparation against its bare parts, in one run:
// - the remote fast path for a live session on a loopback sshd host (the
//   has-session probe over the host's shared master, the round-trip sample,
//   the launch command) against the bare probe itself,
//   `ssh -S <master> host tmux -L quorrin has-session -t =<session>`
//   (goal: at most 1.5 times the bare probe);
// - a full preparation of an agent on this PC (its clone made from a git
//   project, the slot stored, tmux.conf written into the distribution):
//   the first and the following ones, figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/support/bench.h"
#include "base/testing/run_program.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/master.h"
#include "plugin/transport/mosh.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/hosts/host_state.h"
#include "tests/support/ssh_sandbox.h"

namespace stdfs = std::filesystem;
namespace ag = quorrin::agents;
namespace vz = quorrin::vuvudazid;
namespace tp = quorrin::transport;
namespace ts = quorrin::test_support;
using Clock = std::chrono::steady_clock;

namespace {

using quorrin::bench::ms_since;
const auto pct = quorrin::bench::quantile;

int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  return ts::run_program(argv, env).status;
}

}  // namespace

int main() {
  constexpr int kRounds = 40;
  ts::WslSandbox wsl;
  ts::TempDir sshd_dir{"quorrin-bench-sshd"};
  ts::LocalSshd sshd{sshd_dir.path()};
  ts::TempDir work{"quorrin-bench-attach"};
  sshd.write_client_config(wsl.home(), {"box"});
  ::setenv("TMUX_TMPDIR", (work.path() / "tmux").c_str(), 1);
  stdfs::create_directories(work.path() / "tmux");
  ::unsetenv("TMUX");
  tp::host_wsl_forget_all();
  const std::map<std::string, std::string> host_env{{"TMUX_TMPDIR", sshd.tmux_dir().string()}};
  const std::string session = "quorrin-p1-a1";
  if (run({"/usr/bin/tmux", "-L", "quorrin", "new-session", "-d", "-s", session, "sleep 600"}, host_env) != 0) {
    std::fprintf(stderr, "cannot start the host's session\n");
    return 1;
  }

  // The document: a host agent launched before (slot and clone stored), and
  // an agent of a git project on this PC.
  vz::testing::TestApp app;
  auto project = work.path() / "proj";
  stdfs::create_directories(project);
  std::ofstream(project / "README") << "bench\n";
  run({"/usr/bin/git", "-C", project.string(), "init", "-q", "-b", "main"});
  run({"/usr/bin/git", "-C", project.string(), "-c", "user.name=b", "-c", "user.email=b@x", "add", "."});
  run({"/usr/bin/git", "-C", project.string(), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-qm", "one"});
  vz::Vuvudazid doc;
  vz::Project p;
  p.id = "p1";
  p.name = "Bench";
  p.path = project;
  vz::Agent remote;
  remote.id = "a1";
  remote.kind = vz::HarnessKind::claude;
  remote.host_id = "h1";
  remote.port_slot = 590;
  remote.clone_path = project;
  p.agents.push_back(remote);
  vz::Agent local;
  local.id = "l1";
  local.kind = vz::HarnessKind::claude;
  p.agents.push_back(local);
  doc.projects.push_back(p);
  vz::Host h;
  h.id = "h1";
  h.alias = "box";
  h.remote_base_root = work.path() / "base";
  doc.hosts.push_back(h);
  app.write(app.document(), vz::vuvudazid_serialize(doc).value());
  ag::AppState st;
  st.vuvudazid = app.state;
  st.notifier = app.notifier;
  st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                      work.path() / "home");
  ::setenv("HOME", (work.path() / "home").c_str(), 1);
  (void)vz::vuvudazid_locate(st.vuvudazid_context())->read();

  auto host = ag::agent_resolve_session_host(st, "a1");
  if (!host) {
    std::fprintf(stderr, "resolve: %s\n", host.error().c_str());
    return 1;
  }
  tp::transport_master_ensure(*st.get<quorrin::agents::HostState>().masters, *host->remote);
  auto t = ag::agent_transport_target(*host);
  const std::string control = host->remote->ssh.control_path;
  const std::string config = (wsl.home() / ".ssh/config").string();
  std::vector<double> fast, bare, bare_wsl;
  for (int i = 0; i < kRounds + 3; ++i) {
    auto t0 = Clock::now();
    auto r = ag::agent_attach_remote_fast_path(st, *host, t, [&](std::chrono::nanoseconds rtt) {
      tp::transport_mosh_rtt_sample_check(*st.get<ag::HostState>().mosh_rtt, host->remote->host_id, rtt);
    });
    double f = ms_since(t0);
    if (!r || !*r) {
      std::fprintf(stderr, "the fast path was not taken: %s\n", r ? "not taken" : r.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    int code = run({"/usr/bin/ssh", "-F", config, "-S", control, "box", "tmux", "-L", "quorrin", "has-session", "-t",
                    "=" + session});
    double b = ms_since(t0);
    if (code != 0) {
      std::fprintf(stderr, "the bare probe failed: %d\n", code);
      return 1;
    }
    // The same probe as this PC starts it: through the distribution.
    t0 = Clock::now();
    run({std::string(QUORRIN_STANDINS_DIR) + "/wsl.exe", "-d", "Quorrin", "-e", "ssh", "-S", control, "box", "tmux", "-L",
         "quorrin", "has-session", "-t", "=" + session});
    double bw = ms_since(t0);
    if (i < 3) continue;  // warm-up
    fast.push_back(f);
    bare.push_back(b);
    bare_wsl.push_back(bw);
  }
  double fp50 = pct(fast, 0.5), bp50 = pct(bare, 0.5), wp50 = pct(bare_wsl, 0.5);
  std::printf("remote fast path: p50 %.2f ms p90 %.2f ms (%d rounds)\n", fp50, pct(fast, 0.9), kRounds);
  std::printf("bare ssh -S has-session: p50 %.2f ms p90 %.2f ms\n", bp50, pct(bare, 0.9));
  std::printf("bare ssh -S has-session through wsl.exe: p50 %.2f ms p90 %.2f ms\n", wp50, pct(bare_wsl, 0.9));
  std::printf("ratio fast path / bare: %.2f (goal <= 1.5) %s\n", fp50 / bp50, fp50 / bp50 <= 1.5 ? "met" : "MISSED");
  std::printf("ratio fast path / bare through wsl.exe: %.2f\n", fp50 / wp50);

  // A full preparation of the local agent: the first makes its clone.
  std::vector<double> full;
  for (int i = 0; i < 6; ++i) {
    auto lh = ag::agent_resolve_session_host(st, "l1");
    if (!lh) {
      std::fprintf(stderr, "resolve l1: %s\n", lh.error().c_str());
      return 1;
    }
    auto t0 = Clock::now();
    auto r = ag::agent_attach_prepare_session(st, *lh);
    full.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "local preparation failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::vector<double> warm(full.begin() + 1, full.end());
  std::printf("full local preparation: first (clone made) %.1f ms, then p50 %.1f ms (figures only)\n", full[0],
              pct(warm, 0.5));
  (void)run({"/usr/bin/tmux", "-L", "quorrin", "kill-server"}, host_env);
  tp::transport_masters_reap_all(*st.get<quorrin::agents::HostState>().masters);
  return 0;
}
