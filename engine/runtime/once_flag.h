// A flag raised once and never lowered, shared by handle: copies are the
// same flag. Whoever waits for it is woken when it is raised: coroutines on
// any executor (with a deadline if they like), plain threads, and watchers
// (a watcher added after the raise is woken at once; watchers must not
// block, they only poke their own task). The engine's one-way signals are
// such flags: a child gone and reported, a task finished, a connection
// closing, a spawn settling, a release ending.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorrin::runtime {

class OnceFlag {
 public:
  OnceFlag();

  // Raises the flag and wakes every waiter; true when this call raised it.
  bool raise() const;
  bool raised() const;

  uint64_t watch(std::function<void()> wake) const;
  void unwatch(uint64_t id) const;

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

// Watches a flag for as long as it lives.
class FlagWatch {
 public:
  FlagWatch(const OnceFlag& f, std::function<void()> wake) : f_(f), id_(f.watch(std::move(wake))) {}
  ~FlagWatch() { f_.unwatch(id_); }
  FlagWatch(const FlagWatch&) = delete;
  FlagWatch& operator=(const FlagWatch&) = delete;

 private:
  OnceFlag f_;
  uint64_t id_;
};

}  // namespace quorrin::runtime
