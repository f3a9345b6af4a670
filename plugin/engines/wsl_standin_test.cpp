// The wsl.exe stand-in's installed distributions as the app drives them:
// many side by side, and one removed and installed again at its place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/testing/temp_dir.h"
#include "plugin/engines/distro_create.h"

namespace quorrin::agents {
namespace {

namespace fs = std::filesystem;

struct StandinDistros : testing::Test {
  test_support::TempDir tmp{"quorrin-standin"};
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::vector<std::string> names;

  void SetUp() override {
    std::string path = STANDINS_DIR;
    path += ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", (tmp / "wsl").c_str(), 1);
    fs::create_directories(tmp / "wsl");
  }
  void TearDown() override {
    // Nothing of theirs runs on after the test.
    for (const auto& n : names) (void)distro_wsl_command({"--terminate", n});
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("QUORRIN_WSL_STANDIN_ROOT");
  }
  void install(const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    auto r = distro_wsl_command({"--install", "Ubuntu-24.04", "--name", name, "--location", (tmp / ("disk-" + name)).string(),
                                 "--web-download", "--no-launch"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }
  // A script as the app hands it over (through a file in the
  // distribution's /tmp named by the shell's $$).
  WslOutput script(const std::string& name, const std::string& user, const std::string& text) {
    auto r = distro_wsl_command({"-d", name, "-u", user, "--cd", "~", "-e", "sh", "-c", distro_script_command_line(text, "sh")});
    return r ? *r : WslOutput{"", r.error(), -1};
  }
};

// Commands of several distributions and accounts running at once never
// share a $$, so the names the app's scripts make of it in /tmp are each
// their own: each command waits until all have started, then says its $$.
TEST_F(StandinDistros, CommandsRunningAtOnceNeverShareTheirNumber) {
  constexpr int kDistros = 3;
  for (int d = 0; d < kDistros; ++d) install("D" + std::to_string(d));
  ASSERT_EQ(script("D0", "root", "useradd -m u0\n").exit_code, 0);
  const fs::path started = tmp / "started";
  fs::create_directories(started);
  ::chmod(started.c_str(), 0777);
  std::vector<std::pair<std::string, std::string>> runs;
  for (int d = 0; d < kDistros; ++d) runs.emplace_back("D" + std::to_string(d), "root");
  runs.emplace_back("D0", "u0");
  std::vector<WslOutput> said(runs.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < runs.size(); ++k)
    threads.emplace_back([&, k] {
      const std::string wait = ": > " + started.string() + "/" + std::to_string(k) + "; n=0; while [ $(ls " +
                               started.string() + " | wc -l) -lt " + std::to_string(runs.size()) +
                               " ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; echo $$";
      auto r = distro_wsl_command({"-d", runs[k].first, "-u", runs[k].second, "-e", "sh", "-c", wait});
      said[k] = r ? *r : WslOutput{"", r.error(), -1};
    });
  for (auto& t : threads) t.join();
  std::set<std::string> numbers;
  for (size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(said[k].exit_code, 0) << runs[k].first << " " << said[k].err;
    numbers.insert(said[k].out);
  }
  EXPECT_EQ(numbers.size(), runs.size()) << "a $$ two commands share";
}

// One removed while its session still runs, and installed again at the same
// place: its commands meet a new distribution, with none of the old one's
// files or processes.
TEST_F(StandinDistros, ReinstalledAtTheSamePlaceMeetsNoneOfTheOldSession) {
  install("Quorrin");
  ASSERT_EQ(script("Quorrin", "root", "echo old > /etc/old-mark\nsetsid sleep 300 </dev/null >/dev/null 2>&1 &\n").exit_code, 0);
  auto seen = script("Quorrin", "root", "pgrep -x sleep >/dev/null && echo held\n");
  ASSERT_EQ(seen.out, "held\n") << seen.err;
  fs::remove_all(tmp / "wsl" / "Quorrin");
  install("Quorrin");
  auto r = script("Quorrin", "root",
                  "cat /etc/old-mark 2>/dev/null; pgrep -x sleep >/dev/null && echo held; echo new > /etc/new-mark; cat /etc/new-mark\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "new\n") << r.err;
  EXPECT_TRUE(fs::exists(tmp / "wsl" / "Quorrin" / "etc" / "new-mark"));
}

// Deep enough that its tmux sockets lie in a short folder of this machine's
// temporary folder: the one installed again at the same place reaches none
// of the old one's tmux servers there.
TEST_F(StandinDistros, ReinstalledDeepDownReachesNoneOfTheOldTmuxServers) {
  const fs::path deep = tmp / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  ::setenv("QUORRIN_WSL_STANDIN_ROOT", deep.c_str(), 1);
  // The short folders in a temporary folder of the test's own.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  install("Quorrin");
  auto r = distro_wsl_command({"-d", "Quorrin", "-u", "root", "-e", "tmux", "-L", "qs", "new-session", "-d", "sleep 300"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  fs::remove_all(deep / "Quorrin");
  install("Quorrin");
  r = distro_wsl_command({"-d", "Quorrin", "-u", "root", "-e", "tmux", "-L", "qs", "list-sessions"});
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0) << r->out;
  // Its own tmux server comes and goes there as ever.
  r = distro_wsl_command({"-d", "Quorrin", "-u", "root", "-e", "sh", "-c", "tmux -L qs new-session -d 'sleep 300' && tmux -L qs list-sessions >/dev/null && tmux -L qs kill-server"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  (void)distro_wsl_command({"--terminate", "Quorrin"});
  ::setenv("QUORRIN_WSL_STANDIN_ROOT", (tmp / "wsl").c_str(), 1);
  if (old_tmpdir) ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quorrin::agents
