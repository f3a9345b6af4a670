// The engine's one shared state per serve process (`ServerState`), held by
// reference count by every connection and task: the start-up inputs, the
// set-once slots filled during start-up (identity, store, listener facts,
// keeper), the retirement flags, the exit reason and the shutdown
// notification, the connection count and the registry of live connections.
//
// Set-once slots are filled at most once and read without waiting: an empty
// slot means "absent". Locks here are held for one map or field access only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.h"
#include "base/sync/mutex.h"
#include "engine/child/options.h"
#include "engine/fleet/ledger.h"
#include "engine/fleet/owner_claims.h"
#include "engine/fleet/probe.h"
#include "engine/mcp/relay.h"
#include "engine/protocol/handshake.h"
#include "engine/runtime/once_flag.h"
#include "engine/registry/registry.h"
#include "engine/server/daemon/identity.h"
#include "engine/server/daemon/keeper.h"
#include "engine/server/daemon/limits.h"
#include "engine/store/store.h"
#include "engine/harness/provider.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quorrin::server {

namespace stdfs = std::filesystem;

template <class T>
class SetOnce {
 public:
  // False (and the value dropped) when the slot was filled already.
  bool set(T v) {
    std::lock_guard lk(mu_);
    if (ready_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool has() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

using runtime::OnceFlag;

// Timings that are long in production; tests make them short.
struct ServeTimings {
  std::chrono::milliseconds head_deadline{10'000};  // whole request head
  std::chrono::milliseconds head_repeek{5};         // between peeks of a partial head
  std::chrono::milliseconds out_queue_stall{30'000};
  std::chrono::milliseconds store_tick{500};
  std::chrono::milliseconds accept_error_pause{50};
  // Bounds the closing handshake and the writer's last drain of a closed
  // connection, so a peer that stops reading cannot hold it open.
  std::chrono::milliseconds close_drain{30'000};
  std::chrono::milliseconds probe_interval{10'000};
  // Retirement: the grace before unconfirmed children are retried, the
  // pause between passes, the rounds of a retire-now and how long it gives
  // running turns.
  std::chrono::milliseconds retire_grace{5'000};
  std::chrono::milliseconds retire_pass{250};
  int retire_now_rounds = 80;
  std::chrono::milliseconds retire_turn_wait{5'000};
  // The reaper: its pass interval, and how long a reap waits for the child
  // after SIGTERM and after SIGKILL.
  std::chrono::milliseconds reaper_tick{60'000};
  std::chrono::milliseconds reap_term_wait{10'000};
  std::chrono::milliseconds reap_kill_wait{2'000};

  // Production values; QUORRIN_TEST_OUT_QUEUE_STALL_MS (read here only)
  // shortens the out-queue stall for end-to-end tests of a slow reader;
  // QUORRIN_TEST_REAPER_TICK_MS the reaper's pass interval.
  static ServeTimings from_env();
};

// The store subscribers: connection ids and their count, published to
// watchers on every change (the store watch ticker runs while it is above 0).
class StoreSubscribers {
 public:
  // True when the id was not in the set yet. Publishes the size either way.
  bool add(uint64_t conn);
  void remove(uint64_t conn);
  uint64_t count() const;
  // Advances on every publication.
  uint64_t version() const;
  // The version at which the count last became zero.
  uint64_t zero_version() const;
  uint64_t watch(std::function<void()> wake);
  void unwatch(uint64_t id);

 private:
  void publish_locked(std::vector<std::function<void()>>& wakes);
  mutable std::mutex mu_;
  std::set<uint64_t> ids_;
  uint64_t version_ = 0;
  uint64_t zero_version_ = 0;
  uint64_t next_watch_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers_;
};

// The engine's store and what the serving side keeps beside it.
struct EngineStore {
  EngineStore(stdfs::path engine_dir, std::string engine_id) : handle(std::move(engine_dir), std::move(engine_id)) {}
  store::StoreHandle handle;
  StoreSubscribers subscribers;
  std::atomic<bool> ticker_started{false};
};

struct Connection;
using ConnHandle = std::shared_ptr<Connection>;
class Followers;

struct ConnEntry {
  std::vector<std::string> capabilities;
  std::optional<std::string> label;
  ConnHandle handle;
  uint64_t connected_at = 0;  // ms since 1970
};

struct ConnSummary {
  std::string id;  // the client run id, else "conn:" + connection id
  std::optional<std::string> label;
  uint64_t connection_id = 0;
  bool browser_relay = false;
};

// The connections still waiting for their request head, oldest first. Past
// the bound, a new one lets the oldest go, so silent connections cannot take
// every descriptor and keep the app and /health out.
class HeadWaiters {
 public:
  explicit HeadWaiters(size_t bound) : bound_(bound < 1 ? 1 : bound) {}
  // Enters a waiter; `evict` ends its wait (called at most once, from any
  // thread). Returns the entry's number for remove().
  uint64_t add(std::function<void()> evict);
  void remove(uint64_t id);
  size_t count() const;
  size_t bound() const { return bound_; }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> evict;
  };
  const size_t bound_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::deque<Entry> waiting_;
};

inline constexpr size_t kDefaultHeadWaiters = 256;

struct ServerInputs {
  boost::asio::io_context* io = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  std::string token;
  std::optional<std::string> launcher;
  std::optional<std::string> role;
  SpawnLimits limits;
  ServeTimings timings;
  size_t head_waiters = kDefaultHeadWaiters;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  explicit ServerState(ServerInputs in);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  boost::asio::io_context& io;
  boost::asio::thread_pool& pool;
  const std::chrono::steady_clock::time_point start;
  const std::string token;
  const std::optional<std::string> launcher;
  const std::optional<std::string> role;
  const ServeTimings timings;

  SpawnLimits limits() const;

  // Listener facts.
  SetOnce<std::string> transport;  // "unix" or "loopback"
  SetOnce<uint16_t> bound_port;
  SetOnce<stdfs::path> socket_path;  // absolute

  SetOnce<EngineIdentity> identity;
  SetOnce<std::shared_ptr<EngineStore>> store;
  SetOnce<stdfs::path> owners_dir;
  // With --owner-claims and an owners folder: the claims this engine holds.
  SetOnce<std::shared_ptr<fleet::OwnerClaims>> owner_claims;
  // With --owner-claims and an engine folder: the children ledger.
  SetOnce<std::shared_ptr<fleet::ChildLedger>> ledger;
  SetOnce<KeeperEntry> keeper;
  // The history index, when the cache folder is usable.
  SetOnce<std::shared_ptr<harness::SessionIndex>> history;

  // The browser relay: MCP permits, relay tokens, pending calls, drivers.
  const std::shared_ptr<mcp::BrowserRelay> browser_relay = std::make_shared<mcp::BrowserRelay>();
  std::optional<stdfs::path> browser_mcp_dir() const { return browser_relay->config_dir(); }
  void set_browser_mcp_dir(stdfs::path dir) { browser_relay->set_config_dir(std::move(dir)); }

  // The agents and their children, and the connections that follow them.
  const std::shared_ptr<registry::Registry> registry;
  const std::shared_ptr<Followers> followers;
  // The settings of every new child (production values by default).
  child::ChildOptions child_options;
  // A fixed free-memory reading in place of /proc/meminfo, when set.
  std::optional<uint32_t> fixed_mem_free_pct;
  // Awaited by a spawn at its points 0 (before the machine limits) and 1
  // (before the child starts), and by a reap at 2 (before SIGTERM) and 3
  // (after a child survived SIGKILL), when set; empty in production.
  std::function<boost::asio::awaitable<void>(uint8_t point, std::string agent_id)> spawn_hook;

  // Ending.
  std::optional<ExitReason> exit_reason() const;
  // Records the reason unless one is recorded; true when this call did.
  bool record_exit_reason(ExitReason r);
  std::atomic<bool> signal_seen{false};
  std::atomic<bool>& retiring;              // the registry's: spawns look at it
  std::atomic<bool>& retire_now_requested;  // likewise
  runtime::OnceFlag shutdown;

  // Connections.
  HeadWaiters head_waiters;
  std::atomic<uint64_t> connections{0};
  void note_conn_opened();
  void note_conn_closed(uint64_t remaining);
  std::optional<std::chrono::steady_clock::time_point> last_disconnect_at() const;

  mutable sync::Mutex conns_mu;
  std::map<uint64_t, ConnEntry> conns QUORRIN_GUARDED_BY(conns_mu);

  // The latest process probe for /ready.
  fleet::UsageSampleState usage;
  fleet::FleetOverrides fleet_overrides;

 private:
  mutable sync::Mutex limits_mu_;
  SpawnLimits limits_ QUORRIN_GUARDED_BY(limits_mu_);
  mutable sync::Mutex exit_mu_;
  std::optional<ExitReason> exit_reason_ QUORRIN_GUARDED_BY(exit_mu_);
  mutable sync::Mutex disconnect_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_disconnect_at_ QUORRIN_GUARDED_BY(disconnect_mu_);
};

using ServerHandle = std::shared_ptr<ServerState>;

ServerHandle engine_state_new(ServerInputs in);

// ---- The connections registry

struct ConnRegistration {
  std::weak_ptr<ServerState> state;
  uint64_t connection_id = 0;
};

ConnRegistration conn_register(const ServerHandle& state, const ConnHandle& conn);
void conn_unregister(const ConnRegistration& reg);
void conn_set_run_id(Connection& conn, const std::optional<std::string>& run_id);
// Logs INFO tillerd.client_hello, sets the browser-relay flag and fills the
// entry's label and capabilities, as `protocol::record_client` cut them.
void conn_record_hello(ServerState& state, Connection& conn, protocol::ClientRecord rec);
struct ConnLookup {
  ConnHandle handle;
  std::optional<std::string> label;
};
std::optional<ConnLookup> conn_lookup(ServerState& state, uint64_t connection_id);
std::vector<ConnSummary> conn_snapshot(ServerState& state);

// The capabilities list written in the client_hello line: escaped like a
// quoted label, without the quotes, with single quotes escaped as well.
std::string capability_log_text(std::string_view cap);

// ---- The registry's counts as the serving side asks for them.

uint64_t registry_live_count(ServerState& state);
uint64_t registry_busy_count(ServerState& state);
bool agents_busy(ServerState& state);
// The working folder of a registered agent.
std::optional<stdfs::path> registry_agent_cwd(ServerState& state, std::string_view agent_id);

using time::unix_ms_now;

}  // namespace quorrin::server
