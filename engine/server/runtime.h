// The serving side's small pieces of the asynchronous runtime, for the few
// files of engine/server that include Asio: the wake-up a task waits on
// while other threads poke it, blocking work handed to the blocking pool,
// and the concrete out-queue and flush waiter registry behind `Connection`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "engine/server/connection.h"

namespace quorrin::server {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One task's wake-up: the task waits on its own executor (a strand);
// anyone may poke it from any thread. A poke that comes while the task is
// busy is kept, so the next wait returns at once: the task re-checks its
// conditions after every wake and no wake-up is lost.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  static std::shared_ptr<Wakeup> make(asio::any_io_executor ex) { return std::make_shared<Wakeup>(std::move(ex)); }

  void poke() {
    asio::post(timer_.get_executor(), [w = weak_from_this()] {
      if (auto s = w.lock()) s->poke_here();
    });
  }
  // On the task's own executor.
  void poke_here() {
    pending_ = true;
    timer_.cancel();
  }
  std::function<void()> waker() {
    return [w = weak_from_this()] {
      if (auto s = w.lock()) s->poke();
    };
  }

  asio::awaitable<void> wait() { (void)co_await wait_until(Clock::time_point::max()); }
  // True when poked, false when the deadline came first.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    if (!pending_) {
      timer_.expires_at(deadline);
      auto [ec] = co_await timer_.async_wait(use_tuple);
      (void)ec;
    }
    bool poked = pending_;
    pending_ = false;
    co_return poked;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Runs `f` on the blocking pool and resumes on the caller's executor. A job
// that throws comes back as the exception.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::exception_ptr>> run_blocking(asio::thread_pool& pool,
                                                                                          F f) {
  using R = std::invoke_result_t<F&>;
  auto job = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
  try {
    R r = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    co_return r;
  } catch (...) {
    co_return std::unexpected(std::current_exception());
  }
}

// Cancels an operation bound to slot() when the deadline passes. Lives on
// the awaiting coroutine's strand; the timer's handler holds only the
// shared part, so it may run after the coroutine went on.
class DeadlineCancel {
 public:
  DeadlineCancel(asio::any_io_executor ex, Clock::duration limit) : st_(std::make_shared<St>()), timer_(ex) {
    timer_.expires_after(limit);
    timer_.async_wait([st = st_](error_code ec) {
      if (ec) return;
      st->fired = true;
      st->sig.emit(asio::cancellation_type::terminal);
    });
  }
  ~DeadlineCancel() { timer_.cancel(); }
  asio::cancellation_slot slot() { return st_->sig.slot(); }
  bool expired() const { return st_->fired; }
 private:
  struct St {
    asio::cancellation_signal sig;
    bool fired = false;
  };
  std::shared_ptr<St> st_;
  asio::steady_timer timer_;
};

using OutChannel = asio::experimental::concurrent_channel<void(error_code, OutItem)>;

class OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  // `ex` is the strand of the connection's writer.
  explicit OutQueue(asio::any_io_executor ex, size_t frames = kOutQueueFrames) : chan(std::move(ex), frames) {}
  OutChannel chan;
  // Every sender is gone. The writer is woken on its own strand, so it
  // either sees the flag before it waits again or is woken from the wait;
  // the channel is not touched here, which makes this safe also while the
  // runtime itself is being torn down.
  std::atomic<bool> senders_gone{false};
  void mark_senders_gone() {
    senders_gone.store(true);
    asio::post(chan.get_executor(), [self = shared_from_this()] { self->chan.cancel(); });
  }
};

using FlushChannel = asio::experimental::concurrent_channel<void(error_code)>;

class FlushRegistry {
 public:
  // A waiter completes without error when its marker was reached, with an
  // error when it was cancelled, replaced or the registry closed.
  std::pair<uint64_t, std::shared_ptr<FlushChannel>> register_waiter(asio::any_io_executor ex);
  void resolve(uint64_t seq);
  void cancel(uint64_t seq);
  void close();
  size_t pending() const;

 private:
  std::atomic<uint64_t> next_{0};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<uint64_t, std::shared_ptr<FlushChannel>> waiters_;
};

}  // namespace quorrin::server
