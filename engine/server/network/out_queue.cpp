#include "engine/server/network/out_queue.h"

namespace quorrin::server {

std::pair<uint64_t, std::shared_ptr<FlushChannel>> FlushRegistry::register_waiter(asio::any_io_executor ex) {
  uint64_t seq = next_.fetch_add(1);
  auto ch = std::make_shared<FlushChannel>(std::move(ex), 1);
  std::shared_ptr<FlushChannel> replaced;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      ch->close();  // abandoned at once
      return {seq, ch};
    }
    auto [it, fresh] = waiters_.try_emplace(seq, ch);
    if (!fresh) {
      replaced = std::exchange(it->second, ch);
    }
  }
  if (replaced) replaced->close();
  return {seq, ch};
}

namespace {

std::shared_ptr<FlushChannel> take_waiter(std::mutex& mu,
                                          std::unordered_map<uint64_t, std::shared_ptr<FlushChannel>>& waiters,
                                          uint64_t seq) {
  std::lock_guard lk(mu);
  auto it = waiters.find(seq);
  if (it == waiters.end()) return nullptr;
  auto ch = std::move(it->second);
  waiters.erase(it);
  return ch;
}

}  // namespace

void FlushRegistry::resolve(uint64_t seq) {
  if (auto ch = take_waiter(mu_, waiters_, seq)) ch->try_send(error_code{});  // flushed
}

void FlushRegistry::cancel(uint64_t seq) {
  if (auto ch = take_waiter(mu_, waiters_, seq)) ch->close();  // abandoned
}

void FlushRegistry::close() {
  std::unordered_map<uint64_t, std::shared_ptr<FlushChannel>> gone;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    gone.swap(waiters_);
  }
  for (auto& [seq, ch] : gone) ch->close();
}

size_t FlushRegistry::pending() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace quorrin::server
