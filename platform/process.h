// Starting a program with redirected standard streams, asking whether it has
// exited, and ending it: the platform's process creation.
//
// Linux stand-in notes: creation flags have no meaning here (there are no
// console windows) and are ignored; a process ended by a signal reports the
// exit code 128 + the signal number, as shells do, except that one ended
// through terminate() reports 1, as a terminated Windows process does.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorrin::platform {

// The creation flag that keeps a console program from opening a window.
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

struct Command {
  // A name without a "/" is looked up on PATH.
  std::filesystem::path program{};
  // The arguments after the program's own name.
  std::vector<std::string> args{};
  // Changes to the inherited environment, in order: set to the value, or
  // remove when there is none.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Start from an empty environment instead of the inherited one.
  bool env_clear = false;
  // Working folder; empty: the caller's.
  std::filesystem::path cwd{};
  uint32_t creation_flags = 0;
  // Descriptors the child gets besides its standard streams: child fd <-
  // the caller's fd (which must be above every child fd named here).
  std::vector<std::pair<int, int>> extra_fds{};
  // The child leads a process group of its own, so what it starts can be
  // ended with it.
  bool new_process_group = false;
  // A start the app has refused (the spawn gate's reason word): starting it
  // fails with invalid input before any process is made.
  std::optional<std::string> refused{};
};

// One standard stream of a new process.
struct Stdio {
  enum class Kind : uint8_t { inherit, null, fd };
  Kind kind = Kind::inherit;
  int fd = -1;

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::null, -1}; }
  // The child gets a copy of `fd`; the caller keeps and closes its own.
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
};

class Child {
 public:
  // Starts the program. A program or argument holding a NUL character
  // cannot be started (invalid_argument). The child gets only its three
  // standard streams: every other descriptor is closed in it.
  static std::expected<Child, std::error_code> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err);

  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was never seen to exit is reaped by a waiter thread of its
  // own, so it leaves no zombie; it is not ended.
  ~Child();

  pid_t pid() const { return pid_; }

  // The exit code when the process has exited, none while it runs.
  std::expected<std::optional<uint32_t>, std::error_code> try_wait();
  // Waits at most `limit` for the exit; none when it is still running then.
  std::expected<std::optional<uint32_t>, std::error_code> wait_for(std::chrono::nanoseconds limit);
  // Ends the process at once. Does nothing once it has been seen to exit
  // (its id may already belong to another process); failures are ignored.
  void terminate();

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool lost_ = false;  // reaped by somebody else: no exit code to report
  bool terminated_ = false;
  uint32_t exit_code_ = 0;
};

// A child with a pipe on its input and one on its output, its errors to
// nowhere: the way the app starts a relay or a program it talks to over
// stdio. The caller owns both pipe ends and closes them.
struct PipedChild {
  Child child;
  int in = -1;   // the write end of the child's input
  int out = -1;  // the read end of its output
};
std::expected<PipedChild, std::error_code> spawn_piped(const Command& cmd);

// While it lives, a write to a pipe whose reader is gone fails with EPIPE on
// this thread instead of killing the app with SIGPIPE: the signal is held
// back, and one it raised is taken off before the thread's mask is put back.
class PipeSignalHeld {
 public:
  PipeSignalHeld();
  ~PipeSignalHeld();
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_{}, before_{};
  bool held_ = false;
};

// Writes all of `bytes` to a child's pipe under a `PipeSignalHeld`; false
// when the pipe's reader is gone (or another write error).
bool pipe_write_all(int fd, std::string_view bytes);

}  // namespace quorrin::platform
