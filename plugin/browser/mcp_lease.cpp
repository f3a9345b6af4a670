/*
 * A call draws a ticket under the mutex and sleeps until the serving number reaches it; a release
 * advances that number, so turns follow the order of the draws.
 */
#include "plugin/browser/mcp_lease.h"

#include <chrono>

namespace quorrin::agents::browser {

std::optional<uint64_t> McpLease::take(std::string_view agent) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_++;
  const bool at_once = serving_ == ticket;
  cv_.wait(lk, [&] { return serving_ == ticket; });
  holder_ = std::string(agent);
  if (at_once) return std::nullopt;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void McpLease::release() {
  {
    std::lock_guard lk(mu_);
    holder_.reset();
    ++serving_;
  }
  // Wakes every waiter because each waits for its own ticket: waking one could pick a caller whose
  // turn has not come, and the lease would stand idle.
  cv_.notify_all();
}

bool McpLease::held_by(std::string_view agent) const {
  std::lock_guard lk(mu_);
  return holder_ && *holder_ == agent;
}

std::optional<std::string> McpLease::holder() const {
  std::lock_guard lk(mu_);
  return holder_;
}

uint64_t McpLease::drawn() const {
  std::lock_guard lk(mu_);
  return next_;
}

}  // namespace quorrin::agents::browser
