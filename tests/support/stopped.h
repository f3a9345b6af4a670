// Stopping a process the way a hung peer is stopped: kill() returns before
// the stop has landed on every thread, and a thread still running meanwhile
// may answer one more request. These wait until the kernel shows each of
// the process's threads stopped.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace quorrin::test_support {

// No thread of `pid` can run: each is stopped ('T', 't') or dead ('Z', 'X'),
// or the process is gone.
bool all_threads_stopped(pid_t pid);

// SIGSTOP, then the wait; false when the process did not show stopped
// within `limit` (or the signal could not be sent).
bool stop_and_wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quorrin::test_support
