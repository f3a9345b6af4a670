// Wake-ups held back while one thread publishes a batch. A child's reader
// frames everything one read of its pipe brought and publishes it record by
// record; waking a subscriber at the first record would let it run off with
// one record and go back to sleep, so every record cost a wake-up of a
// sleeping thread. While a `WakeBatch` is open on a thread, the wake-ups
// that thread asks for wait until the batch ends, and each subscriber then
// wakes once and takes everything published.
//
// A batch lives within one stretch of code that does not suspend (never
// across a co_await): the held wake-ups belong to the thread, not the task.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace quorrin::runtime {

class WakeBatch {
 public:
  WakeBatch() : outer_(std::exchange(current(), this)) {}
  ~WakeBatch() {
    current() = outer_;
    // A wake-up may itself publish (and so ask for more); they then run at once.
    for (auto& w : held_) w();
  }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Runs `wake` now, or at the end of the batch open on this thread (the
  // outermost one, when batches nest).
  static void wake_or_hold(std::function<void()> wake) {
    WakeBatch* b = current();
    if (!b) {
      wake();
      return;
    }
    while (b->outer_) b = b->outer_;
    b->held_.push_back(std::move(wake));
  }

 private:
  static WakeBatch*& current() {
    thread_local WakeBatch* open = nullptr;
    return open;
  }
  WakeBatch* outer_;
  std::vector<std::function<void()>> held_;
};

}  // namespace quorrin::runtime
