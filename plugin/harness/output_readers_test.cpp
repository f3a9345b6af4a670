#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "plugin/harness/output_readers.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::harness {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(std::string_view bytes, size_t cap = SIZE_MAX) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  auto ch = std::make_shared<LineChannel>();
  std::thread t(pipe_lines_forward, p[0], ch, cap);
  (void)!::write(p[1], bytes.data(), bytes.size());
  ::close(p[1]);
  t.join();
  EXPECT_TRUE(ch->ended);
  return {ch->lines.begin(), ch->lines.end()};
}

TEST(OutputReaders, PipeLinesForward) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines_of("a\r\nb\nlast"), (V{"a", "b", "last"}));
  EXPECT_EQ(lines_of("ok\nbad \xff\nnever\n"), (V{"ok"}));
  EXPECT_EQ(lines_of(""), V{});
  // No pipe: the channel just ends.
  auto ch = std::make_shared<LineChannel>();
  pipe_lines_forward(-1, ch);
  EXPECT_TRUE(ch->ended && ch->lines.empty());
  // Past the cap the reader stops and says so.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ch = std::make_shared<LineChannel>();
  std::thread t(pipe_lines_forward, p[0], ch, 4096);
  std::string flood(64 << 10, 'x');
  ::signal(SIGPIPE, SIG_IGN);
  (void)!::write(p[1], flood.data(), flood.size());
  t.join();
  ::close(p[1]);
  EXPECT_TRUE(ch->overflow);
  // A receiver that went away ends the reader at its next line.
  ASSERT_EQ(::pipe(p), 0);
  ch = std::make_shared<LineChannel>();
  ch->receiver_gone = true;
  std::thread t2(pipe_lines_forward, p[0], ch, SIZE_MAX);
  (void)!::write(p[1], "one\n", 4);
  t2.join();
  EXPECT_TRUE(ch->lines.empty());
  EXPECT_EQ(::write(p[1], "x", 1), -1);  // the reader closed its end
  ::close(p[1]);
}

TEST(OutputReaders, DrainAndExit) {
  // A writer of megabytes nobody reads is not blocked by a drained pipe.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread drain(pty_output_drain, p[0]);
  std::string mb(1 << 20, 'y');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(p[1], mb.data(), mb.size()), static_cast<ssize_t>(mb.size()));
  ::close(p[1]);
  drain.join();

  // A sign-in's program on its terminal: the exit is signalled with its
  // code, and a kill from another thread ends the wait as well.
  auto pair = platform::PtyPair::open({40, 120, 0, 0});
  ASSERT_TRUE(pair);
  auto exit_of = [&](std::string line, bool kill) -> std::optional<uint32_t> {
    auto child = pair->spawn(platform::PtySpawn{"/bin/sh", {"-c", std::move(line)}});
    EXPECT_TRUE(child);
    if (!child) return std::nullopt;
    auto sig = std::make_shared<ExitSignal>();
    std::thread notify(login_exit_notify, *child, sig);
    std::unique_lock lk(sig->mu);
    if (kill) {
      EXPECT_FALSE(sig->cv.wait_for(lk, 200ms, [&] { return sig->exited; }));
      (*child)->kill();
    }
    EXPECT_TRUE(sig->cv.wait_for(lk, 10s, [&] { return sig->exited; }));
    lk.unlock();
    notify.join();
    return sig->code;
  };
  EXPECT_EQ(exit_of("sleep 0.2; exit 3", false), 3u);
  EXPECT_EQ(exit_of("exit 0", false), 0u);
  EXPECT_EQ(exit_of("sleep 30", true), 128u + SIGKILL);
}

TEST(OutputReaders, ProbeScriptOnThisPcsLinuxSide) {
  test_support::WslSandbox wsl;
  transport::HostTransport t = transport::Wsl{wsl.distro()};
  EXPECT_EQ(login_probe_run_script(t, "printf 'QUORRIN_X=1\\r\\nQUORRIN_Y=2\\r\\n'"), "QUORRIN_X=1\nQUORRIN_Y=2\n");
  // Bytes that are not UTF-8 arrive as the replacement character.
  EXPECT_EQ(login_probe_run_script(t, "printf 'A\\377B\\n'"), "A\xEF\xBF\xBD" "B\n");
  EXPECT_EQ(login_probe_run_script(transport::Local{}, "true"), std::nullopt);
}

}  // namespace
}  // namespace quorrin::harness
