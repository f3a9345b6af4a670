// The tasks waiting for one condition that any thread may change: each
// waiter adds its own wake-up and, on each wake, looks at the condition
// again. Whoever changes the condition wakes them all. Nothing here is a
// channel wait, so a waiter that gives up (a deadline, an abort) leaves
// nothing behind that could keep a later wake from its waiter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quorrin::runtime {

class WakeList {
 public:
  // A waiter for as long as it lives.
  class Entry {
   public:
    Entry(WakeList& list, std::function<void()> wake) : list_(list), id_(list.add(std::move(wake))) {}
    ~Entry() { list_.remove(id_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    WakeList& list_;
    uint64_t id_;
  };

  // From any thread; costs one atomic load while nobody waits. The count
  // and the condition are both sequentially consistent: a waiter stores the
  // count before it looks at the condition, a changer changes the condition
  // before it loads the count, so at least one of the two sees the other.
  void wake_all() {
    if (count_.load() == 0) return;
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lk(mu_);
      wakes.reserve(waiters_.size());
      for (const auto& [id, w] : waiters_) wakes.push_back(w);
    }
    for (const auto& w : wakes) w();
  }
  size_t waiting() const { return count_.load(); }

 private:
  uint64_t add(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    waiters_.emplace_back(id, std::move(wake));
    count_.store(waiters_.size());
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(waiters_, [&](const auto& w) { return w.first == id; });
    count_.store(waiters_.size());
  }

  std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
  std::atomic<size_t> count_{0};
};

}  // namespace quorrin::runtime
