// The pseudo-terminal layer on real terminals: the program leads its own
// session with the slave as its controlling terminal and nothing else of the
// app open, and a program the app starts elsewhere holds none of the pair,
// so the reader sees the end as soon as the terminal's own program is gone.
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

extern char** environ;

namespace quorrin::platform {
namespace {

using namespace std::chrono_literals;

// Everything the master gives until the end (EIO once no slave is open), or
// what came within `limit`; whether the end came.
std::pair<std::string, bool> read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return {out, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return {out, true};
  }
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(PlatformPty, TheProgramLeadsItsSessionOnTheSlaveWithNothingElseOpen) {
  auto pair = PtyPair::open({30, 100});
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(cloexec(pair->master_fd()));
  auto reader = pair->clone_reader();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(cloexec(*reader));
  // The session id is the shell's own pid, stdin is the terminal and of the
  // size asked for, and only 0, 1 and 2 are open.
  auto child = pair->spawn({"sh",
                            {"-c", "stty -echo; printf 'sid=%s pid=%s\\n' $(ps -o sid= -p $$) $$; tty; stty size; "
                                   "ls /proc/$$/fd | tr '\\n' ' '; echo"}});
  ASSERT_TRUE(child) << child.error().message();
  pair->close_slave();
  auto [out, ended] = read_to_end(*reader, 5s);
  ::close(*reader);
  EXPECT_TRUE(ended);
  auto code = (*child)->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  auto pid = std::to_string((*child)->pid());
  EXPECT_NE(out.find("sid=" + pid + " pid=" + pid), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find("0 1 2 \r\n"), std::string::npos) << out;

  // A program that cannot be started says why.
  auto again = PtyPair::open({});
  ASSERT_TRUE(again);
  auto missing = again->spawn({"/nonexistent/program", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A program the app starts while a terminal is open (here with posix_spawn,
// which keeps every descriptor not marked close-on-exec) must not hold the
// terminal: the reader ends when the terminal's program ends, not when the
// other program does.
TEST(PlatformPty, AnotherChildOfTheAppDoesNotKeepTheTerminalOpen) {
  auto pair = PtyPair::open({});
  ASSERT_TRUE(pair);
  auto child = pair->spawn({"sh", {"-c", "read x; echo got $x"}});
  ASSERT_TRUE(child);
  pid_t other = -1;
  std::string sleeper = "sleep", secs = "20";
  char* argv[] = {sleeper.data(), secs.data(), nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  pair->close_slave();
  ASSERT_EQ(::write(pair->master_fd(), "go\n", 3), 3);
  auto reader = pair->clone_reader();
  ASSERT_TRUE(reader);
  auto [out, ended] = read_to_end(*reader, 5s);
  ::close(*reader);
  EXPECT_TRUE(ended) << "the terminal stayed open after its program ended: " << out;
  EXPECT_NE(out.find("got go"), std::string::npos) << out;
  (void)(*child)->wait();
  ::kill(other, SIGKILL);
  int status = 0;
  ::waitpid(other, &status, 0);
}

}  // namespace
}  // namespace quorrin::platform
