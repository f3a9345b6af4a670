// Ending a terminal session for a chat takeover, against real tmux on this
// machine and in this PC's distribution (the wsl.exe stand-in) and a real
// loopback sshd that is killed before the kill reaches it.
#include "plugin/lifecycle/takeover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/transport.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/transport/host_wsl.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace tp = transport;

// Both tests share this setup: a tmux socket folder of their own through TMUX_TMPDIR, and a
// sandboxed distribution, so the "quorrin" server they start and kill is not the developer's.
struct Takeover : ::testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir local{"quorrin-takeover"};
  void SetUp() override {
    ::setenv("TMUX_TMPDIR", local.path().c_str(), 1);
    ::unsetenv("TMUX");
    tp::host_wsl_forget_all();
  }
  void TearDown() override {
    // The sessions sleep for a minute and would outlive the test, so both servers are ended. The
    // results are dropped because a test may have started no server on one side.
    for (const tp::HostTransport& t : {tp::HostTransport{tp::Local{}}, tp::transport_this_pc_wsl()})
      (void)tp::transport_tmux_control(t, {"-L", "quorrin", "kill-server"});
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on with the failure
  // recorded.
  void make(const tp::HostTransport& t, const std::string& name, const std::string& cmd) {
    ASSERT_TRUE(tmux::tmux_run_checked(t, {"-L", "quorrin", "new-session", "-d", "-s", name, cmd}, "new"));
  }
};

TEST_F(Takeover, TheVerdictComesFromAFreshLookAfterTheKill) {
  test_support::LogCapture logs;
  tp::HostTransport here = tp::Local{};
  tp::HostTransport distro = tp::transport_this_pc_wsl();
  make(here, "quorrin-p-a", "sh -c 'sleep 60 & sleep 61'");
  // tmux accepts a prefix as a session target, so once quorrin-p-a is gone a loose lookup of it
  // would land on this session. The checks below hold only if the name is matched exactly.
  make(here, "quorrin-p-a-shell", "sleep 60");
  make(distro, "quorrin-p-b", "sleep 60");
  EXPECT_EQ(takeover_kill_terminal_session(here, "quorrin-p-a", "a"), TakeoverOutcome::Killed);
  EXPECT_EQ(tmux::tmux_has_session(here, "quorrin-p-a"), false);
  EXPECT_EQ(tmux::tmux_has_session(here, "quorrin-p-a-shell"), true) << "a name that the session's is a prefix of";
  EXPECT_EQ(takeover_kill_terminal_session(here, "quorrin-p-a", "a"), TakeoverOutcome::AlreadyGone);
  EXPECT_EQ(takeover_kill_terminal_session(distro, "quorrin-p-b", "b"), TakeoverOutcome::Killed);
  auto lines = logs.lines();
  size_t swept = 0, warned = 0;
  for (const auto& l : lines) {
    // Two calls name agent a but one line is expected: the second finds the session already gone.
    // tree=2 goes with the two sleeps its command keeps running.
    if (l.find("agent.tree_swept agent=a tree=2 groups=0 pids=0 outcome=unreadable") != std::string::npos) ++swept;
    if (l.find("agent.tree_swept agent=b") != std::string::npos) ADD_FAILURE() << "a tree in the distribution: " << l;
    if (l.find("platform.unsupported op=proctree.sweep") != std::string::npos) ++warned;
  }
  EXPECT_EQ(swept, 1u);
  EXPECT_LE(warned, 1u);
}

TEST_F(Takeover, NoTmuxIsStillAliveAndALostHostIsUnreachable) {
  test_support::LogCapture logs;
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string old = path ? path : "";
  ::setenv("PATH", (local.path() / "empty").c_str(), 1);
  // No session quorrin-p-c was ever made, yet the verdict is StillAlive: with tmux not found on
  // PATH, nothing shows that the session is gone.
  EXPECT_EQ(takeover_kill_terminal_session(tp::Local{}, "quorrin-p-c", "c"), TakeoverOutcome::StillAlive);
  ::setenv("PATH", old.c_str(), 1);
  bool failed_line = false;
  for (const auto& l : logs.lines()) failed_line = failed_line || l.find("takeover.kill_failed agent=c err=") != std::string::npos;
  EXPECT_TRUE(failed_line);

  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::filesystem::create_directories(sshd.tmux_dir());
  sshd.write_client_config(wsl.home(), {"live"});
  auto control = tp::transport_ssh_control_dir("live");
  ASSERT_TRUE(control) << control.error();
  tp::HostTransport ssh = tp::Ssh{"live", *control};
  make(ssh, "quorrin-p-d", "sleep 60");
  // Shows that the ssh route works first, so Unreachable below comes from the killed sshd and not
  // from a bad setup.
  EXPECT_EQ(tmux::tmux_has_session(ssh, "quorrin-p-d"), true);
  sshd.kill_all();
  EXPECT_EQ(takeover_kill_terminal_session(ssh, "quorrin-p-d", "d"), TakeoverOutcome::Unreachable);
}

}  // namespace
}  // namespace quorrin::agents
