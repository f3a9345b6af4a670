// Stopping a process the way a hung peer is stopped: kill() returns before
// the stop has landed on every thread, and a thread still running meanwhile
// may answer one more request. These wait until the kernel shows each of
// the process's threads stopped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quorrin::test_support {

// No thread of `pid` can run: each is stopped ('T', 't') or dead ('Z', 'X'),
// or the process is gone.
inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    const char state = text[close + 2];
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
  }
  return true;
}

// SIGSTOP, then the wait; false when the process did not show stopped
// within `limit` (or the signal could not be sent).
inline bool stop_and_wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (all_threads_stopped(pid)) return true;
  }
  return all_threads_stopped(pid);
}

}  // namespace quorrin::test_support
