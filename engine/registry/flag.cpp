/*
 * Raises a one-way flag and wakes its watchers; the mutex settles whether a new watcher is stored
 * or woken at once.
 */
#include "engine/registry/flag.h"

namespace quorrin::registry {

bool Flag::set() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(mu_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return false;
    for (auto& [id, w] : watchers_) wakes.push_back(w);
  }
  // Called after the lock is gone, so a wake may itself call watch or unwatch.
  for (auto& w : wakes) w();
  return true;
}

uint64_t Flag::watch(std::function<void()> wake) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    if (!set_.load(std::memory_order_acquire)) {
      watchers_.emplace_back(id, std::move(wake));
      return id;
    }
  }
  wake();
  return id;
}

void Flag::unwatch(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(watchers_, [&](const auto& w) { return w.first == id; });
}

}  // namespace quorrin::registry
