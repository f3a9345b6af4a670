// A shared flag that goes from false to true once and wakes everyone who
// waits for it: coroutines on any executor (with a deadline if they like)
// and plain threads. The child layer uses it for "the child is gone and
// reported", "close the child's stdin" and "this task has finished".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace quorrin::child {

class WatchFlag {
 public:
  WatchFlag();

  // Sets the flag and wakes every waiter; later calls change nothing.
  void raise() const;
  bool raised() const;

  // True once raised; false when the deadline passed first. Looks at the
  // flag at least once, even with a deadline already past.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;
  boost::asio::awaitable<void> wait() const;
  // For plain threads (and tests): true once raised within `limit`.
  bool wait_blocking(std::chrono::nanoseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quorrin::child
