// Waiting for another process to end, with a time-out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace quorrin::platform {

enum class ProcessWait : uint8_t {
  exited,      // it ended within the limit
  not_opened,  // no such process, or no right to watch it
  timed_out,   // still running when the limit passed
  failed,      // the wait itself failed
};

// Linux: a process descriptor (pidfd) polled for at most `limit`. Unlike a
// PID kill probe, the descriptor follows that process only, never a later
// one that reuses its id.
ProcessWait process_wait_exit(uint32_t pid, std::chrono::milliseconds limit);

}  // namespace quorrin::platform
