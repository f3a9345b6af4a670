/*
 * Starts child processes with posix_spawn, follows them to their exit and writes to their pipes.
 * Spawning checks the command, builds the argument and environment arrays, queues the child's
 * descriptor changes and signal settings, and returns an object holding the pid. Waiting then
 * polls waitpid and remembers the exit code, because the kernel hands out a status once. A piped
 * child has its stdin and stdout connected to the caller, and the write helper keeps a reader that
 * has gone from killing the app with SIGPIPE.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/os/os.h"

extern char** environ;

namespace quorrin::platform {

namespace {

using os::errno_code;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// name=value entries of the child's environment.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> out;
  if (!cmd.env_clear) {
    // environ itself may be null, for instance after clearenv.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  }
  for (const auto& [name, value] : cmd.env) {
    // The "=" keeps an entry for A from also removing AB=1. Dropping the old entry first means a
    // later setting of the same name replaces an earlier one, and a name without a value is just
    // removed.
    std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (value) out.push_back(prefix + *value);
  }
  return out;
}

// Adds the file actions that give the child stream `target`.
int add_stdio(posix_spawn_file_actions_t* fa, const Stdio& s, int target) {
  switch (s.kind) {
    case Stdio::Kind::inherit: return 0;
    case Stdio::Kind::null:
      return posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Kind::fd: return posix_spawn_file_actions_adddup2(fa, s.fd, target);
  }
  return EINVAL;
}

// Maps a wait status to one number: the program's own code, or 128 plus the signal, so SIGSEGV
// (11) gives 139. A SIGKILL sent through terminate gives 1 and one from elsewhere 137.
uint32_t exit_code_of(int status, bool terminated) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (terminated && sig == SIGKILL) return 1;
    return 128u + static_cast<uint32_t>(sig);
  }
  return 1;
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const Command& cmd, Stdio in, Stdio out, Stdio err) {
  if (cmd.refused) return std::unexpected(errno_code(EINVAL));
  const std::string program = cmd.program.string();
  if (program.empty() || has_nul(program)) return std::unexpected(errno_code(EINVAL));
  // The system takes C strings, so an embedded NUL would silently cut an argument short; it is
  // refused instead.
  for (const auto& a : cmd.args) {
    if (has_nul(a)) return std::unexpected(errno_code(EINVAL));
  }
  for (const auto& [name, value] : cmd.env) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || (value && has_nul(*value))) {
      return std::unexpected(errno_code(EINVAL));
    }
  }

  std::vector<std::string> env = child_environment(cmd);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers lead into the strings of `env`, which must stay alive and unchanged until the
  // spawn call returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return std::unexpected(errno_code(rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(errno_code(rc));
  }
  // From here on the first error stays in rc and the later steps are skipped, so that each path
  // reaches the two destroy calls below.
  int rc = add_stdio(&fa, in, 0);
  if (rc == 0) rc = add_stdio(&fa, out, 1);
  if (rc == 0) rc = add_stdio(&fa, err, 2);
  int first_free = 3;
  // The highest target must be known before any source is checked. Targets 3 and 5 make first_free
  // 6, and a source of 4 is then refused: sources below 6 could be overwritten by an earlier dup2.
  for (const auto& [target, from] : cmd.extra_fds) first_free = std::max(first_free, target + 1);
  for (const auto& [target, from] : cmd.extra_fds) {
    if (rc == 0 && (target < 3 || from < first_free)) rc = EINVAL;
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, from, target);
  }
  // File actions run in the order they were added, so this close must follow the dup2 calls that
  // still need the sources.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, first_free);
  if (rc == 0 && !cmd.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());
  if (rc == 0) {
    // The app may block or ignore signals for itself; the program starts clean.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child the leader of a new group whose id is its own pid.
      if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    }
    // The mask, default actions and group set above take effect only through these flags.
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  }
  pid_t pid = -1;
  if (rc == 0) {
    // A bare name is looked up along PATH; a name with a slash is used as a path, and a relative
    // one resolves after the change to cmd.cwd.
    bool search = program.find('/') == std::string::npos;
    rc = search ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(errno_code(rc));
  Child c;
  c.pid_ = pid;
  return c;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The source is left with -1, so its destructor and terminate do nothing and one object
    // answers for the pid.
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    lost_ = o.lost_;
    terminated_ = o.terminated_;
    exit_code_ = o.exit_code_;
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  try {
    // Dropping the object doesn't stop the program. The detached thread waits for it, however long
    // it runs, so that no zombie is left, and it copies the pid because the object will be gone.
    std::thread([pid = pid_] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the zombie stays until the app exits.
  }
}

std::expected<std::optional<uint32_t>, std::error_code> Child::try_wait() {
  // A status can be collected once, so later calls repeat the stored code or the ECHILD error.
  if (reaped_) {
    if (lost_) return std::unexpected(errno_code(ECHILD));
    return exit_code_;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    // ECHILD: somebody else reaped it (SIGCHLD ignored, or a stray wait).
    // Its id is no longer ours to signal.
    if (e == ECHILD) reaped_ = lost_ = true;
    return std::unexpected(errno_code(e));
  }
  if (r == 0) return std::nullopt;
  reaped_ = true;
  exit_code_ = exit_code_of(status, terminated_);
  return exit_code_;
}

std::expected<std::optional<uint32_t>, std::error_code> Child::wait_for(std::chrono::nanoseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = try_wait();
    // The clock is read after the try, so even a limit of zero checks the child once. An error
    // ends the wait at once, and running out of time returns an empty optional.
    if (!r || *r || std::chrono::steady_clock::now() >= until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Child::terminate() {
  // After reaping, the pid may belong to another process. Zero or -1 would make kill signal a
  // whole group or nearly every process.
  if (pid_ <= 0 || reaped_) return;
  if (::kill(pid_, SIGKILL) == 0) terminated_ = true;
}

std::expected<PipedChild, std::error_code> spawn_piped(const Command& cmd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may change errno.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  // dup2 clears close-on-exec on the child's copies; the original ends stay out of it. The parent
  // then closes the ends it gave away, as holding out[1] would keep its reader from seeing end of
  // file.
  auto child = Child::spawn(cmd, Stdio::from_fd(in[0]), Stdio::from_fd(out[1]), Stdio::null());
  ::close(in[0]);
  ::close(out[1]);
  if (!child) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(child.error());
  }
  return PipedChild{std::move(*child), in[1], out[0]};
}

PipeSignalHeld::PipeSignalHeld() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  // A SIGPIPE already waiting for this thread is not ours to take.
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) return;
  // Blocking makes a write to a closed pipe return EPIPE while the signal stays pending for this
  // thread.
  held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
}

PipeSignalHeld::~PipeSignalHeld() {
  if (!held_) return;
  timespec zero{};
  // Takes the pending SIGPIPE before the old mask returns; otherwise it would be delivered as soon
  // as it is unblocked.
  while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

// Loops because write may take only part of the bytes. On false, some may already have been sent;
// empty input succeeds without a write.
bool pipe_write_all(int fd, std::string_view bytes) {
  PipeSignalHeld held;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace quorrin::platform
