// The pane verbs against a real tmux server on a private socket folder, and
// the reading of the capture's answer.
#include "plugin/tmux/pane_verbs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/testing/temp_dir.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::tmux {
namespace {

TEST(CaptureAnswer, PaneTextAndCursorRow) {
  struct Case {
    std::string_view out;
    std::optional<PaneCapture> want;
  };
  Case cases[] = {
      {"a\nb\n7\n", PaneCapture{"a\nb", 7}},
      {"7", PaneCapture{"", 7}},
      {"7\n", PaneCapture{"", 7}},
      {"x\n  12  \n", PaneCapture{"x", 12}},
      {"x\n+3\n", PaneCapture{"x", 3}},
      {"a\nb\n", std::nullopt},
      {"a\n+\n", std::nullopt},
      {"a\n-1\n", std::nullopt},
      {"a\n18446744073709551616\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = capture_answer_parse(c.out);
    if (c.want) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error(), "capture-pane: no cursor row");
    }
  }
}

TEST(PaneVerbs, WordsAlwaysNameThePrivateServerFirst) {
  auto w = tmux_base_args("quorrin", {"kill-pane", "-t", "x"});
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], "-L");
  EXPECT_EQ(w[1], "quorrin");
}

class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMUX_TMPDIR", dir_.path().c_str(), 1);
    // A session name with blanks and shell characters, passed as one word
    // (tmux itself rewrites "$" and double quotes in names).
    auto made = transport::transport_tmux_control(
        ep_.transport, {"-L", ep_.socket_name, "new-session", "-d", "-s", session_, "-x", "80", "-y", "24",
                        "printf 'one\\ntwo\\n'; exec sleep 120"});
    ASSERT_TRUE(made && *made == 0);
  }
  void TearDown() override {
    (void)transport::transport_tmux_control(ep_.transport, {"-L", ep_.socket_name, "kill-server"});
  }
  std::string target() const { return "=" + session_ + ":0.0"; }

  test_support::TempDir dir_{"quorrin-tmux-verbs"};
  TmuxEndpoint ep_{"quorrin-verbs", transport::Local{}};
  std::string session_ = "s 1;x'y&z|w";
};

TEST_F(RealTmux, CaptureReadsTextAndRowTogether) {
  std::expected<PaneCapture, std::string> cap;
  // The pane's program prints at its own pace: look until it has (bounded).
  for (int i = 0; i < 100; ++i) {
    cap = tmux_capture_cursor_row(ep_, target());
    ASSERT_TRUE(cap) << cap.error();
    if (cap->text.find("two") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cap->text.starts_with("one\ntwo")) << cap->text;
  EXPECT_EQ(cap->cursor_row, 2u);
}

TEST_F(RealTmux, VerbsSucceedAndRefusalsCarryTheirLabel) {
  tmux_pipe_pane(ep_, target());
  EXPECT_TRUE(tmux_select_window(ep_, "=" + session_ + ":0"));
  auto missing = tmux_kill_pane(ep_, "=nosuch:0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "kill-pane failed (status 1)");
  EXPECT_EQ(tmux_select_window(ep_, "=nosuch:0").error(), "select-window failed (status 1)");
  EXPECT_EQ(tmux_send_ctrl_c(ep_, "=nosuch:0.0").error(), "send-keys failed (status 1)");
  EXPECT_EQ(tmux_capture_cursor_row(ep_, "=nosuch:0.0").error(), "capture-pane failed (status 1)");
  tmux_pipe_pane(ep_, "=nosuch:0.0");  // a failure is dropped
  EXPECT_TRUE(tmux_kill_pane(ep_, target()));
}

TEST_F(RealTmux, CtrlCReachesThePanesProgram) {
  // The interrupt reaches the pane's foreground program only once there is
  // one: a ^C written before the pane's shell has its terminal is dropped.
  // The shell has printed its lines by then (bounded look).
  std::expected<PaneCapture, std::string> cap;
  for (int i = 0; i < 600; ++i) {
    cap = tmux_capture_cursor_row(ep_, target());
    ASSERT_TRUE(cap) << cap.error();
    if (cap->text.find("two") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(cap->text.find("two"), std::string::npos) << cap->text;
  ASSERT_TRUE(tmux_send_ctrl_c(ep_, target()));
  // sleep ends on the interrupt, and the session with its only pane.
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    status = transport::transport_tmux_control(ep_.transport, {"-L", ep_.socket_name, "has-session", "-t", "=" + session_})
                 .value_or(-1);
    if (status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status, 0);
}

TEST(ExecCapture, StatusTimeoutAndUnreachable) {
  platform::Command unreachable{.program = "sh", .args = {"-c", "exit 255"}};
  EXPECT_EQ(command_run_exec_capture(unreachable, "send-keys").error(), "hostUnreachable");
  platform::Command slow{.program = "sleep", .args = {"30"}};
  EXPECT_EQ(command_run_exec_capture(slow, "kill-pane").error(), "kill-pane timed out");
  platform::Command missing{.program = "/nonexistent/quorrin-no-such-program"};
  EXPECT_EQ(command_run_exec_capture(missing, "observe").error(), "observe timed out");
  platform::Command ok{.program = "printf", .args = {"x"}};
  EXPECT_EQ(command_run_exec_capture(ok, "pipe-pane").value(), "x");
}

}  // namespace
}  // namespace quorrin::tmux
