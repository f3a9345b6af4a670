// The host engine's ensure and push over a real sshd on the loopback,
// against bare ssh on the same master, interleaved in the same run:
// - a ready host's ensure (its platform known, the engine running) against
//   `ssh -S <master> host true` (goal: within 1.3x);
// - a push of the engine executable (force) against `ssh host 'cat > f'`
//   of the same bytes (goal: within 1.3x).
// It also prints the transport's floor: an empty script the way every
// remote step goes (wsl.exe, the distribution's ssh, a shell on the host).
//
//   remote_bench [runs]      (default 20; pushes: a quarter of that, at least 3)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engines/engine_remote.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/records.h"
#include "tests/support/ssh_sandbox.h"

namespace {

using namespace quorrin;
namespace deploy = agents::deploy;
using Clock = std::chrono::steady_clock;
using quorrin::bench::ms;
const auto percentile = quorrin::bench::quantile_rank;

int bare_run(const platform::Command& c, int in_fd) {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto child = platform::Child::spawn(c, in_fd >= 0 ? platform::Stdio::from_fd(in_fd) : platform::Stdio::null(),
                                      platform::Stdio::from_fd(devnull), platform::Stdio::from_fd(devnull));
  ::close(devnull);
  if (!child) return -1;
  auto code = child->wait_for(std::chrono::seconds(120));
  return code && *code ? static_cast<int>(**code) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs < 3) runs = 3;
  const int pushes = std::max(3, runs / 4);
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"quorrin-bench-remote"};
  test_support::LocalSshd sshd(dir.path() / "sshd");
  sshd.write_client_config(wsl.home(), {"box"});
  transport::host_wsl_forget_all();
  vuvudazid::Host host;
  host.id = "bench-host";
  host.alias = "box";
  host.os = "Linux";
  host.arch = "x86_64";
  host.remote_base_root = dir.path() / "remote";
  auto target = transport::host_target_resolve(host);
  if (!target) {
    std::fprintf(stderr, "host: %s\n", target.error().c_str());
    return 1;
  }
  const transport::HostTransport t = target->ssh;
  const std::filesystem::path exe = TILLERD_BIN;
  deploy::RemoteEnsureInput in;
  in.host = &host;
  in.transport = t;
  in.build_number = 1;
  in.exe_for = [&](std::string_view) { return std::optional<std::filesystem::path>(exe); };
  deploy::RemotePlatformCache platforms;
  in.platforms = &platforms;
  // The app's ensure runs the launch in the host's open shell.
  transport::StandingShells shells;
  in.shells = &shells;
  // The first ensure installs and starts the engine, and forms the master.
  auto first = deploy::engine_remote_ensure(in);
  if (!first) {
    std::fprintf(stderr, "first ensure: %s\n", first.error().c_str());
    return 1;
  }
  const std::string path = target->ssh.control_path;
  const std::string config = (wsl.home() / ".ssh" / "config").string();
  platform::Command bare_true{.program = "ssh", .args = {"-F", config, "-S", path, "box", "true"}};
  std::vector<double> ensure, trues, floor;
  for (int i = 0; i < runs; ++i) {
    // The transport's own floor: an empty script the same way.
    auto f0 = Clock::now();
    if (!transport::transport_run_script(t, "true\n", 30)) return 1;
    floor.push_back(ms(Clock::now() - f0));
    auto t0 = Clock::now();
    auto r = deploy::engine_remote_ensure(in);
    ensure.push_back(ms(Clock::now() - t0));
    if (!r || r->outcome != "ready") {
      std::fprintf(stderr, "ensure %d: %s\n", i, r ? r->outcome.c_str() : r.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    if (bare_run(bare_true, -1) != 0) return 1;
    trues.push_back(ms(Clock::now() - t0));
  }
  const auto build_id = engine_link::engine_binary_build_id(exe.string());
  if (!build_id) return 1;
  platform::Command bare_cat{.program = "ssh",
                             .args = {"-F", config, "-S", path, "box", "cat > " + (dir.path() / "cat-copy").string()}};
  std::vector<double> push, cat;
  for (int i = 0; i < pushes; ++i) {
    auto t0 = Clock::now();
    auto r = deploy::engine_remote_install(t, host.remote_base_root->string(), exe, *build_id, 1, true);
    push.push_back(ms(Clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "push %d: %s\n", i, r.error().c_str());
      return 1;
    }
    int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    t0 = Clock::now();
    int rc = bare_run(bare_cat, fd);
    cat.push_back(ms(Clock::now() - t0));
    ::close(fd);
    if (rc != 0) return 1;
  }
  // The engine's session on the host ends with the bench.
  (void)transport::transport_run_script(t, "tmux -L quorrin kill-server 2>/dev/null; true\n", 30);
  (void)transport::transport_exec_bounded(transport::Wsl{wsl.distro()},
                                          {"ssh", "-O", "exit", "-o", "ControlPath=" + path, "box"}, 30);
  const double e50 = percentile(ensure, 0.5), b50 = percentile(trues, 0.5);
  const double p50 = percentile(push, 0.5), c50 = percentile(cat, 0.5);
  std::printf("runs=%d pushes=%d exe_bytes=%llu\n", runs, pushes,
              static_cast<unsigned long long>(std::filesystem::file_size(exe)));
  std::printf("ready ensure  p50=%.2f ms (min %.2f max %.2f)   bare ssh true p50=%.2f ms (min %.2f max %.2f)\n", e50,
              *std::min_element(ensure.begin(), ensure.end()), *std::max_element(ensure.begin(), ensure.end()), b50,
              *std::min_element(trues.begin(), trues.end()), *std::max_element(trues.begin(), trues.end()));
  std::printf("ratio %.2fx (goal <= 1.3x): %s\n", e50 / b50, e50 / b50 <= 1.3 ? "met" : "MISSED");
  std::printf("(the transport's empty script p50=%.2f ms (min %.2f max %.2f), %.2fx bare ssh true)\n",
              percentile(floor, 0.5), *std::min_element(floor.begin(), floor.end()),
              *std::max_element(floor.begin(), floor.end()), percentile(floor, 0.5) / b50);
  std::printf("push          p50=%.2f ms (min %.2f max %.2f)   ssh cat > f   p50=%.2f ms (min %.2f max %.2f)\n", p50,
              *std::min_element(push.begin(), push.end()), *std::max_element(push.begin(), push.end()), c50,
              *std::min_element(cat.begin(), cat.end()), *std::max_element(cat.begin(), cat.end()));
  std::printf("ratio %.2fx (goal <= 1.3x): %s\n", p50 / c50, p50 / c50 <= 1.3 ? "met" : "MISSED");
  std::ifstream load("/proc/loadavg");
  std::string l;
  std::getline(load, l);
  std::printf("load average: %s\n", l.c_str());
  return 0;
}
