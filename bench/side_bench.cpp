// The chat pane's side reads against their bare parts, in one run:
// - the branch of a clone as `gui_branch` finds it (.git and HEAD read)
//   against `git rev-parse --abbrev-ref HEAD` there (goal: at least 10x
//   faster);
// - `gui_claude_config` of 500 keys for an agent on a loopback sshd host
//   against a bare `ssh -S <master> host cat` of the same four settings
//   files (goal: at most 1.5x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/json.hpp>

#include "bench/support/bench.h"
#include "base/testing/run_program.h"
#include "plugin/chat/side_commands.h"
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
namespace ts = quorrin::test_support;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

using quorrin::bench::ms_since;
// Times two reads in turn, the branch of a local clone and the settings of an agent on an ssh
// host, each next to the command line that fetches the same data. Both loops begin with a few
// rounds that are checked but not recorded, so cold caches do not reach the percentiles. The
// second half first builds its fixture: the settings files, a document that ties project, agent
// and host together, and an open ssh master. That master has to be up before the loop, because the
// bare commands attach to its control path. A wrong or failed answer in a checked step ends the
// run with status 1.
const auto pct = quorrin::bench::quantile;

// Waits for the program and returns its status, so the time measured around a call includes
// starting the process.
int run(const std::vector<std::string>& argv) { return ts::run_program(argv, std::map<std::string, std::string>{}).status; }

// Takes the first number of /proc/loadavg, the one-minute average. It returns 0 when the file
// cannot be opened or parsed, so a printed 0.0 may also mean that no figure was available.
double load_avg() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

}  // namespace

int main() {
  std::printf("load average at start: %.1f\n", load_avg());
  ts::TempDir work{"quorrin-bench-side"};

  // The branch of a clone.
  auto clone = work.path() / "clone";
  stdfs::create_directories(clone);
  // The slash in the branch name matters: a reader that kept only the last part of the ref would
  // answer "bench" and fail the check in the loop.
  run({"/usr/bin/git", "-C", clone.string(), "init", "-q", "-b", "feature/bench"});
  // rev-parse on HEAD fails while the branch has no commit, so one empty commit is made. The
  // identity is given on the command line, so the commit does not depend on the user's git
  // configuration.
  run({"/usr/bin/git", "-C", clone.string(), "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q",
       "--allow-empty", "-m", "one"});
  constexpr int kBranchRounds = 200;
  std::vector<double> ours, git;
  // Five extra rounds come first; they are verified like the others but dropped before the results
  // are stored.
  for (int i = 0; i < kBranchRounds + 5; ++i) {
    auto t0 = Clock::now();
    auto b = ag::chat::chat_branch_of_folder(clone);
    // Read before the answer is compared, so the check is not part of the time.
    double o = ms_since(t0);
    if (!b || *b != "feature/bench") {
      std::fprintf(stderr, "gui_branch answered %s\n", b ? b->c_str() : "null");
      return 1;
    }
    t0 = Clock::now();
    if (run({"/usr/bin/git", "-C", clone.string(), "rev-parse", "--abbrev-ref", "HEAD"}) != 0) {
      std::fprintf(stderr, "git rev-parse failed\n");
      return 1;
    }
    double g = ms_since(t0);
    if (i < 5) continue;
    ours.push_back(o);
    git.push_back(g);
  }
  double op = pct(ours, 0.5), gp = pct(git, 0.5);
  std::printf("gui_branch: p50 %.4f ms p90 %.4f ms (%d rounds)\n", op, pct(ours, 0.9), kBranchRounds);
  std::printf("git rev-parse --abbrev-ref HEAD: p50 %.3f ms p90 %.3f ms\n", gp, pct(git, 0.9));
  // Bare time over own time, the reverse of the ratio further down, so larger is better here: 2 ms
  // against 0.02 ms prints 100x.
  std::printf("speed-up: %.0fx (goal >= 10x) %s\n", gp / op, gp / op >= 10 ? "met" : "MISSED");

  // Claude Code settings of a host agent, 500 keys.
  ts::WslSandbox wsl;
  ts::TempDir sshd_dir{"quorrin-bench-sshd"};
  ts::LocalSshd sshd{sshd_dir.path()};
  // Gives the sandbox's ssh client an entry named box. The document's host must use the same alias
  // to reach this sshd.
  sshd.write_client_config(wsl.home(), {"box"});
  auto host_home = sshd_dir.path() / "home";
  auto host_clone = sshd_dir.path() / "clone";
  bj::object settings;
  std::vector<std::string> keys;
  // Builds k0 to k499, and the same list is later the set of keys asked for. The file in the home
  // folder holds them all, while the clone's two files repeat k1 and k2, so the layers overlap.
  for (int i = 0; i < 500; ++i) {
    keys.push_back("k" + std::to_string(i));
    settings[keys.back()] = i;
  }
  stdfs::create_directories(host_home / ".claude");
  stdfs::create_directories(host_clone / ".claude");
  std::ofstream(host_home / ".claude/settings.json") << bj::serialize(settings);
  std::ofstream(host_home / ".claude.json") << R"({"theme":"dark"})";
  std::ofstream(host_clone / ".claude/settings.json") << R"({"k1":"project"})";
  std::ofstream(host_clone / ".claude/settings.local.json") << R"({"k2":"local"})";

  vz::testing::TestApp app;
  vz::Vuvudazid doc;
  vz::Project p;
  p.id = "p1";
  p.name = "Bench";
  p.path = work.path();
  vz::Agent remote;
  remote.id = "a1";
  remote.kind = vz::HarnessKind::claude;
  // Links the agent to the host entry added below by its id; the two strings must match.
  remote.host_id = "h1";
  remote.clone_path = host_clone;
  p.agents.push_back(remote);
  doc.projects.push_back(p);
  vz::Host h;
  h.id = "h1";
  h.alias = "box";
  h.label = "Box";
  doc.hosts.push_back(h);
  // The document has to be on disk before the state built next reads it.
  app.write(app.document(), vz::vuvudazid_serialize(doc).value());
  ag::AppState st;
  // Shares the test app's state, so the read works on the document just written.
  st.vuvudazid = app.state;
  st.notifier = app.notifier;
  st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                      work.path() / "home");
  (void)vz::vuvudazid_locate(st.vuvudazid_context())->read();
  auto target = tp::host_target_resolve(h);
  if (!target) {
    std::fprintf(stderr, "host: %s\n", target.error().c_str());
    return 1;
  }
  // Opens the shared connection ahead of the timed rounds, so the login is not charged to
  // whichever read happens to come first.
  tp::transport_master_ensure(*st.get<quorrin::agents::HostState>().masters, *target);
  const std::string control = target->ssh.control_path;
  const std::string config = (wsl.home() / ".ssh/config").string();
  // The same four settings files for both cat commands, so they transfer the same bytes.
  std::vector<std::string> files = {(host_clone / ".claude/settings.local.json").string(),
                                    (host_clone / ".claude/settings.json").string(),
                                    (host_home / ".claude/settings.json").string(), (host_home / ".claude.json").string()};
  constexpr int kReadRounds = 30;
  std::vector<double> reads, bare, bare_wsl;
  for (int i = 0; i < kReadRounds + 3; ++i) {
    auto t0 = Clock::now();
    auto r = ag::chat::chat_claude_config_read(st, "p1", "a1", keys, {});
    double rd = ms_since(t0);
    // Checks only the number of entries, one for each key asked for, and not their values.
    if (!r || r->size() != 500) {
      std::fprintf(stderr, "gui_claude_config: %s\n", r ? std::to_string(r->size()).c_str() : r.error().chain().c_str());
      return 1;
    }
    std::vector<std::string> cat{"/usr/bin/ssh", "-F", config, "-S", control, "box", "cat"};
    cat.insert(cat.end(), files.begin(), files.end());
    t0 = Clock::now();
    if (run(cat) != 0) {
      std::fprintf(stderr, "bare ssh cat failed\n");
      return 1;
    }
    double b = ms_since(t0);
    // The same cat with wsl.exe in front, which shows how much of the time belongs to that extra
    // hop.
    std::vector<std::string> via{std::string(QUORRIN_STANDINS_DIR) + "/wsl.exe", "-d", "Quorrin", "-e", "ssh", "-S",
                                 control, "box", "cat"};
    via.insert(via.end(), files.begin(), files.end());
    t0 = Clock::now();
    (void)run(via);
    double bw = ms_since(t0);
    // The first three rounds are left out of the results, which leaves 30 recorded ones.
    if (i < 3) continue;
    reads.push_back(rd);
    bare.push_back(b);
    bare_wsl.push_back(bw);
  }
  // With medians of 12 ms for the read, 10 ms for bare ssh and 15 ms through wsl.exe, the last
  // ratios print as 1.20, which meets the goal, and 0.80. Only the first is judged against the
  // goal.
  double rp = pct(reads, 0.5), bp = pct(bare, 0.5), wp = pct(bare_wsl, 0.5);
  std::printf("gui_claude_config, 500 keys over sshd: p50 %.2f ms p90 %.2f ms (%d rounds)\n", rp, pct(reads, 0.9),
              kReadRounds);
  std::printf("bare ssh -S host cat of the four files: p50 %.2f ms p90 %.2f ms\n", bp, pct(bare, 0.9));
  std::printf("the same through wsl.exe: p50 %.2f ms p90 %.2f ms\n", wp, pct(bare_wsl, 0.9));
  std::printf("ratio: %.2f (goal <= 1.5) %s; against the one through wsl.exe %.2f\n", rp / bp,
              rp / bp <= 1.5 ? "met" : "MISSED", rp / wp);
  std::printf("load average at end: %.1f\n", load_avg());
  // Runs while the sshd and the sandbox still exist, since their destructors come only after the
  // return.
  tp::transport_masters_reap_all(*st.get<quorrin::agents::HostState>().masters);
  return 0;
}
