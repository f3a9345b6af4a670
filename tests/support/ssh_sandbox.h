// For tests: real SSH hosts and the app's distribution, without root and
// without touching the machine's own configuration.
//
// LocalSshd runs the system's sshd on 127.0.0.1 on a free port, with its own
// host key, a user key, its own config and authorized keys in a temporary
// folder; it lets in the user that runs the test. WslSandbox is a sandbox
// root for the wsl.exe stand-in with one distribution and its user's HOME,
// and puts the stand-in first on this process's PATH. The distribution's
// ~/.ssh/config names the sshd by aliases.
//
// `tests/support/ssh_sandbox` starts the system's sshd on 127.0.0.1 with its
// own keys, config and authorized keys in a temporary folder, letting in only
// the user that runs the tests; sessions get a private `TMUX_TMPDIR`, `HOME`
// and `TMPDIR`. A test adds more hosts to one distribution with
// `append_client_config`, and makes a host hang with `pause_all` (SIGSTOP to
// the daemon and its sessions).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_dir.h"
#include "platform/process.h"

namespace quorrin::test_support {

namespace fs = std::filesystem;

// Ends the tmux servers a stand-in distribution's processes started (the
// app's engine keeps running in one after the app quits, by design): their
// sockets live in the distribution's own /tmp, gone with the test's folder.
void standin_tmux_stop(const fs::path& distro_dir);

// The same when it goes out of scope, for a test that lays out its own
// stand-in root.
struct StandinTmuxGuard {
  fs::path distro_dir;
  ~StandinTmuxGuard() { standin_tmux_stop(distro_dir); }
};

// `make run`'s layout of the stand-in root: a user's home (a folder of the
// test's own, at least as long as "/home/<name>") with the sandbox under its
// data folder, as scripts/run.sh lays it out.
inline constexpr std::string_view kMakeRunStandinRoot = "home/quorrin-user/.local/share/quorrin/sandbox/quorrin/wsl-standin";

class WslSandbox {
 public:
  // A sandbox root with the distribution `distro` (its default user
  // `user`, whose HOME is created), at `under` inside a temporary folder.
  // Sets QUORRIN_WSL_STANDIN_ROOT, an XDG_RUNTIME_DIR of its own (where the
  // app's ssh sockets go) and puts the stand-ins' folder first on PATH; all
  // are restored when it goes.
  explicit WslSandbox(std::string distro = "Quorrin", std::string user = "quorrin", fs::path under = {});
  ~WslSandbox();
  WslSandbox(const WslSandbox&) = delete;
  WslSandbox& operator=(const WslSandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path distro_dir() const { return root_ / distro_; }
  fs::path home() const { return distro_dir() / "home" / user_; }
  const std::string& distro() const { return distro_; }
  fs::path runtime_dir() const { return dir_.path() / "run"; }

 private:
  TempDir dir_{"quorrin-wsl"};
  fs::path root_;
  std::string distro_, user_;
  std::optional<std::string> old_root_, old_path_, old_runtime_;
};

// How a LocalSshd differs from the plain one.
struct LocalSshdOptions {
  // Put first on the sessions' PATH (a folder of the test's own tools).
  std::vector<fs::path> path_first;
  // A login name other than the caller's that the daemon lets in (with the
  // caller's uid), as a forge lets every user in as "git": the daemon then
  // runs in a mount namespace of its own whose /etc/passwd knows the name.
  std::string login_user;
  // What every session runs in place of the command it asked for.
  std::string force_command;
  // The sessions' whole PATH in place of sshd's own (a host without some
  // program, or with a stand-in for one); path_first goes before it.
  std::string session_path;
  // The port to listen on; 0: one the kernel hands out.
  uint16_t port = 0;
};

class LocalSshd {
 public:
  // Keys, config and the daemon in `dir`; throws when sshd does not come up.
  explicit LocalSshd(const fs::path& dir, LocalSshdOptions options = {});
  ~LocalSshd();
  LocalSshd(const LocalSshd&) = delete;
  LocalSshd& operator=(const LocalSshd&) = delete;

  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  // The folder that sessions get as TMUX_TMPDIR (tmux sockets of the test).
  fs::path tmux_dir() const { return dir_ / "tmux"; }
  // Writes `home`/.ssh/config naming this sshd by each alias, with the user
  // key, a known_hosts file that holds the host key, and nothing else.
  void write_client_config(const fs::path& home, const std::vector<std::string>& aliases) const;
  // Adds Host blocks for this sshd to an existing config, with a known_hosts
  // file of its own beside it: several hosts in one distribution.
  void append_client_config(const fs::path& home, const std::vector<std::string>& aliases) const;
  // The host goes away: the daemon and every process under it (session
  // processes included) get SIGKILL.
  void kill_all();
  // The host hangs: the daemon and its session processes are stopped
  // (SIGSTOP), so connections are accepted by the kernel and never
  // answered, and commands on an open master wait; resume_all undoes it.
  void pause_all();
  void resume_all();
  bool running() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  bool start_once();
  void signal_all(int sig);
  std::string client_blocks(const fs::path& known_hosts, const std::vector<std::string>& aliases) const;
  fs::path dir_;
  LocalSshdOptions opts_;
  uint16_t port_ = 0;
  std::string user_;
  std::optional<platform::Child> child_;
};

// Adds the alias of a host that is never there (a loopback port nobody
// listens on) to the config in `home`.
void append_dead_host(const fs::path& home, const std::string& alias);

// Runs a program to its end (stdout captured, stderr to the test's); for
// set-up steps such as ssh-keygen. Throws when it cannot start.
struct Finished {
  int code = -1;
  std::string out;
};
Finished run_program(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {});

// A port base of the test's own for the app's host relays (which listen on
// the base plus 60 to 67): those eight loopback ports are free when asked.
uint32_t relay_port_base_free();

// The pids of every process below `root` (children, grandchildren, ...).
std::vector<pid_t> descendants_of(pid_t root);

// An ssh master running on this machine, and its control socket as its
// process says it: one forked off by ControlPersist names the socket in its
// title ("ssh: <path> [mux]"), one started with -M in its ControlPath
// option.
struct SshMaster {
  pid_t pid = -1;
  fs::path socket;
};
// The masters whose command line, environment or working folder names a
// folder under `dir` (a test's own root): the app may put their sockets in
// its short private folder outside it, but the distribution's HOME they run
// in lies in it.
std::vector<SshMaster> ssh_masters_under(const fs::path& dir);
// The one among them whose socket is named for `alias` ("<alias>.sock").
std::optional<SshMaster> ssh_master_under(const fs::path& dir, std::string_view alias);

}  // namespace quorrin::test_support
