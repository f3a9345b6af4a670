#include "engine/child/watch_flag.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorrin::child {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct WatchFlag::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  // One single-slot channel per waiting coroutine: a raise from any thread
  // is a non-blocking try_send into it.
  std::vector<std::shared_ptr<Channel>> waiters;
};

WatchFlag::WatchFlag() : s_(std::make_shared<State>()) {}

void WatchFlag::raise() const {
  std::vector<std::shared_ptr<Channel>> wake;
  {
    std::lock_guard lk(s_->mu);
    if (s_->raised) return;
    s_->raised = true;
    wake.swap(s_->waiters);
  }
  s_->cv.notify_all();
  for (auto& ch : wake) ch->try_send(boost::system::error_code());
}

bool WatchFlag::raised() const {
  std::lock_guard lk(s_->mu);
  return s_->raised;
}

asio::awaitable<bool> WatchFlag::wait_until(std::chrono::steady_clock::time_point deadline) const {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 1);
  {
    std::lock_guard lk(s_->mu);
    if (s_->raised) co_return true;
    if (deadline <= std::chrono::steady_clock::now()) co_return false;
    s_->waiters.push_back(ch);
  }
  asio::steady_timer timer(ex, deadline);
  auto tok = asio::as_tuple(asio::use_awaitable);
  co_await (ch->async_receive(tok) || timer.async_wait(tok));
  std::lock_guard lk(s_->mu);
  std::erase(s_->waiters, ch);
  co_return s_->raised;
}

asio::awaitable<void> WatchFlag::wait() const {
  // (g++ 12 miscompiles a co_await inside a loop condition.)
  while (true) {
    bool up = co_await wait_until(std::chrono::steady_clock::time_point::max());
    if (up) co_return;
  }
}

bool WatchFlag::wait_blocking(std::chrono::nanoseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, limit, [&] { return s_->raised; });
}

}  // namespace quorrin::child
