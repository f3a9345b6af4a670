#include "tests/support/ssh_sandbox.h"

#include "tests/support/distro_marker.h"
#include "tests/support/engine_process.h"
#include "tests/support/socket_dir.h"
#include "tests/support/stopped.h"

#include "base/fs/fs.h"
#include "plugin/transport/host_wsl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QUORRIN_STANDINS_DIR
#error "QUORRIN_STANDINS_DIR must name the folder of the built stand-ins"
#endif

namespace quorrin::test_support {

namespace {

using namespace std::chrono_literals;


std::optional<std::string> getenv_opt(const char* n) {
  const char* v = std::getenv(n);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* n, const std::optional<std::string>& v) {
  if (v)
    ::setenv(n, v->c_str(), 1);
  else
    ::unsetenv(n);
}

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Whether `pid` holds the socket listening on 127.0.0.1:`port`. A port the
// kernel handed out is free only until someone takes it: another run's
// daemon may listen there while ours fails to bind, and must not pass for it.
bool listens_as(pid_t pid, uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line, inode;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream w(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, ino;
    if (!(w >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> ino)) continue;
    if (local == want && st == "0A") inode = ino;
  }
  if (inode.empty()) return false;
  const std::string sock = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string() == sock) return true;
  }
  return false;
}

// An ssh config value, quoted where it holds white space or quotes.
std::string config_value(const std::string& v) {
  if (v.find_first_of(" \t\"") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Finished run_program(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  platform::Command cmd;
  cmd.program = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto child = platform::Child::spawn(cmd, platform::Stdio::null(), platform::Stdio::from_fd(p[1]), platform::Stdio::inherit());
  ::close(p[1]);
  if (!child) {
    ::close(p[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + child.error().message());
  }
  Finished f;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) f.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  auto code = child->wait_for(60s);
  f.code = code && *code ? static_cast<int>(**code) : -1;
  return f;
}

void append_dead_host(const fs::path& home, const std::string& alias) {
  std::ofstream(home / ".ssh" / "config", std::ios::app)
      << "Host " << alias << "\n  HostName 127.0.0.1\n  Port 1\n  User nobody\n  StrictHostKeyChecking no\n"
      << "  UserKnownHostsFile /dev/null\n";
}

// A /proc file of a process that may end while it is read: what could be
// read, and nothing at all when it was gone (ESRCH) first.
std::string read_proc_file(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_proc_file(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) children.emplace(ppid, std::stoi(name));
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

namespace {
// The path a ControlPath option names, as ssh reads it back: quotes and
// their backslashes undone, "%%" one "%" (transport::ssh_option_path).
fs::path control_path_value(std::string_view v) {
  std::string out;
  const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
  if (quoted) v = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < v.size(); ++i) {
    if (quoted && v[i] == '\\' && i + 1 < v.size()) ++i;
    else if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
    out += v[i];
  }
  return out;
}

// The control socket of an ssh master from its command line (NUL
// separated), none when it is no master.
std::optional<fs::path> master_socket(const std::string& cmdline) {
  constexpr std::string_view title = "ssh: ", mux = " [mux]";
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (first.starts_with(title) && first.ends_with(mux))
    return fs::path(first.substr(title.size(), first.size() - title.size() - mux.size()));
  std::vector<std::string> argv;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (argv.empty() || fs::path(argv[0]).filename() != "ssh" || std::find(argv.begin(), argv.end(), "-M") == argv.end())
    return std::nullopt;
  constexpr std::string_view option = "ControlPath=";
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "-o" && argv[i + 1].starts_with(option)) return control_path_value(std::string_view(argv[i + 1]).substr(option.size()));
  return std::nullopt;
}
}  // namespace

std::vector<SshMaster> ssh_masters_under(const fs::path& dir) {
  const std::string under = dir.string() + "/";
  std::vector<SshMaster> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_proc_file(e.path() / "cmdline");
    auto socket = master_socket(cmdline);
    if (!socket) continue;
    // A title overwrites the environment's copy in /proc as well; the
    // working folder (ssh keeps the one it started in) still says it.
    std::error_code cwd_ec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", cwd_ec).string() + "/";
    if (cmdline.find(under) == std::string::npos && read_proc_file(e.path() / "environ").find(under) == std::string::npos &&
        !cwd.starts_with(under))
      continue;
    out.push_back({std::stoi(name), *socket});
  }
  return out;
}

std::optional<SshMaster> ssh_master_under(const fs::path& dir, std::string_view alias) {
  const std::string file = std::string(alias) + ".sock";
  for (auto& m : ssh_masters_under(dir))
    if (m.socket.filename() == file) return m;
  return std::nullopt;
}

WslSandbox::WslSandbox(std::string distro, std::string user, fs::path under)
    : root_(under.empty() ? dir_.path() : dir_.path() / under), distro_(std::move(distro)), user_(std::move(user)) {
  fs::create_directories(home());
  fs::create_directories(runtime_dir());
  fs::permissions(runtime_dir(), fs::perms::owner_all);
  old_runtime_ = getenv_opt("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  // A new distribution: what the app remembered of the last one goes.
  transport::host_wsl_forget_all();
  write_file(distro_dir() / "etc" / "default-user", user_ + "\n");
  distro_marker_write(distro_dir());
  // The distribution's own ssh reads its user's ~/.ssh/config; the calling
  // user's passwd home is not the sandbox HOME, so its ssh is told.
  write_file(distro_dir() / "usr" / "local" / "bin" / "ssh",
             "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n", fs::perms::owner_all);
  old_root_ = getenv_opt("QUORRIN_WSL_STANDIN_ROOT");
  old_path_ = getenv_opt("PATH");
  ::setenv("QUORRIN_WSL_STANDIN_ROOT", root().c_str(), 1);
  std::string path = std::string(QUORRIN_STANDINS_DIR) + ":" + old_path_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

void standin_tmux_stop(const fs::path& distro_dir) {
  const fs::path sockets = distro_dir / "tmp" / ("tmux-" + std::to_string(::getuid()));
  std::error_code ec;
  // A distribution too deep for a socket's address keeps its sockets in a
  // short folder of the system's temporary folder, which this links to: the
  // servers are reached there, and the folder goes with them.
  const bool linked = fs::is_symlink(sockets, ec);
  const fs::path real = linked ? fs::read_symlink(sockets, ec) : sockets;
  for (const auto& e : fs::directory_iterator(real, ec)) {
    if (!e.is_socket(ec)) continue;
    try {
      (void)run_program({"tmux", "-S", e.path().string(), "kill-server"});
    } catch (const std::exception&) {
    }
  }
  if (linked && real.parent_path().filename().string().starts_with("qr-wsl-")) fs::remove_all(real.parent_path(), ec);
}

WslSandbox::~WslSandbox() {
  standin_tmux_stop(distro_dir());
  ssh_socket_dir_remove(home());
  restore_env("QUORRIN_WSL_STANDIN_ROOT", old_root_);
  restore_env("PATH", old_path_);
  restore_env("XDG_RUNTIME_DIR", old_runtime_);
  transport::host_wsl_forget_all();
}

LocalSshd::LocalSshd(const fs::path& dir, LocalSshdOptions options) : dir_(dir), opts_(std::move(options)) {
  if (passwd* pw = ::getpwuid(::getuid())) user_ = pw->pw_name;
  if (!opts_.login_user.empty()) {
    // The system's users and one more, seen only by this daemon.
    std::string users = read_file("/etc/passwd");
    if (!users.empty() && users.back() != '\n') users += '\n';
    users += opts_.login_user + ":x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) +
             ":test login:" + (dir_ / "home").string() + ":/bin/sh\n";
    fs::create_directories(dir_);
    write_file(dir_ / "passwd", users);
    user_ = opts_.login_user;
  }
  fs::create_directories(dir_);
  fs::create_directories(tmux_dir());
  fs::permissions(tmux_dir(), fs::perms::owner_all);
  for (const char* k : {"host_ed25519", "user_ed25519"}) {
    if (fs::exists(dir_ / k)) continue;
    auto r = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quorrin-test", "-f", (dir_ / k).string()});
    if (r.code != 0) throw std::runtime_error("ssh-keygen failed");
  }
  fs::copy_file(dir_ / "user_ed25519.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_once()) return;
  throw std::runtime_error("sshd did not come up; see " + (dir_ / "sshd.log").string());
}

bool LocalSshd::start_once() {
  port_ = opts_.port ? opts_.port : free_loopback_port();
  std::string cfg = "Port " + std::to_string(port_) +
                    "\nListenAddress 127.0.0.1\n"
                    "HostKey " + config_value((dir_ / "host_ed25519").string()) +
                    "\nPidFile none\n"
                    "AuthorizedKeysFile " + config_value((dir_ / "authorized_keys").string()) +
                    "\nPubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                    "AllowUsers " + user_ +
                    "\nMaxSessions 256\nMaxStartups 256\nPrintMotd no\nLogLevel ERROR\n"
                    // Sessions get a home of their own: the shell sshd starts reads its
                    // rc files from HOME, and the test user's own (which may run
                    // anything, and which a test that kills a host mid-run could leave
                    // holding a lock) must not take part in the tests.
                    // Their temporary files (run folders, installers, hook marks) go
                    // to a folder of the test's own too, not the machine's /tmp.
                    "SetEnv TMUX_TMPDIR=" + config_value(tmux_dir().string()) +
                    " HOME=" + config_value((dir_ / "home").string()) +
                    " TMPDIR=" + config_value((dir_ / "tmp").string());
  if (!opts_.path_first.empty() || !opts_.session_path.empty()) {
    std::string path;
    for (const auto& p : opts_.path_first) path += p.string() + ":";
    path += opts_.session_path.empty() ? std::string("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
                                       : opts_.session_path;
    cfg += " PATH=" + config_value(path);
  }
  cfg += "\n";
  if (!opts_.force_command.empty()) cfg += "ForceCommand " + opts_.force_command + "\n";
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "tmp");
  write_file(dir_ / "sshd_config", cfg);
  int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  platform::Command cmd{.program = "/usr/sbin/sshd", .args = {"-D", "-e", "-f", (dir_ / "sshd_config").string()}};
  if (!opts_.login_user.empty())
    cmd = {.program = "/usr/bin/unshare",
           .args = {"-m", "sh", "-c", "mount --bind \"$0\" /etc/passwd && exec /usr/sbin/sshd -D -e -f \"$1\"",
                    (dir_ / "passwd").string(), (dir_ / "sshd_config").string()}};
  auto c = platform::Child::spawn(cmd, platform::Stdio::null(), platform::Stdio::from_fd(log), platform::Stdio::from_fd(log));
  ::close(log);
  if (!c) throw std::runtime_error("cannot start sshd: " + c.error().message());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = c->try_wait();
    if (!st || st->has_value()) return false;  // bind failed (port taken), or worse
    if (listens_as(c->pid(), port_) && accepts(port_)) {
      child_ = std::move(*c);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  c->terminate();
  return false;
}

std::string LocalSshd::client_blocks(const fs::path& known_hosts, const std::vector<std::string>& aliases) const {
  std::string hostkey = read_file(dir_ / "host_ed25519.pub");
  std::istringstream hk(hostkey);
  std::string type, key;
  hk >> type >> key;
  write_file(known_hosts, "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n");
  std::string cfg;
  for (const auto& a : aliases) {
    cfg += "Host " + a + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " + user_ +
           "\n  IdentityFile " + config_value((dir_ / "user_ed25519").string()) +
           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + config_value(known_hosts.string()) +
           "\n  StrictHostKeyChecking yes\n  UpdateHostKeys no\n";
  }
  return cfg;
}

void LocalSshd::write_client_config(const fs::path& home, const std::vector<std::string>& aliases) const {
  std::string cfg = client_blocks(home / ".ssh" / "known_hosts", aliases);
  fs::create_directories(home / ".ssh");
  fs::permissions(home / ".ssh", fs::perms::owner_all);
  write_file(home / ".ssh" / "config", cfg);
}

void LocalSshd::append_client_config(const fs::path& home, const std::vector<std::string>& aliases) const {
  std::string cfg = client_blocks(home / ".ssh" / ("known_hosts-" + std::to_string(port_)), aliases);
  std::ofstream(home / ".ssh" / "config", std::ios::app) << cfg;
}

void LocalSshd::kill_all() {
  if (!child_) return;
  pid_t root = child_->pid();
  for (pid_t p : descendants_of(root)) ::kill(p, SIGKILL);
  child_->terminate();
  (void)child_->wait_for(10s);
  child_.reset();
}

void LocalSshd::signal_all(int sig) {
  if (!child_) return;
  pid_t root = child_->pid();
  ::kill(root, sig);
  for (pid_t p : descendants_of(root)) ::kill(p, sig);
}

// Each process is waited for until the kernel shows it stopped: a command
// sent meanwhile would otherwise still be answered.
void LocalSshd::pause_all() {
  if (!child_) return;
  pid_t root = child_->pid();
  (void)stop_and_wait(root);
  for (pid_t p : descendants_of(root)) (void)stop_and_wait(p);
}
void LocalSshd::resume_all() { signal_all(SIGCONT); }

LocalSshd::~LocalSshd() { kill_all(); }

uint32_t relay_port_base_free() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lk(mu);
  auto free_port = [](uint32_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  // Below the kernel's ephemeral range: a port in it can be taken at any
  // moment as the source port of some other connection on the machine.
  uint32_t ephemeral_low = 32768;
  {
    std::istringstream range(quorrin::fs::read_file("/proc/sys/net/ipv4/ip_local_port_range").value_or(""));
    if (uint32_t low = 0; range >> low) ephemeral_low = std::max<uint32_t>(low, 12000);
  }
  for (int tries = 0; tries < 500; ++tries) {
    uint32_t b = 10000 + static_cast<uint32_t>(rng() % (ephemeral_low - 10000 - 68));
    bool all = true;
    for (uint32_t p = b + 60; p <= b + 67 && all; ++p) all = free_port(p);
    if (all) return b;
  }
  throw std::runtime_error("no free relay port range");
}

}  // namespace quorrin::test_support
