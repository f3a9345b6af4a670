// Starting outside programs. Every process the engine starts (harness
// children, ps probes, keeper commands) goes through proc_spawn_locked, which
// holds one engine-wide lock around the process creation so that no two
// starts overlap (a pipe end created for one child can then never leak into
// another). The child gets its standard streams as asked, every other
// descriptor of the engine is closed on exec, its signal mask is cleared and
// SIGPIPE is back to its default.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/os/os.h"

namespace quorrin::fleet {

using os::Fd;

enum class Stdio : uint8_t { inherit, null, pipe };

struct ProcCommand {
  // Looked up in the PATH of the child's final environment unless it holds a "/".
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::string> cwd;
  // The child's environment: the engine's own, less the names in
  // `env_remove`, then `env` applied in order (a later entry wins).
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // The child leads a new session (and group) of its own: what it starts
  // stays there, findable once it has gone, and no terminal of the engine's
  // reaches it.
  bool new_session = false;
};

// A started child. Dropping the handle neither kills nor reaps the process:
// its owner decides when it is stopped and collects its status.
class ProcHandle {
 public:
  ProcHandle() = default;
  ProcHandle(ProcHandle&&) noexcept = default;
  ProcHandle& operator=(ProcHandle&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // The process descriptor, or -1 where the kernel gave none (and why).
  int pidfd() const { return pidfd_.get(); }
  std::error_code pidfd_error() const { return pidfd_error_; }

  // The engine's ends of the pipes asked for (empty when not a pipe or taken).
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }
  Fd take_pidfd() { return std::move(pidfd_); }

  // Raw wait status once the child has exited (none while it runs), or the
  // error of the wait call. Reaps the child.
  std::expected<std::optional<int>, std::error_code> try_wait();
  // Blocks until the child has exited; its raw wait status.
  std::expected<int, std::error_code> wait();
  // Sends a signal through the process descriptor, else by pid.
  std::error_code kill(int sig);

 private:
  friend std::expected<ProcHandle, std::error_code> proc_spawn_locked(const ProcCommand& cmd);
  pid_t pid_ = -1;
  Fd pidfd_, in_, out_, err_;
  std::error_code pidfd_error_;
};

// The engine-wide spawn lock. Held only while a process is being created.
std::mutex& spawn_lock();

// Starts the command while holding the spawn lock. Fails with the
// operating system's error when the program cannot be found or executed,
// when the working directory is unusable, or when pipes cannot be made.
std::expected<ProcHandle, std::error_code> proc_spawn_locked(const ProcCommand& cmd);

// Raises this process's soft limit of open descriptors to the hard limit
// (a client flood must not run the engine out of them before its own
// bounds act) and returns the soft limit now in force. The children keep
// the limits the engine was started with: programs written for the usual
// soft limit stay as they were. Call once at start-up, before any child.
uint64_t nofile_limit_raise();

// Stops a probe child: SIGKILL (failures ignored), closes its stdin if still
// held, then waits for its exit status.
std::expected<int, std::error_code> probe_child_kill_wait(ProcHandle& child);

// The program search of the spawn: the candidates a program name stands for
// under a search path, in order ("" entries mean the current directory).
std::vector<std::string> program_candidates(const std::string& program, const std::optional<std::string>& path);

}  // namespace quorrin::fleet
