// The agent registry of one serve process: the map from agentId to the
// agent whose harness child the engine supervises, and the bookkeeping
// around it that spawns, releases and retirement need: spawns in flight,
// releases in flight with their outcomes, the unconfirmed list (children
// whose exit a release could not confirm), and a small memory of agents
// that left (harness kind and last session id).
//
// Locks are plain mutexes held for a few map or list operations, never
// across a wait. When several are held together the order is: registry,
// spawns, releases, unconfirmed; the departed-memory locks are taken only
// after the registry lock is released.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/sync/mutex.h"
#include "engine/child/agent_child.h"
#include "engine/protocol/server_msg.h"
#include "engine/runtime/once_flag.h"
#include "engine/registry/hub.h"

namespace quorrin::registry {

// What the registry keeps per agent: the child record and the hub its
// events go through. Shared by reference count and compared by identity:
// a newer spawn of the same agent is a different entry.
struct AgentEntry {
  std::shared_ptr<child::AgentChild> child;
  std::shared_ptr<AgentHub> hub;

  const std::string& agent_id() const { return child->agent_id; }
  uint32_t pid() const { return child->pid; }
  bool alive() const { return child->alive->load(); }
  bool releasing() const { return child->releasing->load(); }
  bool exited() const { return child->exited->get(); }
};
using AgentRef = std::shared_ptr<const AgentEntry>;

// ---- Releases

enum class ReleaseOutcome : uint8_t { unset, confirmed, unconfirmed };

// The outcome channel of one release: set once, when the release ends;
// any number of waiters watch `done`.
struct ReleaseState {
  runtime::OnceFlag done;
  std::atomic<ReleaseOutcome> outcome{ReleaseOutcome::unset};
};
using ReleaseWatch = std::shared_ptr<ReleaseState>;

class Registry;

// Owned by a starting release and carried by its task to the end. Dropping
// it (finished or not) ends the release's bookkeeping: an unset outcome
// counts as unconfirmed and holds the child on the unconfirmed list, the
// entry leaves releases in flight, the outcome is published.
class ReleaseGuard {
 public:
  ReleaseGuard(std::shared_ptr<Registry> reg, AgentRef agent, ReleaseWatch watch);
  ReleaseGuard(ReleaseGuard&& o) noexcept;
  ReleaseGuard& operator=(ReleaseGuard&&) = delete;
  ~ReleaseGuard();

  const AgentRef& agent() const { return agent_; }
  const ReleaseWatch& watch() const { return watch_; }
  Registry& registry() const { return *reg_; }
  void set_outcome(bool confirmed) {
    outcome_ = confirmed ? ReleaseOutcome::confirmed : ReleaseOutcome::unconfirmed;
  }

 private:
  std::shared_ptr<Registry> reg_;
  AgentRef agent_;
  ReleaseWatch watch_;
  ReleaseOutcome outcome_ = ReleaseOutcome::unset;
};

namespace begin {
struct WaitForSpawn {
  std::shared_ptr<runtime::OnceFlag> changed;
};
struct Start {
  ReleaseGuard guard;
};
struct Join {
  ReleaseWatch watch;
  uint32_t pid = 0;
};
struct Busy {
  std::string reason;
};
struct NothingToRelease {};
}  // namespace begin
using BeginRelease = std::variant<begin::WaitForSpawn, begin::Start, begin::Join, begin::NothingToRelease>;
using BeginReleaseIfIdle = std::variant<begin::Busy, begin::Start, begin::Join, begin::NothingToRelease>;

// ---- Spawns

// Proof that the holder owns the agent's spawn in flight. Dropping it
// removes the entry, which wakes everyone waiting on its change signal.
class SpawnReservation {
 public:
  SpawnReservation(std::shared_ptr<Registry> reg, std::string agent_id, std::shared_ptr<runtime::OnceFlag> changed)
      : reg_(std::move(reg)), agent_id_(std::move(agent_id)), changed_(std::move(changed)) {}
  SpawnReservation(SpawnReservation&& o) noexcept = default;
  SpawnReservation& operator=(SpawnReservation&&) = delete;
  ~SpawnReservation();

  const std::string& agent_id() const { return agent_id_; }
  const std::shared_ptr<runtime::OnceFlag>& changed() const { return changed_; }

 private:
  std::shared_ptr<Registry> reg_;
  std::string agent_id_;
  std::shared_ptr<runtime::OnceFlag> changed_;
};

namespace gate {
struct Retiring {};
struct Reuse {
  AgentRef agent;
};
struct WaitForSpawn {
  std::shared_ptr<runtime::OnceFlag> changed;
};
struct WaitForRelease {
  ReleaseWatch watch;
};
struct Unconfirmed {};
struct Proceed {
  SpawnReservation reservation;
};
}  // namespace gate
using SpawnGate =
    std::variant<gate::Retiring, gate::Reuse, gate::WaitForSpawn, gate::WaitForRelease, gate::Unconfirmed, gate::Proceed>;

namespace capacity {
struct Retiring {};
struct Admitted {};
struct Refused {
  std::string reason;  // "capacity" or "pressure"
  bool machine_known = false;
  uint64_t measured = 0;  // what was compared with the maximum
  uint64_t live = 0;      // live agents plus counted spawns
};
}  // namespace capacity
using Capacity = std::variant<capacity::Retiring, capacity::Admitted, capacity::Refused>;

// ---- The registry

// What other parts of the engine do when an agent comes and goes (owner
// claims); empty functions do nothing.
struct RegistryHooks {
  std::function<void(const std::string& agent_id)> owner_release;    // the agent left the registry
  std::function<void(const std::string& agent_id)> owner_reconcile;  // a spawn attempt or a release ended
};

enum class RetryMode : uint8_t { every_listed, exited_only };

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  Registry(boost::asio::io_context& io, boost::asio::thread_pool& pool, RegistryHooks hooks = {});
  // Start-up only, before any agent comes: the hooks of the services that
  // are set up after the registry (owner claims).
  void set_hooks(RegistryHooks hooks) { hooks_ = std::move(hooks); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  boost::asio::io_context& io;
  boost::asio::thread_pool& pool;
  // Retirement: both set once, never cleared.
  std::atomic<bool> retiring{false};
  std::atomic<bool> retire_now{false};

  AgentRef get_agent(std::string_view id);
  // As get_agent; an entry whose child is no longer alive is removed and
  // counts as absent.
  AgentRef get_live_agent(std::string_view id);
  std::vector<AgentRef> list_agents();
  // True when this call removed the agent. A newer entry under the same id
  // stays (WARN tillerd.child_retire_skipped reason=replaced). With `hold`
  // the agent goes onto the unconfirmed list in every case.
  bool remove_agent(const AgentRef& a, bool hold);

  // Whether anything here still stands for the agent: registered, a spawn
  // in flight, a release in flight, held unconfirmed. The locks are taken
  // one after another in that order, never two at once.
  bool stands_for(std::string_view id);

  void hold_releasing(const AgentRef& a);
  void unconfirmed_remove(const AgentRef& a);
  std::vector<AgentRef> releasing_snapshot();
  AgentRef take_unconfirmed(std::string_view id);
  size_t unconfirmed_count();

  void departed_remember(const AgentRef& a);
  std::optional<std::string> departed_kind(std::string_view id);
  // The session to resume the agent with: the live entry's, else the last
  // one remembered.
  std::optional<std::string> session_id(std::string_view id);

  BeginRelease begin_release(std::string_view id);
  BeginReleaseIfIdle begin_release_if_idle(std::string_view id);
  // A retirement pass: takes every live agent that is not busy (or, for a
  // retire-now, every agent) out of the registry and starts its release
  // record. The releases are the caller's to start.
  std::vector<ReleaseGuard> take_for_retire(bool idle_only);
  // The start of a retried release of a listed agent: none when it left the
  // list or a release of it is already in flight.
  std::optional<ReleaseGuard> retry_begin(const AgentRef& a);
  uint64_t next_release_attempt() { return release_attempts_.fetch_add(1) + 1; }
  uint64_t release_tasks() const { return release_tasks_.load(); }

  SpawnGate spawn_gate(std::string_view id, std::optional<std::string> cwd);
  Capacity capacity_check(const SpawnReservation& r, std::optional<uint64_t> machine, std::optional<uint32_t> mem_pct,
                          uint64_t max, uint8_t floor);
  // True: registered. False: the engine began retiring; the child's release
  // has been started.
  bool commit(SpawnReservation r, const AgentRef& a);
  bool spawns_empty();

  uint64_t live_count();
  uint64_t busy_count();
  // Registered, then releases in flight, then unconfirmed; each once.
  std::vector<AgentRef> all_held_agents();
  std::vector<protocol::PathChild> children_by_path(std::string_view path);

  // The spawned-notice broadcast: the id of every agent whose new child was
  // committed. Listeners must not block.
  uint64_t spawn_listen(std::function<void(const std::string& agent_id)> fn);
  void spawn_unlisten(uint64_t id);
  void announce_spawn(const std::string& agent_id);

 private:
  friend class ReleaseGuard;
  friend class SpawnReservation;
  struct SpawnEntry {
    std::optional<std::string> cwd;
    std::shared_ptr<runtime::OnceFlag> changed;
    bool counted = false;
  };
  struct ReleaseEntry {
    AgentRef agent;
    ReleaseWatch watch;
  };
  using BeginAny =
      std::variant<begin::WaitForSpawn, begin::Busy, begin::Start, begin::Join, begin::NothingToRelease>;
  BeginAny begin_any(std::string_view id, bool if_idle);
  ReleaseGuard release_record_new(const AgentRef& a) QUORRIN_REQUIRES(releases_mu_);
  void release_end(const AgentRef& a, const ReleaseWatch& watch, ReleaseOutcome outcome);
  void spawn_drop(const std::string& id, const std::shared_ptr<runtime::OnceFlag>& changed);
  void owner_release(const std::string& id);
  void owner_reconcile(const std::string& id);

  RegistryHooks hooks_;
  // The lock order of the header comment, checked by the tsan preset.
  sync::Mutex reg_mu_;
  std::unordered_map<std::string, AgentRef> agents_ QUORRIN_GUARDED_BY(reg_mu_);
  sync::Mutex spawns_mu_ QUORRIN_ACQUIRED_AFTER(reg_mu_);
  std::map<std::string, SpawnEntry, std::less<>> spawns_ QUORRIN_GUARDED_BY(spawns_mu_);
  sync::Mutex releases_mu_ QUORRIN_ACQUIRED_AFTER(reg_mu_, spawns_mu_);
  std::vector<ReleaseEntry> releases_ QUORRIN_GUARDED_BY(releases_mu_);
  std::atomic<uint64_t> release_tasks_{0};
  sync::Mutex unconfirmed_mu_ QUORRIN_ACQUIRED_AFTER(reg_mu_, spawns_mu_, releases_mu_);
  std::vector<AgentRef> unconfirmed_ QUORRIN_GUARDED_BY(unconfirmed_mu_);
  sync::Mutex kinds_mu_;
  std::map<std::string, std::string, std::less<>> departed_kinds_ QUORRIN_GUARDED_BY(kinds_mu_);
  sync::Mutex sessions_mu_;
  std::map<std::string, std::string, std::less<>> last_sessions_ QUORRIN_GUARDED_BY(sessions_mu_);
  std::atomic<uint64_t> release_attempts_{0};
  sync::Mutex listeners_mu_;
  uint64_t next_listener_ QUORRIN_GUARDED_BY(listeners_mu_) = 1;
  std::vector<std::pair<uint64_t, std::function<void(const std::string&)>>> listeners_
      QUORRIN_GUARDED_BY(listeners_mu_);
};

}  // namespace quorrin::registry
