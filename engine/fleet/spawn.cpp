#include "engine/fleet/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quorrin::fleet {

namespace {

using os::errno_code;

int pidfd_open_sys(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send_signal_sys(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

struct PipePair {
  Fd read, write;
};

std::expected<PipePair, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// The child's final environment as "NAME=value" texts.
std::vector<std::string> build_env(const ProcCommand& cmd) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto removed = [&](std::string_view name) {
    for (const auto& r : cmd.env_remove)
      if (r == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!removed(name_of(entry))) out.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env) {
    std::string entry = k + "=" + v;
    bool replaced = false;
    for (auto& existing : out) {
      if (name_of(existing) == k) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    std::string_view entry(e);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

// The descriptor limit the engine was started with, which its children get
// back (set once by nofile_limit_raise, before any child is started).
std::atomic<bool> g_child_nofile_set{false};
struct rlimit g_child_nofile {};

// Async-signal-safe: what runs between fork and exec.
[[noreturn]] void child_after_fork(int err_fd, const int (&src)[3], const char* cwd, bool new_session,
                                   const std::vector<const char*>& candidates, char* const* argv,
                                   char* const* envp) {
  auto fail = [&](int e) {
    ssize_t ignored = ::write(err_fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  };
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (g_child_nofile_set.load()) ::setrlimit(RLIMIT_NOFILE, &g_child_nofile);
  if (new_session && ::setsid() < 0) fail(errno);

  // Move every source above 2 first, so that one dup2 cannot clobber
  // another source that happens to sit on 0, 1 or 2.
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    moved[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) continue;
    if (::dup2(moved[i], i) < 0) fail(errno);
  }
  // Everything else the engine holds stays behind at exec.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (cwd && ::chdir(cwd) != 0) fail(errno);
  int last = ENOENT;
  bool denied = false;
  for (const char* c : candidates) {
    ::execve(c, argv, envp);
    last = errno;
    if (last == EACCES) denied = true;
    if (last != ENOENT && last != ENOTDIR && last != EACCES) break;
  }
  fail(denied && (last == ENOENT || last == ENOTDIR) ? EACCES : last);
  ::_exit(127);
}

// The child shares the engine's memory until it execs (no copy of the
// engine's page tables per spawn, so a spawn costs the same with a thousand
// agents as with none). The sanitizer build forks as before: its runtime
// keeps its own account of stacks, which a shared one would confuse.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORRIN_SPAWN_FORKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORRIN_SPAWN_FORKS 1
#endif
#endif
#if defined(QUORRIN_SPAWN_FORKS)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif

struct ChildArgs {
  int err_fd;
  const int (*src)[3];
  const char* cwd;
  bool new_session;
  const std::vector<const char*>* candidates;
  char* const* argv;
  char* const* envp;
};

int child_entry(void* p) {
  const auto* a = static_cast<const ChildArgs*>(p);
  // No handler the engine installed may run here, in its memory: each is
  // put back to the default before signals are let in (exec would have
  // done the same to them).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  child_after_fork(a->err_fd, *a->src, a->cwd, a->new_session, *a->candidates, a->argv, a->envp);
}

// Starts the child: with the engine's memory shared until its exec, or by
// fork. The caller holds the spawn lock (one stack serves every child).
pid_t child_start(ChildArgs& args) {
  if (!kShareMemory) {
    pid_t pid = ::fork();
    if (pid == 0)
      child_after_fork(args.err_fd, *args.src, args.cwd, args.new_session, *args.candidates, args.argv, args.envp);
    return pid;
  }
  alignas(64) static char stack[256 * 1024];
  // Every signal stays blocked from before the child exists until its
  // handlers are the defaults; the parent is suspended until the exec.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(child_entry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

}  // namespace

std::mutex& spawn_lock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> program_candidates(const std::string& program, const std::optional<std::string>& path) {
  if (program.find('/') != std::string::npos) return {program};
  std::string search = path ? *path : std::string("/bin:/usr/bin");
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t colon = search.find(':', start);
    std::string_view entry = std::string_view(search).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (entry.empty()) {
      out.push_back(program);
    } else {
      std::string c(entry);
      if (c.back() != '/') c += '/';
      c += program;
      out.push_back(std::move(c));
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

uint64_t nofile_limit_raise() {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  if (!g_child_nofile_set.load()) {
    g_child_nofile = now;
    g_child_nofile_set.store(true);
  }
  struct rlimit raised = now;
  raised.rlim_cur = now.rlim_max;
  if (raised.rlim_cur == RLIM_INFINITY) {
    // The kernel takes no more than nr_open for this limit.
    raised.rlim_cur = 1u << 20;
    if (auto f = ::fopen("/proc/sys/fs/nr_open", "re")) {
      unsigned long n = 0;
      if (::fscanf(f, "%lu", &n) == 1 && n > 0) raised.rlim_cur = n;
      ::fclose(f);
    }
  }
  if (raised.rlim_cur > now.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  return now.rlim_cur;
}

std::expected<ProcHandle, std::error_code> proc_spawn_locked(const ProcCommand& cmd) {
  if (cmd.program.empty()) return std::unexpected(errno_code(ENOENT));

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env = build_env(cmd);
  std::vector<std::string> candidates = program_candidates(cmd.program, env_value(env, "PATH"));
  std::vector<const char*> cand_ptrs;
  for (const auto& c : candidates) cand_ptrs.push_back(c.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProcHandle h;
  Fd null_fd;
  Fd child_ends[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::null) {
      if (!null_fd) {
        null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return std::unexpected(errno_code(errno));
      }
    } else if (modes[i] == Stdio::pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      if (i == 0) {
        child_ends[0] = std::move(p->read);
        h.in_ = std::move(p->write);
      } else {
        child_ends[i] = std::move(p->write);
        (i == 1 ? h.out_ : h.err_) = std::move(p->read);
      }
    }
  }
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = modes[i] == Stdio::pipe ? child_ends[i].get() : modes[i] == Stdio::null ? null_fd.get() : -1;
  }
  auto errp = make_pipe();
  if (!errp) return std::unexpected(errp.error());

  {
    std::lock_guard lk(spawn_lock());
    ChildArgs args{errp->write.get(), &src, cmd.cwd ? cmd.cwd->c_str() : nullptr, cmd.new_session, &cand_ptrs,
                   argv.data(), envp.data()};
    pid_t pid = child_start(args);
    if (pid < 0) return std::unexpected(errno_code(errno));
    h.pid_ = pid;
    errp->write.reset();
    for (auto& c : child_ends) c.reset();
    // The error pipe closes at exec (success) or carries the errno of the
    // step that failed.
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(errp->read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(errno_code(child_errno));
    }
  }
  h.pidfd_ = Fd(pidfd_open_sys(h.pid_));
  if (h.pidfd_) {
    ::fcntl(h.pidfd_.get(), F_SETFD, FD_CLOEXEC);
  } else {
    h.pidfd_error_ = errno_code(errno);
  }
  return h;
}

std::expected<std::optional<int>, std::error_code> ProcHandle::try_wait() {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_code(errno));
  if (r == 0) return std::optional<int>();
  return std::optional<int>(st);
}

std::expected<int, std::error_code> ProcHandle::wait() {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_code(errno));
  return st;
}

std::error_code ProcHandle::kill(int sig) {
  if (pidfd_) {
    if (pidfd_send_signal_sys(pidfd_.get(), sig) == 0) return {};
    if (errno != ENOSYS) return errno_code(errno);
  }
  if (::kill(pid_, sig) == 0) return {};
  return errno_code(errno);
}

std::expected<int, std::error_code> probe_child_kill_wait(ProcHandle& child) {
  (void)child.kill(SIGKILL);
  child.take_stdin().reset();
  return child.wait();
}

}  // namespace quorrin::fleet
