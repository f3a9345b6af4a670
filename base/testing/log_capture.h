// For tests: collects the log lines written while it lives (it installs the
// process's log sink, and resets it when it goes). The lines live in shared
// state the sink holds: a thread that took the sink just before the reset may
// still write one line after the capture is gone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"

namespace quorrin::test_support {

class LogCapture {
 public:
  LogCapture() {
    log::set_sink([st = st_](std::string_view line) {
      std::lock_guard lk(st->mu);
      st->lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::reset_sink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(st_->mu);
    return st_->lines;
  }
  // The lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard lk(st_->mu);
    std::vector<std::string> out;
    for (const auto& l : st_->lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool has(std::string_view needle) const { return !matching(needle).empty(); }
  void clear() {
    std::lock_guard lk(st_->mu);
    st_->lines.clear();
  }
  // The lines so far, forgotten in the same step: a line written meanwhile
  // is in this answer or the next, never lost between a read and a clear.
  std::vector<std::string> take() {
    std::lock_guard lk(st_->mu);
    return std::exchange(st_->lines, {});
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace quorrin::test_support
