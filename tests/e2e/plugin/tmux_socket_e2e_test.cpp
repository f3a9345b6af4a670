// Where this machine's tmux server of the app lives: a socket folder of this
// user alone, checked before use, so another user who makes "tmux-<uid>"
// first in the shared tmux folder shuts no chat shell out.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "plugin/command_run/shell.h"
#include "plugin/kernel/app_state.h"
#include "plugin/terminal/terminal_commands.h"
#include "plugin/tmux/pane_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "tests/support/host_accounts.h"

namespace quorrin::command_run {
namespace {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;

int sh(const std::string& line) { return std::system(line.c_str()); }

// A folder of this test that restores the environment it changed.
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* k, std::optional<std::string> v) {
    const char* old = std::getenv(k);
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      ::setenv(k, v->c_str(), 1);
    else
      ::unsetenv(k);
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
  }
};

TEST(TmuxSocketDir, AFolderNotOursAloneIsRefusedAndNoTmuxRuns) {
  test_support::TempDir dir{"qr-sockdir"};
  auto make = [&](const std::string& name, mode_t mode) {
    stdfs::path p = dir / name;
    ::mkdir(p.c_str(), 0700);
    ::chmod(p.c_str(), mode);
    return p;
  };
  struct Case {
    stdfs::path path;
    std::string said;  // empty: accepted
  };
  std::vector<Case> cases{{make("good", 0700), ""},
                          {make("open", 0755), "has mode 0755, not 0700"},
                          {make("group", 0770), "has mode 0770, not 0700"},
                          {make("sticky", 01700), "has mode 1700, not 0700"},
                          {dir / "missing", "cannot be read"}};
  stdfs::create_directory_symlink(dir / "good", dir / "link");
  cases.push_back({dir / "link", "is a link"});
  std::ofstream(dir / "file") << "x";
  cases.push_back({dir / "file", "is not a folder"});
  if (::geteuid() == 0) {
    stdfs::path theirs = make("theirs", 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
    cases.push_back({theirs, "is owned by uid 54321"});
  }
  for (const auto& c : cases) {
    auto r = transport::transport_tmux_socket_dir_check(c.path);
    if (c.said.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().starts_with("tmuxSocketDirUnsafe: " + c.path.string() + " " + c.said)) << r.error();
    }
  }

  // The socket folder the app would use is refused as it is, never
  // repaired; the command made for it starts nothing.
  Env env;
  env.set("TMUX_TMPDIR", dir.path().string());
  stdfs::path mine = make("tmux-" + std::to_string(::geteuid()), 0755);
  auto cmd = transport::transport_tmux_command(transport::Local{}, {"-L", "quorrin", "list-sessions"});
  ASSERT_TRUE(cmd.refused);
  EXPECT_TRUE(cmd.refused->starts_with("tmuxSocketDirUnsafe: " + mine.string() + " has mode 0755")) << *cmd.refused;
  EXPECT_EQ(stdfs::status(mine).permissions(), stdfs::perms(0755));
  auto run = tmux::command_run_exec_capture(cmd, "tmux");
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("tmuxSocketDirUnsafe"), std::string::npos) << run.error();
  EXPECT_FALSE(transport::transport_ssh_tmux_command(transport::Local{}, {"-L", "quorrin", "-u", "attach-session", "-t", "=x"}));

  // Without TMUX_TMPDIR the folder is "tmux" in the runtime folder, made
  // 0700; the socket is named there, and other servers' words are kept.
  env.set("TMUX_TMPDIR", std::nullopt);
  stdfs::path run_dir = make("run", 0700);
  env.set("XDG_RUNTIME_DIR", run_dir.string());
  auto words = transport::transport_tmux_local_words({"-L", "quorrin", "has-session", "-t", "=a"});
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(*words, (std::vector<std::string>{"-S", (run_dir / "tmux" / "quorrin").string(), "has-session", "-t", "=a"}));
  EXPECT_EQ(stdfs::status(run_dir / "tmux").permissions(), stdfs::perms(0700));
  EXPECT_EQ(transport::transport_tmux_local_words({"kill-server"}).value(), (std::vector<std::string>{"kill-server"}));
}

// The chat shell of a bare agent opens through the app's code while another
// local user owns "tmux-<our uid>" in the system's temporary folder. The
// open runs in a child with a mount namespace of its own, whose /tmp is a
// shared folder of the test, so the machine's /tmp is never touched.
TEST(TmuxSocketDir, AnotherUsersTmuxFolderInTheSharedTempFolderBlocksNoChatShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test adds a local user and a mount namespace";
  if (sh("command -v useradd >/dev/null && command -v userdel >/dev/null && command -v runuser >/dev/null") != 0)
    GTEST_SKIP() << "needs useradd, userdel and runuser";
  // The other user reaches it, whatever the temporary folder's mode.
  test_support::TempDir dir{"qr-sockuser", test_support::temp_dir_others_reach()};
  ::chmod(dir.path().c_str(), 0755);
  const stdfs::path shared = dir / "tmp";
  ::mkdir(shared.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  // Once the child's /tmp is the shared folder, "/tmp/<name>" there is
  // "<shared>/<name>" here.
  const stdfs::path run = shared / "run", inner_run = "/tmp/run";
  ::mkdir(run.c_str(), 0700);
  const stdfs::path project = shared / "project", inner_project = "/tmp/project";
  stdfs::create_directories(project);
  const stdfs::path report = shared / "report";

  std::random_device rd;
  const std::string user = "qrtmux" + std::to_string(::getpid() % 100000) + "x" + std::to_string(rd() % 100000);
  ASSERT_EQ(test_support::host_account_change("useradd --no-create-home --no-user-group --shell /usr/sbin/nologin " +
                                               user + " >/dev/null 2>&1"),
            0)
      << user;
  struct Remove {
    std::string user;
    ~Remove() { (void)test_support::host_account_change("userdel " + user + " >/dev/null 2>&1"); }
  } remove{user};
  const stdfs::path theirs = shared / ("tmux-" + std::to_string(::geteuid()));
  ASSERT_EQ(sh("runuser -u " + user + " -- mkdir -m 0700 '" + theirs.string() + "'"), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  ASSERT_NE(st.st_uid, ::geteuid());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened before the namespace: the report lands in the test's folder
    // whether or not the bind mount comes about.
    std::ofstream out(report);
    std::string said;
    int code = 1;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(shared.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
      said = std::string("namespace: ") + std::strerror(errno);
    } else {
      ::unsetenv("TMUX_TMPDIR");
      ::unsetenv("TMUX");
      ::setenv("XDG_RUNTIME_DIR", inner_run.c_str(), 1);
      ::setenv("SHELL", "/bin/sh", 1);
      {
        agents::AppState app;
        app.folders = std::make_shared<vz::FixedAppFolders>("/tmp/c", "/tmp/d", "/tmp/h");
        vz::Project p;
        p.id = "p1";
        p.path = inner_project;
        vz::Agent a;
        a.id = "bare";
        a.bare = true;
        p.agents = {a};
        {
          std::lock_guard lk(app.vuvudazid->document.mutex);
          app.vuvudazid->document.doc.projects.push_back(p);
        }
        auto k = chat_shell_open(app, "p1", "bare", 24, 80);
        if (!k) {
          said = "open: " + k.error();
        } else {
          auto panes = tmux::command_run_exec_capture(
              transport::transport_tmux_command(transport::Local{}, {"-L", "quorrin", "list-panes", "-t",
                                                                     "=quorrin-p1-bare-shell:", "-F",
                                                                     "#{pane_current_path}"}),
              "list-panes");
          said = panes ? *panes : "list-panes: " + panes.error();
          if (panes && *panes == inner_project.string() + "\n" + inner_project.string() + "\n") code = 0;
          (void)agents::pty_sessions_evict(app, {*k});
        }
        (void)transport::transport_tmux_control(transport::Local{}, {"-L", "quorrin", "kill-server"});
      }
    }
    out << said;
    out.flush();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string said = fs::read_file(report).value_or("(no report)");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // Their folder is left as it was, and ours is where the socket went.
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, ::geteuid());
  EXPECT_TRUE(stdfs::is_directory(run / "tmux")) << said;
}

}  // namespace
}  // namespace quorrin::command_run
