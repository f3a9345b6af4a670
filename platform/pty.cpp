#include "platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quorrin::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<uint32_t, std::error_code> PtyChild::wait() {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(last_error());
  }
  reaped_ = true;
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<uint32_t>(128 + WTERMSIG(status));
  return 1u;
}

namespace {
uint32_t status_code(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<uint32_t>(128 + WTERMSIG(status));
  return 1u;
}
}  // namespace

std::expected<std::optional<uint32_t>, std::error_code> PtyChild::try_wait() {
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<uint32_t>{};
  if (r < 0) return std::unexpected(last_error());
  reaped_ = true;
  return std::optional<uint32_t>(status_code(status));
}

void PtyChild::kill() {
  if (reaped_) return;
  // The child is a session leader, so its group id is its pid.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

std::expected<PtyPair, std::error_code> PtyPair::open(PtySize size) {
  // Both ends are opened close-on-exec in one step: marked afterwards, a
  // program another thread starts in between would inherit them and keep
  // the terminal open after its own program ended.
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return std::unexpected(last_error());
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    auto e = last_error();
    ::close(m);
    return std::unexpected(e);
  }
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    auto e = last_error();
    ::close(m);
    return std::unexpected(e);
  }
  PtyPair pair(m, s);
  if (auto r = pair.resize(size); !r) return std::unexpected(r.error());
  return pair;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void PtyPair::close_slave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

std::expected<int, std::error_code> PtyPair::clone_reader() const {
  int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<void, std::error_code> PtyPair::resize(PtySize size) const {
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::shared_ptr<PtyChild>, std::error_code> PtyPair::spawn(const PtySpawn& s) {
  if (slave_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (s.refused) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const auto& a : s.args)
    if (a.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Everything the child needs is made before the fork: a child of a
  // threaded process may only call async-signal-safe functions.
  std::vector<std::string> argv{s.program};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  auto replaced = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& k : s.env_remove)
      if (k == name) return true;
    for (const auto& [k, v] : s.env_set)
      if (k == name) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  for (const auto& [k, v] : s.env_set) env.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string cwd = s.cwd ? s.cwd->string() : std::string();
  // The exec error travels back through a close-on-exec pipe: nothing read
  // means the exec succeeded.
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  int slave = slave_;
  pid_t pid = ::fork();
  if (pid < 0) {
    auto e = last_error();
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::close(errpipe[0]);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // The signal state of the app's threads is not the program's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    // Every other descriptor of the app stays out of the program.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != errpipe[1]) ::close(fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(errpipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(errpipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errpipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(std::error_code(child_errno, std::system_category()));
  }
  return std::make_shared<PtyChild>(pid);
}

void pty_output_drain(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace quorrin::platform
