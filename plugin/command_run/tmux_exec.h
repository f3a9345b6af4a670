// The executor a command run's launch lends the shell-pane probe and create
// steps: every tmux command they build runs through it, refused once the
// run is cancelled or its start deadline has passed, ended when either
// happens while it runs, and bounded to 64 KiB of output per stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "plugin/tmux/server_verbs.h"

namespace quorrin::command_run {

inline constexpr size_t kTmuxExecCap = 64u << 10;  // bytes of each stream

struct TmuxExecOutput {
  std::string out;
  std::string err;
  uint32_t exit_code = 0;
};

struct TmuxExecFailure {
  enum class Category : uint8_t {
    Interrupted,  // "runCancelled"
    TimedOut,     // "runStartFailed"
    Other,        // "tmux output over 64 KiB"
    Spawn,        // the runner could not start the program
    Wait,         // the runner could not wait for it
  };
  Category category = Category::Other;
  std::string message;
  std::error_code error{};  // Spawn and Wait
};

// Neither value is owned: the flag is the run's, set from another thread
// when it is cancelled; the deadline is fixed for the whole launch.
class CommandRunTmuxExec {
 public:
  CommandRunTmuxExec(std::shared_ptr<const std::atomic<bool>> cancel, std::chrono::steady_clock::time_point deadline)
      : cancel_(std::move(cancel)), deadline_(deadline) {}

  // Runs one prepared tmux command, taken over. A non-zero exit is a
  // success here: the caller decides what it means.
  std::expected<TmuxExecOutput, TmuxExecFailure> run(platform::Command cmd) const;

  // The form the shell-pane operations take: a failure becomes its
  // message text.
  tmux::Runner runner() const;

 private:
  bool cancelled() const { return cancel_ && cancel_->load(); }
  std::shared_ptr<const std::atomic<bool>> cancel_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace quorrin::command_run
