// A value behind its own mutex that remembers a holder which failed: when
// an exception leaves a scope that holds the lock, the mutex is marked
// poisoned, because the value may be half-updated. Each user decides what
// poisoned means (skip a step, refuse a command, use the data anyway); the
// data stays reachable either way.
//
// Each room's state gives each of its fields its own lock. A field's mutex is a
// `Poisonable<T>`: a guard released while an exception unwinds past it marks
// the mutex poisoned, so a half-done update is visible to the next holder,
// which decides (a start-up step warns and skips, a command refuses, a cache
// is used as it is). The document mutex itself stays in `plugin/vuvudazid`
// and carries its own poisoned flag.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace quorrin::agents {

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lk_(std::move(o.lk_)), uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Unwinding past the holder: whatever it was changing may be torn.
      if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
    }
    // Whether the mutex was already poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable& o) : owner_(&o), lk_(o.mu_), uncaught_(std::uncaught_exceptions()) {
      was_poisoned_ = o.poisoned_.load();
    }
    Poisonable* owner_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
    bool was_poisoned_ = false;
  };

  Poisonable() = default;
  template <class... A>
  explicit Poisonable(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(); }
  // For the few users that repair the value and carry on.
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A mutex without data (the tmux configuration writes).
struct Unit {};
using PoisonMutex = Poisonable<Unit>;

}  // namespace quorrin::agents
