/*
 * Runs real processes through the executor to check its refusals, its early endings and its output
 * cap. The tests with a tmux server start one in a temporary folder and build commands that reach
 * only that server. Most calls set a cancel flag, a deadline or both, then check the failure's
 * message and category, while setup steps go through a helper with no flag and ten seconds to
 * finish.
 */
#include "plugin/command_run/tmux_exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"

namespace quorrin::command_run {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Cat = TmuxExecFailure::Category;

// A tmux server of the test's own (its socket folder private).
struct TmuxServer {
  // Being a member, the folder is made before the constructor starts the server and removed only
  // after the destructor's kill-server has used the socket in it.
  test_support::TempDir dir{"quorrin-tmux-exec"};
  platform::Command tmux(std::vector<std::string> args) const {
    platform::Command c;
    c.program = "tmux";
    // -L names a socket under TMUX_TMPDIR, and /dev/null as the configuration keeps the user's own
    // tmux settings out of the results.
    c.args = {"-L", "exec-test", "-f", "/dev/null"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {{"TMUX_TMPDIR", dir.path().string()}, {"TMUX", std::nullopt}};
    return c;
  }
  TmuxServer() {
    // Detached, since a test has no terminal to attach; the long sleep keeps the session, and with
    // it the server, alive.
    auto up = run_free(tmux({"new-session", "-d", "-s", "s", "sleep 600"}));
    EXPECT_TRUE(up && up->exit_code == 0);
  }
  ~TmuxServer() { (void)run_free(tmux({"kill-server"})); }
  static std::expected<TmuxExecOutput, TmuxExecFailure> run_free(platform::Command c) {
    // With a null flag cancelled() is false, so only the deadline can end the command early.
    return CommandRunTmuxExec(nullptr, Clock::now() + 10s).run(std::move(c));
  }
};

platform::Command sh(const std::string& script) {
  platform::Command c;
  c.program = "sh";
  c.args = {"-c", script};
  return c;
}

TEST(TmuxExecutor, RefusedBeforeStartWhenCancelledOrPastTheDeadline) {
  test_support::TempDir dir{"quorrin-tmux-exec-refuse"};
  const auto marker = dir.path() / "started";
  const auto touch = sh("touch '" + marker.string() + "'");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto r = CommandRunTmuxExec(flag, Clock::now() + 10s).run(touch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "runCancelled");
  EXPECT_EQ(r.error().category, Cat::Interrupted);

  flag->store(false);
  auto late = CommandRunTmuxExec(flag, Clock::now() - 1ms).run(touch);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "runStartFailed");
  EXPECT_EQ(late.error().category, Cat::TimedOut);
  // Both reasons now hold, and cancellation must be the one reported.
  flag->store(true);
  auto both = CommandRunTmuxExec(flag, Clock::now() - 1ms).run(touch);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "runCancelled");
  EXPECT_FALSE(stdfs::exists(marker)) << "no process was started";

  // The runner's own failure passes through.
  platform::Command missing;
  missing.program = dir.path() / "no-such-program";
  auto spawn = CommandRunTmuxExec(nullptr, Clock::now() + 10s).run(missing);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().category, Cat::Spawn);
  EXPECT_TRUE(spawn.error().error);
}

// A tmux command still waiting when the deadline passes, or when the run
// is cancelled, is ended.
TEST(TmuxExecutor, EndsATmuxCommandAtTheDeadlineOrOnCancel) {
  TmuxServer server;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto t0 = Clock::now();
  // Nothing signals this channel, so the client blocks until the executor ends it.
  auto r = CommandRunTmuxExec(flag, t0 + 300ms).run(server.tmux({"wait-for", "never-signalled"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "runStartFailed");
  EXPECT_LT(Clock::now() - t0, 5s);

  std::thread canceller([flag] {
    std::this_thread::sleep_for(200ms);
    flag->store(true);
  });
  const auto t1 = Clock::now();
  // The 30 s deadline lies far beyond the 5 s bound below, so a quick return can only come from
  // the flag set after 200 ms.
  auto c = CommandRunTmuxExec(flag, t1 + 30s).run(server.tmux({"wait-for", "never-signalled"}));
  // Joined before any ASSERT can return, because destroying a joinable std::thread terminates the
  // program.
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "runCancelled");
  EXPECT_EQ(c.error().category, Cat::Interrupted);
  EXPECT_LT(Clock::now() - t1, 5s);

  // Through the form the shell-pane steps take: tmux's exit codes come
  // back as successes (0 present, 1 absent), the refusal as its word.
  flag->store(false);
  const CommandRunTmuxExec exec(flag, Clock::now() + 10s);
  // The = asks tmux for an exact session name instead of a prefix or pattern match.
  auto present = exec.runner()(server.tmux({"has-session", "-t", "=s"}));
  ASSERT_TRUE(present) << present.error();
  EXPECT_EQ(present->code, 0);
  auto absent = exec.runner()(server.tmux({"has-session", "-t", "=nope"}));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->code, 1);
  // exec shares this atomic, so it sees the change without being built again.
  flag->store(true);
  auto refused = exec.runner()(server.tmux({"has-session", "-t", "=s"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "runCancelled");
}

// Exactly 64 KiB of output passes; one byte more fails the run. Standard
// error past the cap does not: its first 64 KiB come back.
TEST(TmuxExecutor, SixtyFourKiBPassesOneByteMoreFails) {
  TmuxServer server;
  for (size_t size : {kTmuxExecCap, kTmuxExecCap + 1}) {
    const auto file = server.dir.path() / ("buf" + std::to_string(size));
    std::string bytes(size, 'x');
    bytes.front() = 'a';
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // tmux loads them.
    std::ofstream(file, std::ios::binary) << bytes;
    auto loaded = TmuxServer::run_free(server.tmux({"load-buffer", "-b", "big", file.string()}));
    ASSERT_TRUE(loaded && loaded->exit_code == 0);
    auto shown = TmuxServer::run_free(server.tmux({"show-buffer", "-b", "big"}));
    if (size == kTmuxExecCap) {
      ASSERT_TRUE(shown) << shown.error().message;
      EXPECT_EQ(shown->out, bytes);
    } else {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error().message, "tmux output over 64 KiB");
      EXPECT_EQ(shown.error().category, Cat::Other);
    }
  }
  // 70000 bytes of e overrun the 65536 cap by 4464, and the f bytes come last, so keeping the tail
  // would show them. The later a on standard output and exit code 255 show the script ran to its
  // end.
  auto err = TmuxServer::run_free(sh("head -c 70000 /dev/zero | tr '\\0' e >&2; printf 'a'; head -c 10 /dev/zero | tr '\\0' f >&2; exit 255"));
  ASSERT_TRUE(err) << err.error().message;
  EXPECT_EQ(err->exit_code, 255u);
  EXPECT_EQ(err->out, "a");
  EXPECT_EQ(err->err, std::string(kTmuxExecCap, 'e')) << "the first bytes are kept";
}

}  // namespace
}  // namespace quorrin::command_run
