// A separately shared, separately locked piece of per-child state. The
// child record holds its cells by shared pointer, and every task the spawn
// starts holds clones of the cells it needs, so tasks finish their work
// after the record has left the registry. A lock is held for one step only.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorrin::child {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T v) : v_(std::move(v)) {}

  // Exclusive access while the returned guard lives; for steps that hold
  // two cells together in a fixed order.
  class Guard {
   public:
    explicit Guard(Cell& c) : lk_(c.mu_), v_(&c.v_) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };
  Guard lock() { return Guard(*this); }

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(v_);
  }
  T get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T, class... A>
SharedCell<T> make_cell(A&&... a) {
  return std::make_shared<Cell<T>>(T(std::forward<A>(a)...));
}

}  // namespace quorrin::child
