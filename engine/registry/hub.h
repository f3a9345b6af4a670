// The event hub of one agent's child (`AgentHub`): a bounded broadcast of
// server messages. Everything that produces events for the agent publishes
// into it (the child's output and exit, the adapter's translated records,
// the engine's own status events); every subscribed connection reads it
// through its own receiver, at its own pace.
//
// Publishing never waits: a message published while nobody listens is
// dropped at once, and a receiver that falls more than 2048 messages behind
// loses the oldest ones and is told how many. Each message is encoded once,
// as the envelope for the hub's agent, when it is published, so that a
// hundred subscribers cost one encoding, and every connection sends that
// one text.
//
// The ring is the room for the slowest receiver's backlog, not a fixed
// block: it is allocated at the first message somebody will read, doubles
// while receivers fall behind (up to the 2048 slots), and lets its messages
// go and shrinks back once every receiver has read them. An idle agent
// therefore holds no ring and no old messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/child/child_events.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::registry {

struct HubItem {
  protocol::ServerMsg msg;
  std::string frame;  // {"v":2,"agentId":<the hub's agent>,"msg":…}
};
using HubItemPtr = std::shared_ptr<const HubItem>;

class HubReceiver;

class AgentHub : public std::enable_shared_from_this<AgentHub> {
 public:
  static constexpr size_t kSlots = 2048;
  // Runs a job on another thread (the runtime); when given, the wake-ups of
  // several receivers go there as one job, so a publisher with many
  // subscribers does not pay for waking each of them.
  using Elsewhere = std::function<void(std::function<void()>)>;
  explicit AgentHub(std::string agent_id, size_t slots = kSlots, Elsewhere elsewhere = {});
  AgentHub(const AgentHub&) = delete;
  AgentHub& operator=(const AgentHub&) = delete;

  const std::string& agent_id() const { return agent_id_; }

  void publish(protocol::ServerMsg msg);
  // No message follows: receivers read what is held, then learn the hub is
  // closed. Publications after this are dropped.
  void close();
  bool closed() const;

  // A receiver that sees every message published from now on. `wake` is
  // called (from the publishing thread, without locks held) when a message
  // or the close arrives after a receive found nothing.
  std::unique_ptr<HubReceiver> subscribe(std::function<void()> wake);
  size_t receivers() const { return receiver_count_.load(std::memory_order_acquire); }
  // The slots allocated now (for tests of the ring's growth and release).
  size_t ring_capacity() const;

 private:
  friend class HubReceiver;
  const std::string agent_id_;
  const size_t slots_;
  const Elsewhere elsewhere_;
  // Holds the messages numbered [base_, next_seq_) at seq % capacity.
  void grow_locked();
  void release_read_locked();
  uint64_t min_pos_locked() const;

  mutable std::mutex mu_;
  std::vector<HubItemPtr> ring_;  // guarded by mu_; its size is 0 or a power of two
  uint64_t base_ = 0;             // guarded by mu_: the oldest message held
  uint64_t next_seq_ = 0;         // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::vector<HubReceiver*> receivers_;  // guarded by mu_
  std::atomic<size_t> receiver_count_{0};
};

struct HubRecv {
  enum class Kind : uint8_t { items, lagged, empty, closed };
  Kind kind = Kind::empty;
  uint64_t skipped = 0;  // lagged: how many messages were lost
};

class HubReceiver {
 public:
  ~HubReceiver();
  HubReceiver(const HubReceiver&) = delete;
  HubReceiver& operator=(const HubReceiver&) = delete;

  // Appends up to `max` messages to `out` (items). A lag is reported on its
  // own, before the oldest message still held. Empty arms the wake-up.
  HubRecv recv(std::vector<HubItemPtr>& out, size_t max);
  AgentHub& hub() const { return *hub_; }

 private:
  friend class AgentHub;
  HubReceiver(std::shared_ptr<AgentHub> hub, uint64_t pos, std::function<void()> wake)
      : hub_(std::move(hub)), pos_(pos), wake_(std::move(wake)) {}
  std::shared_ptr<AgentHub> hub_;
  uint64_t pos_;         // guarded by the hub's lock
  bool waiting_ = false;  // likewise
  std::function<void()> wake_;
};

// The child's events for the hub, as server messages: records as events,
// unparsed lines, stderr lines, child errors, and the exit, after which
// the hub closes.
child::EventSender hub_event_sender(std::shared_ptr<AgentHub> hub);
std::function<void(protocol::ServerMsg)> hub_publisher(std::shared_ptr<AgentHub> hub);

}  // namespace quorrin::registry
