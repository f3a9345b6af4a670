// The MCP lease: a first-come, first-served ticket lock that lets one agent's
// browser tool call act at a time, in the order the calls asked. The holder
// is the agent whose call runs. The browser's own (`BrowserHolds::lease`)
// serves the app; a tool host that is not the app's keeps one of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::agents::browser {

// Waits have no limit: a lease never given back blocks every later call, so
// every take is paired with its release.
class McpLease {
 public:
  // Waits for this caller's turn; the milliseconds waited when it had to.
  std::optional<uint64_t> take(std::string_view agent);
  // Frees the lease and wakes the next ticket.
  void release();
  bool held_by(std::string_view agent) const;
  std::optional<std::string> holder() const;
  // Tickets drawn so far (the calls that asked for the lease).
  uint64_t drawn() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0, serving_ = 0;
  std::optional<std::string> holder_;
};

}  // namespace quorrin::agents::browser
