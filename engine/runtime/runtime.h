// The engine's small pieces of the asynchronous runtime, below the child,
// fleet, registry and server modules, for the few files that include Asio:
// the completion token that answers with a tuple, the wake-up a task waits
// on while other threads poke it, the deadline that cancels an operation,
// and blocking work handed to the blocking pool. (The one-shot flag is in once_flag.h, the Asio build in this
// folder's CMakeLists.txt.)
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>


namespace quorrin::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The few signals a signal channel holds, kept in place.
template <class T, size_t N>
class InlineRing {
 public:
  InlineRing() = default;
  InlineRing(InlineRing&& o) noexcept { take(o); }
  InlineRing& operator=(InlineRing&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The channel pushes only while it holds fewer than its capacity, which
  // SignalChannel keeps at most N.
  void push_back(T v) {
    slots_[(head_ + size_) % N].emplace(std::move(v));
    ++size_;
  }
  T& front() { return *slots_[head_]; }
  T& back() { return *slots_[(head_ + size_ - 1) % N]; }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % N;
    --size_;
  }
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

 private:
  void take(InlineRing& o) {
    while (o.size_ > 0) {
      push_back(std::move(o.front()));
      o.pop_front();
    }
  }
  std::array<std::optional<T>, N> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Channel traits for signals (void(error_code)) held in place: Asio's
// default keeps them in a std::deque, whose first block (512 bytes) every
// waiting task would hold for as long as it lives.
template <size_t N>
struct InlineSignalTraits {
  template <typename...>
  struct rebind {
    using other = InlineSignalTraits;
  };
  template <typename Element>
  struct container {
    using type = InlineRing<Element, N>;
  };
  using receive_cancelled_signature = void(error_code);
  template <typename F>
  static void invoke_receive_cancelled(F f) {
    const error_code e = asio::experimental::error::channel_cancelled;
    std::move(f)(e);
  }
  using receive_closed_signature = void(error_code);
  template <typename F>
  static void invoke_receive_closed(F f) {
    const error_code e = asio::experimental::error::channel_closed;
    std::move(f)(e);
  }
};

// A channel of at most two signals, for a task that waits while others poke it.
class SignalChannel
    : public asio::experimental::basic_concurrent_channel<asio::any_io_executor, InlineSignalTraits<2>,
                                                          void(error_code)> {
 public:
  static constexpr size_t kMaxHeld = 2;
  SignalChannel(asio::any_io_executor ex, size_t held)
      : basic_concurrent_channel(std::move(ex), std::min(held, kMaxHeld)) {}
};

// One task's wake-up: the task waits on its own executor (a strand);
// anyone may poke it from any thread. A poke that comes while the task is
// busy is kept, so the next wait returns at once: the task re-checks its
// conditions after every wake and no wake-up is lost.
//
// A poke hands the waiting task's resumption straight to its executor: from
// the task's own strand that is a continuation on the same thread, from
// elsewhere one hand-off (a timer cancelled from the strand cost a second
// one, and another thread woken, per poke).
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor ex) : signal_(std::move(ex), SignalChannel::kMaxHeld) {}
  static std::shared_ptr<Wakeup> make(asio::any_io_executor ex) { return std::make_shared<Wakeup>(std::move(ex)); }

  // From any thread.
  void poke() { (void)signal_.try_send(error_code{}); }
  // On the task's own executor (the same as poke, kept for the callers that say where they are).
  void poke_here() { poke(); }
  std::function<void()> waker() {
    return [w = weak_from_this()] {
      if (auto s = w.lock()) s->poke();
    };
  }

  asio::awaitable<void> wait() { (void)co_await wait_until(Clock::time_point::max()); }
  // True when poked, false when the deadline came first.
  asio::awaitable<bool> wait_until(Clock::time_point deadline);

 private:
  SignalChannel signal_;
};

// Cancels an operation bound to slot() when the deadline passes. Lives on
// the awaiting coroutine's strand; the timer's handler holds only the
// shared part, so it may run after the coroutine went on. The signal may
// be shared with its owner, who can then also end the wait early by
// emitting it on the same strand.
class DeadlineCancel {
 public:
  DeadlineCancel(asio::any_io_executor ex, Clock::duration limit,
                 std::shared_ptr<asio::cancellation_signal> sig = std::make_shared<asio::cancellation_signal>())
      : st_(std::make_shared<St>(std::move(sig))), timer_(ex) {
    timer_.expires_after(limit);
    timer_.async_wait([st = st_](error_code ec) {
      if (ec) return;
      st->fired = true;
      st->sig->emit(asio::cancellation_type::terminal);
    });
  }
  ~DeadlineCancel() { timer_.cancel(); }
  asio::cancellation_slot slot() { return st_->sig->slot(); }
  bool expired() const { return st_->fired; }
 private:
  struct St {
    explicit St(std::shared_ptr<asio::cancellation_signal> s) : sig(std::move(s)) {}
    std::shared_ptr<asio::cancellation_signal> sig;
    bool fired = false;
  };
  std::shared_ptr<St> st_;
  asio::steady_timer timer_;
};

// A deadline is a timer that sends "timed out" into the same channel (an
// Asio channel whose waiting receive is cancelled stops taking signals
// while nobody waits, which would lose the next poke). A time-out that
// comes after its wait ended is stale, and the next wait skips it; the
// channel holds two signals, so a stale one never keeps a poke out.
inline asio::awaitable<bool> Wakeup::wait_until(Clock::time_point deadline) {
  for (;;) {
    error_code got;
    if (!signal_.try_receive([&](error_code e) { got = e; })) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return false;
      std::optional<asio::steady_timer> timer;
      if (deadline != Clock::time_point::max()) {
        timer.emplace(co_await asio::this_coro::executor, deadline);
        timer->async_wait([w = weak_from_this()](error_code ec) {
          if (ec) return;
          if (auto self = w.lock()) (void)self->signal_.try_send(asio::error::timed_out);
        });
      }
      std::tie(got) = co_await signal_.async_receive(use_tuple);
    }
    if (!got) co_return true;
    if (got != asio::error::timed_out) co_return false;  // the channel went
    if (Clock::now() >= deadline) co_return false;
  }
}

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

}  // namespace quorrin::runtime
