// The uninstall's stop of the app's engines on SSH hosts, against a real
// sshd on the loopback and a host that is never there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engines/distro_remove.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

TEST(UninstallHosts, TheEngineOnEachSshHostIsStoppedAndAnUnreachableHostOnlyWarns) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"live"});
  test_support::append_dead_host(wsl.home(), "dead");
  // The host engine's session on the app's tmux server of that host.
  const std::string tmux_env = "TMUX_TMPDIR=" + sshd.tmux_dir().string();
  ASSERT_EQ(std::system(("env " + tmux_env + " tmux -L quorrin new-session -d -s quorrin-engine-nightly-host sleep 300")
                            .c_str()),
            0);
  vuvudazid::Host live, dead;
  live.id = "h-live";
  live.alias = "live";
  dead.id = "h-dead";
  dead.alias = "dead";
  test_support::LogCapture logs;
  EXPECT_EQ(engine_stop_hosts({live, dead}),
            (std::vector<HostEngineStop>{{"h-live", "stopped"}, {"h-dead", "failed"}}));
  EXPECT_NE(std::system(("env " + tmux_env + " tmux -L quorrin has-session -t =quorrin-engine-nightly-host 2>/dev/null")
                            .c_str()),
            0);
  EXPECT_TRUE(logs.has("INFO uninstall.host_engine host_id=h-live outcome=stopped"))
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(logs.matching("WARN uninstall.host_engine host_id=h-dead outcome=failed").size(), 1u);
  EXPECT_EQ(engine_stop_hosts({live}), (std::vector<HostEngineStop>{{"h-live", "notRunning"}}));
  (void)std::system(("env " + tmux_env + " tmux -L quorrin kill-server 2>/dev/null").c_str());
}

}  // namespace
}  // namespace quorrin::agents
