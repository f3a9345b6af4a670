/*
 * Runs one tmux command as a child process within a shared deadline and cancel signal, and sorts
 * what went wrong into categories. `runner()` wraps `run` in the callback form that the tmux
 * helpers take, so a series of their commands draws on the same deadline.
 */
#include "plugin/command_run/tmux_exec.h"

#include "kit/subprocess.h"

namespace quorrin::command_run {

namespace {

using Clock = std::chrono::steady_clock;

TmuxExecFailure exec_failure(TmuxExecFailure::Category c, std::string message) {
  return TmuxExecFailure{c, std::move(message), {}};
}

}  // namespace

std::expected<TmuxExecOutput, TmuxExecFailure> CommandRunTmuxExec::run(platform::Command cmd) const {
  const platform::Command taken = std::move(cmd);
  using C = TmuxExecFailure::Category;
  // Cancellation is asked about first, so a run that was both cancelled and late is reported as
  // cancelled.
  auto stopped = [&] {
    return cancelled() ? exec_failure(C::Interrupted, "runCancelled") : exec_failure(C::TimedOut, "runStartFailed");
  };
  if (cancelled()) return std::unexpected(exec_failure(C::Interrupted, "runCancelled"));
  if (deadline_ <= Clock::now()) return std::unexpected(stopped());
  auto left = deadline_ - Clock::now();
  // The clock is read a second time above, so the deadline may have passed since the test; a
  // negative timeout is avoided.
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  const kit::SubprocessOptions opts{.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                    .grace = std::chrono::seconds(1),
                                    .stdout_cap = kTmuxExecCap,
                                    .stderr_cap = kTmuxExecCap,
                                    .stderr_keep_tail = false,
                                    .stop_on_stdout_overflow = false};
  auto r = kit::subprocess_run(taken, std::nullopt, opts, cancel_.get());
  if (!r) {
    switch (r.error().kind) {
      case kit::RunError::Kind::Stopped: return std::unexpected(stopped());
      case kit::RunError::Kind::Spawn:
        return std::unexpected(TmuxExecFailure{C::Spawn, r.error().text(), r.error().error});
      case kit::RunError::Kind::Wait:
        return std::unexpected(TmuxExecFailure{C::Wait, r.error().text(), r.error().error});
    }
    return std::unexpected(TmuxExecFailure{C::Wait, r.error().text(), r.error().error});
  }
  // Cut-off stdout is refused because a caller would parse half an answer; cut-off stderr is let
  // through. A non-zero exit code is not a failure here.
  if (r->out.truncated) return std::unexpected(exec_failure(C::Other, "tmux output over 64 KiB"));
  return TmuxExecOutput{std::move(r->out.bytes), std::move(r->err.bytes), r->exit_code};
}

tmux::Runner CommandRunTmuxExec::runner() const {
  // Captures a copy of this object, so the callback may outlive it. Of a failure only the message
  // is passed on, not the category.
  return [self = *this](const platform::Command& cmd) -> std::expected<tmux::RunResult, std::string> {
    auto r = self.run(cmd);
    if (!r) return std::unexpected(std::move(r.error().message));
    return tmux::RunResult{static_cast<int32_t>(r->exit_code), std::move(r->out), std::move(r->err)};
  };
}

}  // namespace quorrin::command_run
