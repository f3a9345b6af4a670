// The plugin's exit hook against real ssh masters of the loopback sshd:
// every master is taken out and told to exit, one after another, a hung one
// at its time-out, then the count; the agents' forwards are forgotten.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/plugin.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/master.h"
#include "plugin/window/hooks.h"
#include "tests/support/ssh_sandbox.h"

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
  transport::host_wsl_forget();
  auto dir = transport::host_wsl_socket_dir(wsl.distro());
  ASSERT_TRUE(dir) << dir.error();
  auto st = app_state_new();
  auto& masters = *st->get<PlaceState>().masters;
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
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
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

}  // namespace
}  // namespace quorrin::agents
