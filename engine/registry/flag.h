// A flag raised once and never lowered, with wake-ups for whoever watches
// it (a watcher added after the raise is woken at once). Watchers must not
// block: they only poke their own task. The engine's one-way signals are
// such flags: a connection closing, a spawn settling, a release ending.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quorrin::registry {

class Flag {
 public:
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // True when this call raised it.
  bool set();
  uint64_t watch(std::function<void()> wake);
  void unwatch(uint64_t id);

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers_;
};

// Watches a flag for as long as it lives.
class FlagWatch {
 public:
  FlagWatch(Flag& f, std::function<void()> wake) : f_(&f), id_(f.watch(std::move(wake))) {}
  ~FlagWatch() { f_->unwatch(id_); }
  FlagWatch(const FlagWatch&) = delete;
  FlagWatch& operator=(const FlagWatch&) = delete;

 private:
  Flag* f_;
  uint64_t id_;
};

}  // namespace quorrin::registry
