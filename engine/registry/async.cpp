/*
 * Suspends a coroutine until a flag is raised or a deadline passes, woken through a watch on the
 * flag.
 */
#include "engine/registry/async.h"

namespace quorrin::registry {

asio::awaitable<bool> flag_wait_until(Flag& flag, Clock::time_point deadline) {
  auto wake = Wakeup::make(co_await asio::this_coro::executor);
  FlagWatch watch(flag, wake->waker());
  while (!flag.is_set()) {
    // A raise that lands together with the deadline still counts, hence the second look.
    if (!co_await wake->wait_until(deadline) && !flag.is_set()) co_return false;
  }
  co_return true;
}

}  // namespace quorrin::registry
