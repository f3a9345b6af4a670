// Remote `true` runs through the transport (wsl.exe stand-in, ssh with the
// host's shared master, the bounded runner) against bare `ssh -S <master>
// host true` on the same master, in the same run, interleaved so both see
// the same machine. Goals: the transport's p50 within 1.15x of bare ssh,
// its p99 within 1.3x. Beside them, the transport's own command started
// with no runner (its hops alone: wsl.exe and the distribution's ssh).
//
//   transport_bench [runs]      (default 200)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "tests/support/ssh_sandbox.h"

namespace {

using namespace quorrin;
using Clock = std::chrono::steady_clock;

using quorrin::bench::ms;
const auto percentile = quorrin::bench::quantile_rank;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 2) runs = 2;
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"quorrin-bench-sshd"};
  test_support::LocalSshd sshd(dir.path());
  sshd.write_client_config(wsl.home(), {"box"});
  transport::host_wsl_forget_all();
  auto path = transport::transport_ssh_control_dir("box");
  if (!path) {
    std::fprintf(stderr, "control path: %s\n", path.error().c_str());
    return 1;
  }
  transport::HostTransport t = transport::Ssh{"box", *path};
  // The first run forms the master; both sides then use it.
  auto warm = transport::transport_exec_bounded(t, {"true"}, 30);
  if (!warm || warm->exit_code != 0) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  platform::Command bare{.program = "ssh",
                         .args = {"-F", (wsl.home() / ".ssh" / "config").string(), "-S", *path, "box", "true"}};
  // The transport's own command (wsl.exe, the distribution's ssh) started
  // with no runner around it: what the transport costs beyond its hops.
  auto own = transport::transport_ssh_command(t, {"true"});
  if (!own) return 1;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<double> through, direct, hops;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = transport::transport_exec_bounded(t, {"true"}, 30);
    through.push_back(ms(Clock::now() - t0));
    if (!r || r->exit_code != 0) {
      std::fprintf(stderr, "transport run %d failed\n", i);
      return 1;
    }
    t0 = Clock::now();
    auto c = platform::Child::spawn(bare, platform::Stdio::null(), platform::Stdio::from_fd(devnull),
                                    platform::Stdio::from_fd(devnull));
    if (!c) return 1;
    auto code = c->wait_for(std::chrono::seconds(30));
    direct.push_back(ms(Clock::now() - t0));
    if (!code || !*code || **code != 0) {
      std::fprintf(stderr, "bare ssh run %d failed\n", i);
      return 1;
    }
    t0 = Clock::now();
    auto h = platform::Child::spawn(*own, platform::Stdio::null(), platform::Stdio::from_fd(devnull),
                                    platform::Stdio::from_fd(devnull));
    if (!h) return 1;
    code = h->wait_for(std::chrono::seconds(30));
    hops.push_back(ms(Clock::now() - t0));
    if (!code || !*code || **code != 0) {
      std::fprintf(stderr, "hops run %d failed\n", i);
      return 1;
    }
  }
  ::close(devnull);
  (void)transport::transport_exec_bounded(transport::Wsl{wsl.distro()},
                                          {"ssh", "-O", "exit", "-o", "ControlPath=" + *path, "box"}, 30);
  double tp50 = percentile(through, 0.50), tp99 = percentile(through, 0.99);
  double dp50 = percentile(direct, 0.50), dp99 = percentile(direct, 0.99);
  std::printf("runs=%d\n", runs);
  std::printf("transport  p50=%.2f ms  p99=%.2f ms\n", tp50, tp99);
  std::printf("bare ssh   p50=%.2f ms  p99=%.2f ms\n", dp50, dp99);
  std::printf("its hops   p50=%.2f ms  p99=%.2f ms  (the same wsl.exe and ssh command, no runner: the floor)\n",
              percentile(hops, 0.50), percentile(hops, 0.99));
  std::printf("ratio      p50=%.2fx  p99=%.2fx  (goals: p50 <= 1.15x, p99 <= 1.30x): %s\n", tp50 / dp50, tp99 / dp99,
              tp50 / dp50 <= 1.15 && tp99 / dp99 <= 1.3 ? "met" : "MISSED");
  std::printf("load average: %s", [] {
    std::ifstream in("/proc/loadavg");
    std::string l;
    std::getline(in, l);
    return l + "\n";
  }().c_str());
  return 0;
}
