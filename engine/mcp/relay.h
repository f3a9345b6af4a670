// The engine's browser relay state, one per serve process and shared by
// every connection: the MCP request permits, the agents' relay tokens, the
// pending calls and the recent time-outs, the per-agent call locks, the
// driver notes, and where children reach the MCP endpoint. Every table has
// its own lock, held for one lookup or update and never across a wait; no
// two of them are ever held together except pending → time-outs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/runtime/once_flag.h"

namespace quorrin::mcp {

namespace stdfs = std::filesystem;

inline constexpr size_t kMcpPermits = 32;
inline constexpr size_t kTimedOutKept = 64;

struct RelayTokenEntry {
  std::string token;
  std::optional<stdfs::path> config_path;
  std::optional<uint32_t> child_pid;
};

// The answer slot of one relayed call: filled once by the driver's
// browserResult, or closed without a value; `done` wakes the waiter.
struct CallReply {
  runtime::OnceFlag done;
  // True when this call stored the value (the slot was still open).
  bool deliver(boost::json::value v);
  void close();
  std::optional<boost::json::value> take();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::optional<boost::json::value> value_;
};

struct PendingCall {
  std::string agent_id;
  std::string tool;
  uint64_t driver = 0;
  std::shared_ptr<CallReply> reply;
};

struct TimedOutCall {
  std::string call_id;
  std::string agent_id;
  std::string tool;
};

struct DriverNote {
  bool turn_active = false;
  uint64_t turn_start = 0;
  uint64_t driver = 0;
  bool operator==(const DriverNote&) const = default;
};

struct BrowserConnRecord {
  std::string label;
  std::optional<std::string> name;
  uint64_t conn_id = 0;
  bool can_browse = false;
};

// A FIFO lock with one permit for coroutines: calls of one agent are relayed
// one at a time, in arrival order.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncLock> l) : l_(std::move(l)) {}
    Guard(Guard&& o) noexcept : l_(std::move(o.l_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        reset();
        l_ = std::move(o.l_);
      }
      return *this;
    }
    ~Guard() { reset(); }
    void reset() {
      if (l_) l_->release();
      l_.reset();
    }

   private:
    std::shared_ptr<AsyncLock> l_;
  };
  static boost::asio::awaitable<Guard> acquire(std::shared_ptr<AsyncLock> lock);
  void release();

 private:
  struct Waiter {
    runtime::OnceFlag handed;
    bool abandoned = false;
  };
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// How a child reaches the MCP endpoint.
struct ListenerNone {};
struct ListenerPort {
  uint16_t port = 0;
};
struct ListenerSocket {
  stdfs::path path;
};
using McpListener = std::variant<ListenerNone, ListenerPort, ListenerSocket>;

class BrowserRelay {
 public:
  BrowserRelay();

  // MCP request permits: taken without waiting, or not at all.
  bool permit_try_take();
  void permit_release();
  // The refusals so far, after counting this one.
  uint64_t refusal_count_next() { return refused_.fetch_add(1) + 1; }

  // Relay tokens.
  // Stores the entry; the replaced entry's configuration file (if any) is returned for deletion.
  std::optional<stdfs::path> token_register(const std::string& agent_id, RelayTokenEntry e);
  // Removes the entry when it is this child's; its file comes back. Also
  // drops the agent's driver note. False when nothing was removed.
  bool token_revoke(const std::string& agent_id, uint32_t child_pid, std::optional<stdfs::path>& file);
  // The token for a request to this agent: only while the entry's child is
  // the agent's live child (`child_pid`, none when no child is alive).
  std::optional<std::string> token_for_agent(const std::string& agent_id, std::optional<uint32_t> child_pid) const;

  // Calls.
  std::shared_ptr<AsyncLock> call_lock(const std::string& agent_id);
  struct Registered {
    std::string call_id;
    std::shared_ptr<CallReply> reply;
  };
  Registered register_call(const std::string& agent_id, const std::string& tool, uint64_t driver);
  void call_finish(const std::string& call_id, bool timed_out);
  struct Delivered {};
  struct NotDriver {
    std::string agent_id, tool;
  };
  struct Late {
    std::optional<std::string> agent_id, tool;
  };
  using DeliverResult = std::variant<Delivered, NotDriver, Late>;
  DeliverResult deliver(uint64_t conn_id, const std::string& call_id, boost::json::value response);
  bool timed_out_contains(const std::string& call_id) const;
  size_t pending_count() const;

  // True when the note differs from the one recorded (which it replaces).
  bool driver_note(const std::string& agent_id, DriverNote note);

  std::chrono::milliseconds call_timeout() const;
  void set_call_timeout(std::chrono::milliseconds t);  // tests only
  // Bounds the head and body of one request, and again the answer's write.
  std::chrono::milliseconds request_deadline() const;
  void set_request_deadline(std::chrono::milliseconds t);  // tests only

  // Where children reach the endpoint, and where their files go.
  void set_listener(McpListener l);
  McpListener listener() const;
  std::optional<stdfs::path> config_dir() const;
  void set_config_dir(stdfs::path p);
  std::optional<stdfs::path> exe_path() const;
  void set_exe_path(stdfs::path p);

 private:
  std::atomic<size_t> permits_{kMcpPermits};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> counter_{1};
  mutable std::mutex tokens_mu_;
  std::unordered_map<std::string, RelayTokenEntry> tokens_;
  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, PendingCall> pending_;
  mutable std::mutex timeouts_mu_;
  std::deque<TimedOutCall> timeouts_;
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<AsyncLock>> locks_;
  std::mutex drivers_mu_;
  std::unordered_map<std::string, DriverNote> drivers_;
  mutable std::mutex settings_mu_;
  std::chrono::milliseconds call_timeout_{120'000};
  std::chrono::milliseconds request_deadline_{15'000};
  McpListener listener_;
  std::optional<stdfs::path> config_dir_;
  std::optional<stdfs::path> exe_path_;
};

// The driver among the connections with the wanted label: the browser
// capable one with the greatest id; else one of the three error texts.
std::variant<uint64_t, std::string> browser_relay_pick_driver(const std::optional<std::string>& preferred,
                                                              const std::optional<std::string>& fallback,
                                                              const std::vector<BrowserConnRecord>& snapshot);

}  // namespace quorrin::mcp
