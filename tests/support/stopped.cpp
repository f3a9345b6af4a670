/*
 * Sends SIGSTOP, then looks at the state of each thread under /proc about once a millisecond until
 * none can run or the limit passes.
 */
#include "tests/support/stopped.h"

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/fs/fs.h"
#include "engine/fleet/procstat.h"

namespace quorrin::test_support {

bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  // With `ec` a missing task folder gives an empty range, not an exception, so a process that is
  // gone counts as stopped.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto line = fs::read_file(e.path() / "stat");
    auto st = line ? fleet::procstat_parse(*line) : std::nullopt;
    if (!st) continue;  // a thread that ended meanwhile
    if (st->state != 'T' && st->state != 't' && st->state != 'Z' && st->state != 'X') return false;
  }
  return true;
}

bool stop_and_wait(pid_t pid, std::chrono::milliseconds limit) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (all_threads_stopped(pid)) return true;
  }
  // One last look, so a zero limit still gets a check.
  return all_threads_stopped(pid);
}

}  // namespace quorrin::test_support
