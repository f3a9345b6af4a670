// The agents' own state, shared by every room that works on an agent: the
// per-agent locks, port slots, owner leases, sends in flight, the spawn
// timelines and the seed batches' memory. Removal clears an agent's entries
// here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// This instance's lease on an agent: the lease file, held locked, or no
// file when the lock is left to this instance's engine ("delegated").
// Dropping it unlocks and closes a held file and logs the release.
class OwnerLease {
 public:
  OwnerLease(std::string agent_id, int fd) : agent_id_(std::move(agent_id)), fd_(fd) {}
  OwnerLease(OwnerLease&& o) noexcept
      : undriven_polls(o.undriven_polls), holds(o.holds), agent_id_(std::move(o.agent_id_)),
        fd_(std::exchange(o.fd_, -1)), moved_(std::exchange(o.moved_, true)) {}
  OwnerLease& operator=(OwnerLease&&) = delete;
  OwnerLease(const OwnerLease&) = delete;
  ~OwnerLease();
  const std::string& agent_id() const { return agent_id_; }
  bool holds_file() const { return fd_ >= 0; }
  // Puts `fd` (or none) in place of the file held now, which is unlocked
  // and closed.
  void replace_file(int fd);
  // Consecutive polls that found nothing driving the agent (saturating).
  uint32_t undriven_polls = 0;
  // Operations in progress that keep the lease.
  uint32_t holds = 0;

 private:
  std::string agent_id_;
  int fd_ = -1;
  bool moved_ = false;
};

// An agent's way from being added to its first terminal output.
struct SpawnTimeline {
  std::optional<Clock::time_point> created_at, attach_begin_at, prepared_at, session_up_at;
  std::optional<std::string> transport, via, plan;
  std::optional<uint64_t> plan_ms, remote_io_ms;
  bool remote = false;
  bool first_launch = false;
};

struct PortSlotReservation {
  std::string project_id;
  uint32_t slot = 0;
};

struct PlaceState {
  KeyedMutexes session_locks;
  KeyedRwLocks lifecycle_locks;
  // Chat agents: one GUI operation at a time per agent.
  KeyedMutexes chat_op_locks;
  // This instance's port-slot reservations, by agent id: the project and
  // the slot handed out before a launch stores it.
  Poisonable<std::unordered_map<std::string, PortSlotReservation>> port_slots;
  Poisonable<std::map<std::string, OwnerLease>> owner_leases;
  // The text this instance's engine writes into the lease files it holds
  // for the app; none until an engine of this app is known.
  Poisonable<std::optional<std::string>> engine_holder_label;
  // Chat messages handed to an engine and not yet answered, per agent.
  struct InFlightSends {
    std::vector<std::string> message_ids;
    std::optional<std::string> previous_word;  // the shown word before the batch's first send
    bool unbind_on_refusal = false;             // a send of the batch bound the run target
  };
  Poisonable<std::unordered_map<std::string, InFlightSends>> pending_sends;
  Poisonable<std::unordered_map<std::string, SpawnTimeline>> spawn_timelines;
  // Whether a chat preparation of the agent still runs in the background
  // (the chat road's settle); handed in by the composition root, none in a
  // state made by hand.
  std::function<bool(AppState&, std::string_view agent_id)> preparation_running;
};

// Spawn-timeline marks of an attach; each creates the agent's record when
// there is none and ignores a poisoned lock.
void spawn_mark_prepared(AppState& st, const std::string& agent_id, bool remote, bool not_first_launch);
void spawn_mark_wsl(AppState& st, const std::string& agent_id);
// `transport` "ssh" or "mosh"; `via` "wsl" when ssh runs inside the app's
// distribution.
void spawn_mark_remote(AppState& st, const std::string& agent_id, std::string_view transport,
                       std::optional<std::string_view> via);

}  // namespace quorrin::agents
