// The subprocess runner: runs one prepared program to its end within the
// caller's bounds (a time-out for the whole run, a cap on the bytes kept of
// each output stream, an optional cancellation flag, a grace period for
// draining output and for ending the program) and returns what it printed.
//
// It blocks the calling thread. A stdin writer and two output readers run on
// threads of their own for the length of the run; they are stopped and
// joined before the call returns, also when a process the program started
// still holds the pipes open. Bytes past a cap are dropped as they arrive,
// so memory per run is bounded by the two caps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/process.h"

namespace quorrin::kit {

// Every field comes from the caller; there are no defaults.
struct SubprocessOptions {
  // Budget of the whole run, counted from just before the start.
  std::chrono::nanoseconds timeout;
  // How long to keep waiting for the output pipes once the program has
  // exited, and for the program once the runner has ended it.
  std::chrono::nanoseconds grace;
  size_t stdout_cap;
  size_t stderr_cap;
  // Keep the last stderr_cap bytes of stderr instead of the first.
  bool stderr_keep_tail;
  // End the program as soon as stdout has gone past its cap.
  bool stop_on_stdout_overflow;
};

struct CapturedStream {
  std::string bytes;       // raw, not decoded
  bool truncated = false;  // some byte was dropped
  bool operator==(const CapturedStream&) const = default;
};

// A run that was not stopped. (The streams are not named stdout and stderr:
// those are macros.)
struct RunOutput {
  CapturedStream out;
  CapturedStream err;
  // 1 when the runner ended the program before it exited by itself.
  uint32_t exit_code = 0;
  // The run was ended while an output pipe was still open after the exit.
  bool stragglers = false;
  // False only when stdin bytes were given and could not all be delivered.
  bool stdin_complete = true;
};

struct RunError {
  enum class Kind : uint8_t {
    Spawn,    // the program could not be started (or the run's threads not created)
    Stopped,  // ended by the time-out or the cancellation flag
    Wait,     // asking about the process, or waiting for it, failed
  };
  Kind kind;
  std::error_code error;  // Spawn and Wait
  // Spawn of a command the app refused: its reason, said by text().
  std::optional<std::string> refused{};
  std::string text() const;
};

// The error of a program that was ended and still did not exit within the
// grace period after that.
enum class SubprocessErrc { not_ended = 1 };
const std::error_category& subprocess_category();
inline std::error_code make_error_code(SubprocessErrc e) { return {static_cast<int>(e), subprocess_category()}; }

// Runs `cmd` with its three standard streams set by the runner: stdin is the
// null device when `stdin_bytes` is none, else a pipe that gets those bytes
// (and is closed at once when they are empty). `cancel`, when given, is read
// about every 2 ms while the program runs.
std::expected<RunOutput, RunError> subprocess_run(const platform::Command& cmd,
                                                  std::optional<std::string_view> stdin_bytes,
                                                  const SubprocessOptions& opts,
                                                  const std::atomic<bool>* cancel = nullptr);

// The same with stdin read from `stdin_fd` (a file, say), which the caller
// keeps and closes.
std::expected<RunOutput, RunError> subprocess_run_from(const platform::Command& cmd, int stdin_fd,
                                                       const SubprocessOptions& opts,
                                                       const std::atomic<bool>* cancel = nullptr);

struct OutputResult {
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};
// The plain triple of a finished run; fails with the number of stdout bytes
// kept when stdout was cut. Stderr truncation is no failure here.
std::expected<OutputResult, size_t> subprocess_output_result(RunOutput run);

// Appends a chunk to a capture holding at most `cap` bytes: its first bytes
// (head), or its newest (tail).
void capped_append(CapturedStream& c, std::string_view chunk, size_t cap, bool keep_tail);

// The program's name in log lines: the last component of its path as text
// (invalid sequences replaced, line breaks as spaces), "?" when there is none.
std::string program_label(const std::filesystem::path& program);

}  // namespace quorrin::kit

template <>
struct std::is_error_code_enum<quorrin::kit::SubprocessErrc> : std::true_type {};
