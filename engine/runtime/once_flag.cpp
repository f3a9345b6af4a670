/*
 * Copies of a flag share one State, where a mutex orders raising against registering. A raise
 * empties the watcher list and runs the callbacks, and coroutines wait by registering a Wakeup's
 * waker as one.
 */
#include "engine/runtime/once_flag.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/runtime/runtime.h"

namespace quorrin::runtime {

struct OnceFlag::State {
  std::atomic<bool> raised{false};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
};

OnceFlag::OnceFlag() : s_(std::make_shared<State>()) {}

bool OnceFlag::raise() const {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(s_->mu);
    if (s_->raised.exchange(true, std::memory_order_acq_rel)) return false;
    // Moved out to run after the unlock, since a callback that calls watch() or unwatch() would
    // otherwise deadlock on mu.
    for (auto& [id, w] : s_->watchers) wakes.push_back(std::move(w));
    s_->watchers.clear();
  }
  s_->cv.notify_all();
  for (auto& w : wakes) w();
  return true;
}

bool OnceFlag::raised() const { return s_->raised.load(std::memory_order_acquire); }

uint64_t OnceFlag::watch(std::function<void()> wake) const {
  uint64_t id;
  {
    std::lock_guard lk(s_->mu);
    id = s_->next++;
    if (!s_->raised.load(std::memory_order_acquire)) {
      s_->watchers.emplace_back(id, std::move(wake));
      return id;
    }
  }
  // Runs on the caller's thread, before it has the id; nothing was stored, so unwatch(id) finds
  // nothing.
  wake();
  return id;
}

// A callback raise() has already taken may still run after this returns.
void OnceFlag::unwatch(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  std::erase_if(s_->watchers, [&](const auto& w) { return w.first == id; });
}

asio::awaitable<bool> OnceFlag::wait_until(Clock::time_point deadline) const {
  if (raised()) co_return true;
  auto wake = Wakeup::make(co_await asio::this_coro::executor);
  // Registered before the loop checks the flag, so a raise in between leaves a poke for the wait.
  FlagWatch watch(*this, wake->waker());
  while (!raised()) {
    // A raise that coincides with the deadline still counts.
    if (!co_await wake->wait_until(deadline) && !raised()) co_return false;
  }
  co_return true;
}

asio::awaitable<void> OnceFlag::wait() const {
  // (g++ 12 miscompiles a co_await inside a loop condition.)
  while (true) {
    bool up = co_await wait_until(Clock::time_point::max());
    if (up) co_return;
  }
}

bool OnceFlag::wait_blocking(std::chrono::nanoseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, limit, [&] { return s_->raised.load(); });
}

}  // namespace quorrin::runtime
