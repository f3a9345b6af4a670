// The uninstall and the app's engines on SSH hosts, against a real sshd on
// the loopback: the uninstall is this PC's, and asks no host anything.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engines/distro_remove.h"
#include "plugin/vuvudazid/codec.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

TEST(UninstallHosts, TheUninstallLeavesTheEngineOnEachSshHostAlone) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"live"});
  // The host engine's session on the app's tmux server of that host.
  const std::string tmux_env = "TMUX_TMPDIR=" + sshd.tmux_dir().string();
  ASSERT_EQ(std::system(("env " + tmux_env + " tmux -L quorrin new-session -d -s quorrin-engine-nightly-host sleep 300")
                            .c_str()),
            0);
  vuvudazid::Vuvudazid doc;
  vuvudazid::Host live;
  live.id = "h-live";
  live.alias = "live";
  doc.hosts = {live};
  auto text = vuvudazid::vuvudazid_serialize(doc);
  ASSERT_TRUE(text);
  const auto path = sshd_dir.path() / "agents.json";
  std::ofstream(path) << *text;
  // This PC's own operations, its keeper task left out.
  TeardownOps ops = teardown_ops_this_pc(deploy::EnsureSettings{});
  ops.keeper_query = [](const UninstallTarget&) { return false; };
  test_support::LogCapture logs;
  auto r = engine_uninstall(UninstallTarget{std::nullopt, path}, ops, false);
  EXPECT_EQ(r.engine, 1);
  EXPECT_EQ(std::system(("env " + tmux_env + " tmux -L quorrin has-session -t =quorrin-engine-nightly-host 2>/dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(logs.matching("uninstall.host").size(), 0u) << testing::PrintToString(logs.lines());
  (void)std::system(("env " + tmux_env + " tmux -L quorrin kill-server 2>/dev/null").c_str());
}

}  // namespace
}  // namespace quorrin::agents
