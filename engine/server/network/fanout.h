// A connection's subscriptions to agents and the fan-out task that carries
// one agent's events to one connection.
//
// The fan-out never waits for an ordinary event: when the connection's
// out-queue is full the event is dropped for this connection only, and the
// client is told once per run of drops ("lagged") and sent the agent's
// current state again. Requests that wait for the user's answer, the lag
// notices and the state resends do wait, up to the stall limit, after which
// the connection is torn down. A slow connection therefore never slows the
// hub, the child or the other subscribers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/registry/registry.h"
#include "engine/server/network/connection.h"

namespace quorrin::server {

struct FanoutTask;  // the running task's control block

// Owns a running fan-out task; ending the handle aborts the task.
class FanoutHandle {
 public:
  FanoutHandle() = default;
  explicit FanoutHandle(std::shared_ptr<FanoutTask> t) : t_(std::move(t)) {}
  FanoutHandle(FanoutHandle&& o) noexcept = default;
  FanoutHandle& operator=(FanoutHandle&& o) noexcept;
  ~FanoutHandle();
  bool running() const;

 private:
  std::shared_ptr<FanoutTask> t_;
};

struct SubscriptionEntry {
  bool attached = false;  // false: wanted, waiting for a child
  uint32_t child_pid = 0;
  FanoutHandle task;
};

// Touched only by the connection's own task; removing an entry aborts its task.
using SubscriptionTable = std::unordered_map<std::string, SubscriptionEntry>;

// A fan-out subscribed to a hub before the hub's child starts, so that a
// connection that follows the agent sees the child's very first output.
// The task runs on the connection's strand, beside the socket writer: what
// it queues reaches the writer without waking another thread.
struct FanoutStart {
  std::shared_ptr<FanoutTask> ctl;
  std::unique_ptr<registry::HubReceiver> receiver;
};
FanoutStart fanout_prepare(const Connection& conn, registry::AgentHub& hub);

// The connections that follow each agent (an entry in their subscription
// table, whatever its state). A spawn subscribes every one of them to the
// new child's hub before the child starts; each connection takes its
// prepared fan-out when it hears of the spawn.
class Followers {
 public:
  void add(const std::string& agent_id, const ConnHandle& conn);
  void remove(const std::string& agent_id, uint64_t conn_id);
  // Every follower but `except`.
  void prepare(const std::string& agent_id, registry::AgentHub& hub, uint64_t except);
  std::optional<FanoutStart> take(const std::string& agent_id, uint64_t conn_id);
  // A spawn that failed: what it prepared goes.
  void unprepare(const std::string& agent_id, const registry::AgentHub& hub);

 private:
  struct Entry {
    std::weak_ptr<Connection> conn;
    std::optional<FanoutStart> prepared;
  };
  std::mutex mu_;
  std::map<std::string, std::map<uint64_t, Entry>, std::less<>> by_agent_;
};

// Attaches a wanted or stale subscription to the agent's current hub: a
// new fan-out task unless the entry already follows this child with a
// running task. Does nothing when the connection does not follow the agent.
// `prepared`, when given, was subscribed to the agent's hub earlier.
void subscription_attach(const ConnHandle& conn, SubscriptionTable& subscriptions, const std::string& agent_id,
                         const registry::AgentRef& agent, std::optional<FanoutStart> prepared = std::nullopt);


}  // namespace quorrin::server
