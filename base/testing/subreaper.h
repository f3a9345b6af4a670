// For tests of orphaned processes: makes the test process the subreaper of
// its descendants (an orphan comes to it, not to pid 1, which in a
// container may never reap), and reaps the pids the test names on a thread
// of its own, so a killed orphan is gone rather than a zombie that still
// answers signal 0. Only named pids are reaped: the statuses of the test's
// other children (ps probes, engines) stay for their own waits.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

namespace quorrin::test_support {

class Subreaper {
 public:
  Subreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::set<pid_t> pids;
        {
          std::lock_guard lk(mu_);
          pids = pids_;
        }
        for (pid_t p : pids) {
          int st = 0;
          if (::waitpid(p, &st, WNOHANG) == p) {
            std::lock_guard lk(mu_);
            pids_.erase(p);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Subreaper() {
    stop_.store(true);
    thread_.join();
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  void reap(pid_t pid) {
    std::lock_guard lk(mu_);
    pids_.insert(pid);
  }

  // The processes whose parent is `pid`, from /proc.
  static std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(it->path() / "stat");
      std::string line;
      std::getline(f, line);
      auto close = line.rfind(')');
      if (close == std::string::npos || close + 4 >= line.size()) continue;
      // After "(comm) " come the state and the parent pid.
      pid_t ppid = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
      if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  // True once the process is gone (not even a zombie); bounded.
  static bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::set<pid_t> pids_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorrin::test_support
