#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace quorrin::platform {
namespace {

using namespace std::chrono_literals;

struct Run {
  std::optional<uint32_t> code;
  std::string out;
};

// Runs `cmd` with stdout on a pipe, reads it to the end, waits for the exit.
Run run(const Command& cmd) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto child = Child::spawn(cmd, Stdio::null(), Stdio::from_fd(p[1]), Stdio::inherit());
  ::close(p[1]);
  Run r;
  if (!child) {
    ::close(p[0]);
    ADD_FAILURE() << child.error().message();
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  auto code = child->wait_for(10s);
  EXPECT_TRUE(code.has_value());
  if (code) r.code = *code;
  return r;
}

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

TEST(Child, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    uint32_t code;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137},
  };
  for (const auto& c : cases) EXPECT_EQ(run(sh(c.script)).code, c.code) << c.script;
}

TEST(Child, TerminateReportsOneAndIsHarmlessAfterExit) {
  auto child = Child::spawn(sh("exec sleep 30"), Stdio::null(), Stdio::null(), Stdio::null());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  child->terminate();
  EXPECT_EQ(child->wait_for(10s).value(), 1u);
  child->terminate();  // already reaped: must not signal whatever has the id now
  EXPECT_EQ(child->try_wait().value(), 1u);

  auto done = Child::spawn(sh("exit 7"), Stdio::null(), Stdio::null(), Stdio::null());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->wait_for(10s).value(), 7u);
  done->terminate();
  EXPECT_EQ(done->try_wait().value(), 7u);
}

TEST(Child, EnvironmentCwdAndDescriptors) {
  auto dir = std::filesystem::temp_directory_path();
  ::setenv("QUORRIN_TEST_CHILD_DROP", "x", 1);
  // ls writes straight to the shell's own output: through a pipe or a
  // redirection, the shell would hold a descriptor of its own for a moment.
  Command cmd = sh("pwd; echo \"$QUORRIN_TEST_CHILD_SET|${QUORRIN_TEST_CHILD_DROP-unset}\"; ls /proc/$$/fd");
  cmd.env = {{"QUORRIN_TEST_CHILD_SET", "v=1"}, {"QUORRIN_TEST_CHILD_DROP", std::nullopt}};
  cmd.cwd = dir;
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must still not reach the child
  auto r = run(cmd);
  ::close(stray);
  ::unsetenv("QUORRIN_TEST_CHILD_DROP");
  EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\nv=1|unset\n0\n1\n2\n");

  Command clean = sh("echo \"${HOME-none}\"");
  clean.program = "/bin/sh";
  clean.env_clear = true;
  EXPECT_EQ(run(clean).out, "none\n");
}

TEST(Child, ExtraDescriptorsAndAGroupOfItsOwn) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int high = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  // fd 3 is the pipe; the child's group is its own pid; nothing else leaks.
  Command cmd = sh("echo to-three >&3; [ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo own-group; ls /proc/$$/fd");
  cmd.extra_fds = {{3, high}};
  cmd.new_process_group = true;
  auto r = run(cmd);
  ::close(high);
  ::close(p[1]);
  char buf[64] = {};
  ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
  ::close(p[0]);
  EXPECT_STREQ(buf, "to-three\n");
  EXPECT_EQ(r.out, "own-group\n0\n1\n2\n3\n");

  // A source descriptor among the child's own numbers is refused.
  Command bad = sh("true");
  bad.extra_fds = {{4, 3}};
  auto c = Child::spawn(bad, Stdio::null(), Stdio::null(), Stdio::null());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::errc::invalid_argument);
}

TEST(Child, StartFailures) {
  struct Case {
    Command cmd;
    std::errc want;
  } cases[] = {
      {Command{.program = "quorrin-no-such-program"}, std::errc::no_such_file_or_directory},
      {Command{.program = "/nonexistent/dir/prog"}, std::errc::no_such_file_or_directory},
      {Command{.program = std::string("sh\0x", 4)}, std::errc::invalid_argument},
      {Command{.program = "sh", .args = {std::string("a\0b", 3)}}, std::errc::invalid_argument},
      {Command{.program = "sh", .cwd = "/nonexistent/dir"}, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(c.cmd, Stdio::null(), Stdio::null(), Stdio::null());
    ASSERT_FALSE(child.has_value()) << c.cmd.program;
    EXPECT_EQ(child.error(), std::make_error_code(c.want)) << c.cmd.program;
  }
}

}  // namespace
}  // namespace quorrin::platform
