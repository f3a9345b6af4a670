// The pane verbs on this PC's distribution (the wsl.exe stand-in) and on a
// host over the local sshd: a target with blanks and shell characters
// reaches tmux as one word; and a host ssh cannot reach reads as
// hostUnreachable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "plugin/tmux/pane_verbs.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/tmux_control.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::tmux {
namespace {

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir tmux_local{"quorrin-tmux"};
  World() {
    std::filesystem::create_directories(wsl.home() / ".ssh");
    // Append mode keeps any entries already in the config. Nothing normally listens on loopback
    // port 1, so ssh to deadbox fails while connecting.
    std::ofstream(wsl.home() / ".ssh" / "config", std::ios::app)
        << "Host deadbox\n  HostName 127.0.0.1\n  Port 1\n  User nobody\n  StrictHostKeyChecking no\n"
        << "  UserKnownHostsFile /dev/null\n";
    ::setenv("TMUX_TMPDIR", tmux_local.path().c_str(), 1);
    auto p = transport::transport_ssh_control_dir("deadbox");
    if (!p) throw std::runtime_error(p.error());
  }
  transport::HostTransport ssh(const std::string& alias) const {
    return transport::Ssh{alias, transport::host_wsl_socket_dir(wsl.distro()).value() + "/" + alias + ".sock"};
  }
};

TEST(pane_verbs_e2e, VerbsOnEveryTransport) {
  World w;
  // No colon or dot here, since tmux uses those to separate session, window and pane in a target.
  // Split by a shell, the name would end at the semicolon and `id` would run.
  const std::string session = "s 1;x'y&z|w`id`";
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::filesystem::create_directories(sshd.tmux_dir());
  sshd.append_client_config(w.wsl.home(), {"live"});
  for (const auto& t : {transport::HostTransport{transport::Wsl{w.wsl.distro()}}, w.ssh("live")}) {
    SCOPED_TRACE(std::string(transport::transport_label(t)));
    TmuxEndpoint ep{"quorrin-e2e", t};
    // tmux hands the last argument to a shell. The exec'd sleep keeps the pane open after the
    // printing; without it the session would end before the capture.
    auto made = transport::transport_tmux_control(
        t, {"-L", ep.socket_name, "new-session", "-d", "-s", session, "-x", "80", "-y", "24",
            "printf 'alpha\\nbeta\\n'; exec sleep 120"});
    ASSERT_TRUE(made && *made == 0);
    // The leading = makes tmux match the session name exactly instead of by prefix.
    std::string target = "=" + session + ":0.0";
    std::expected<PaneCapture, std::string> cap;
    // new-session -d can return before the pane has printed, so missing text is retried for about
    // 5 s (100 times 50 ms), while a failed capture ends the test at once.
    for (int i = 0; i < 100; ++i) {
      cap = tmux_capture_cursor_row(ep, target);
      ASSERT_TRUE(cap) << cap.error();
      if (cap->text.find("beta") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(cap->text.starts_with("alpha\nbeta")) << cap->text;
    // Rows count from zero: alpha is on 0, beta on 1, and the last newline leaves the cursor on 2.
    EXPECT_EQ(cap->cursor_row, 2u);
    EXPECT_TRUE(tmux_select_window(ep, "=" + session + ":0"));
    EXPECT_EQ(tmux_kill_pane(ep, "=nosuch:0.0").error(), "kill-pane failed (status 1)");
    // This is the session's only pane, so the session ends with it and the server may already be
    // gone before kill-server, whose result is therefore ignored.
    EXPECT_TRUE(tmux_kill_pane(ep, target));
    (void)transport::transport_tmux_control(t, {"-L", ep.socket_name, "kill-server"});
  }
  TmuxEndpoint dead{"quorrin-e2e", w.ssh("deadbox")};
  EXPECT_EQ(tmux_send_ctrl_c(dead, "=x:0.0").error(), "hostUnreachable");
  EXPECT_EQ(tmux_capture_cursor_row(dead, "=x:0.0").error(), "hostUnreachable");
}

}  // namespace
}  // namespace quorrin::tmux
