// For tests: collects the log lines written while it lives (it installs the
// process's log sink, and resets it when it goes).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace quorrin::test_support {

class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::reset_sink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool has(std::string_view needle) const { return !matching(needle).empty(); }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quorrin::test_support
