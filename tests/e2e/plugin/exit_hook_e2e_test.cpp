// The plugin's exit hook against real ssh masters of the loopback sshd:
// every master is taken out and told to exit, one after another, a hung one
// at its time-out, then the count; the agents' forwards are forgotten; every
// WSL relay forward is taken out of its table and its relay stopped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/hosts/host_state.h"
#include "plugin/plugin.h"
#include "platform/process.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/master.h"
#include "plugin/window/hooks.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/stopped.h"

namespace quorrin::agents {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

std::optional<pid_t> master_pid(const test_support::WslSandbox& wsl, const transport::Ssh& s) {
  auto r = transport::transport_exec_bounded(transport::Wsl{wsl.distro()},
                                             {"ssh", "-O", "check", "-o", "ControlPath=" + s.control_path, s.target}, 30);
  if (!r || r->exit_code != 0) return std::nullopt;
  auto at = r->err.bytes.find("pid=");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(r->err.bytes.substr(at + 4)));
}

TEST(ExitHook, EveryMasterIsEndedAndCountedAHungOneAtItsTimeOut) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-exit-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"exit-a", "exit-b", "exit-hung"});
  transport::host_wsl_forget_all();
  auto dir = transport::host_wsl_socket_dir(wsl.distro());
  ASSERT_TRUE(dir) << dir.error();
  auto st = app_state_new();
  auto& masters = *st->get<HostState>().masters;
  std::vector<transport::HostTarget> targets;
  for (std::string alias : {"exit-a", "exit-b", "exit-hung"}) {
    transport::HostTarget t;
    t.host_id = "h-" + alias;
    t.ssh = transport::Ssh{alias, *dir + "/" + alias + ".sock"};
    transport::transport_master_ensure(masters, t);
    ASSERT_TRUE(master_pid(wsl, t.ssh)) << alias;
    targets.push_back(t);
  }
  {
    std::lock_guard lk(masters.forwards_mu);
    masters.port_forwards["agent-1"] = "h-exit-a";
  }
  // The third host stops answering: its master hangs (stopped), so its
  // "-O exit" waits for the transport's 15 s bound.
  const pid_t hung = *master_pid(wsl, targets[2].ssh);
  ASSERT_TRUE(test_support::stop_and_wait(hung));
  LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  plugin_exit_hook(*st);
  auto took = std::chrono::steady_clock::now() - t0;
  ::kill(hung, SIGCONT);
  ::kill(hung, SIGTERM);
  EXPECT_TRUE(logs.has("INFO host.masters_reaped count=3"));
  EXPECT_TRUE(logs.has("WARN remote.timed_out")) << "the hung master's exit ends at its time-out";
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(master_pid(wsl, targets[0].ssh));
  EXPECT_FALSE(master_pid(wsl, targets[1].ssh));
  {
    std::lock_guard lk(masters.masters_mu);
    EXPECT_TRUE(masters.ssh_masters.empty());
  }
  {
    std::lock_guard lk(masters.forwards_mu);
    EXPECT_TRUE(masters.port_forwards.empty());
  }
  // Nothing left: a second exit logs neither line.
  logs.clear();
  plugin_exit_hook(*st);
  EXPECT_FALSE(logs.has("host.masters_reaped"));
  EXPECT_FALSE(logs.has("forward_closed"));
}

// A relay as the forward holds it: its stdin a pipe the forward writes.
transport::OwnedChild relay_started(std::vector<std::string> argv) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto c = platform::Child::spawn({.program = argv[0], .args = {argv.begin() + 1, argv.end()}},
                                  platform::Stdio::from_fd(p[0]), platform::Stdio::null(), platform::Stdio::null());
  ::close(p[0]);
  EXPECT_TRUE(c);
  return transport::OwnedChild{std::move(*c), p[1]};
}

TEST(ExitHook, EveryWslForwardIsTakenOutAndItsRelayStoppedOrEnded) {
  auto& table = transport::wsl_relay_forwards();
  (void)table.take_all();
  // One relay ends when its stdin closes; one ignores that and is ended
  // after its 2 s; one forward has no relay process left.
  auto quits = relay_started({"/bin/cat"});
  auto stays = relay_started({"/bin/sleep", "60"});
  const pid_t quits_pid = quits.child.pid(), stays_pid = stays.child.pid();
  table.insert("/run/h-quits.sock", transport::RelayForward{"h-quits", 5060, "s1", std::move(quits)});
  table.insert("/run/h-stays.sock", transport::RelayForward{"h-stays", 5061, "s2", std::move(stays)});
  table.insert("/run/h-none.sock", transport::RelayForward{"h-none", 5062, "s3", std::nullopt});
  auto st = app_state_new();
  LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  plugin_exit_hook(*st);
  auto took = std::chrono::steady_clock::now() - t0;
  for (std::string host : {"h-quits", "h-stays", "h-none"})
    EXPECT_EQ(logs.matching("INFO host.wsl forward_closed host_id=" + host).size(), 1u) << host;
  EXPECT_TRUE(table.ports().empty());
  EXPECT_FALSE(table.peek("/run/h-stays.sock"));
  // Both relays are gone and reaped: no such process any more.
  EXPECT_NE(::kill(quits_pid, 0), 0);
  EXPECT_NE(::kill(stays_pid, 0), 0);
  EXPECT_GE(took, 1900ms) << "the relay that stays is given its 2 s";
  EXPECT_LT(took, 10s);
  // No masters: no count.
  EXPECT_FALSE(logs.has("host.masters_reaped"));
}

}  // namespace
}  // namespace quorrin::agents
