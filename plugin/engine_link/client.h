// The app's live link to one engine: `EngineClient`, its endpoint, the
// routing of an agent id to the client that serves it, point-in-time
// snapshots, attaching a connection and shutting a client down.
//
// Every table of a client has its own lock, held for one table operation;
// the only nesting is the connection lock around the pending-barrier lock
// in engine_link_attach_connection. No client lock is held while another
// client is called, while a message is sent, or while logging.
//
// `plugin/engine_link` is the app's side of every engine connection, one file
// per concern: `client` (the `EngineClient`, routing by agent id, attach and
// shutdown), `connection` (TCP step, upgrade with the bearer token, the
// blocking variant), `port_owner` (whose socket holds this PC's engine port),
// `ws_frames` (the client role of base/net's frame codec, with the pump's
// automatic answers), `writer` (the outgoing queue and the pump), `send`
// (client messages, barriers, uploads), `io_loop` (the welcome's judgement
// and the per-tick supervision hook), `dispatch` (inbound messages and the
// answers to waiting requests), `requests` (the waiting side), `connector`
// (the cycle, back-off, kick, per-host clients), `probe` (HTTP probes, build
// id, port base, `/ready` readers), `token` (the token file), `activity` (the
// per-agent tables kept from engine events, the status words and the page
// events "gui:status", "gui:background", "gui:send-outcome"), `status` (the
// link status and the engine update status, this PC's value combined with
// every host's), `supervise` (the per-second duties: settling idle "busy"
// agents, retiring a stale engine, readiness polls, the other default port's
// idle engine), `peer` (children reconcile and the peer engine link; the
// other install's engine attached as a peer counts among the retiring
// clients, `engine_link_retiring_clients`, and
// `engine_link_find_retiring_owner` is the one reader of which of them holds
// an agent, for the spawn's held check, the owner hand-over, the workflow
// control and the take-over), `subscriptions`, `release` (release, settle,
// workflow cancel, path probe), `readiness` (the agent refresh, run before a
// chat spawn of an agent of this PC, a take-over and a thread's move: this
// PC's engine ports probed, an engine found there joining the peers, then
// every ready peer reconciled with its engine's `/ready` at its known port,
// the link's own engine left to its stream; and the health poll
// that waits for an engine to go or change), `upkeep` (the activity tally the
// notification thread keeps, the engine inventory job on its own
// "tillerd-inventory" thread, the progress throttle), `launch` (launch modes
// asked for and confirmed, the launch guard, the chat-mode spawn's result
// record), `store_sub` (a host's store hand-off and its store subscription).
//
// This PC's `EngineClient` is the first member of `AppState`, so the core
// links the engine link; `engine_commands` answers the UI's engine status
// commands from it, `engine_update` holds the update flow and the keeper
// removal behind them.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/protocol/server_msg.h"

namespace quorrin::engine_link {

struct EngineConnection;

// Where the engine is. This PC: a loopback port (0 in this PC's own client,
// whose port in use is the client's `port` field).
struct LocalEndpoint {
  uint16_t port = 0;
};
struct RemoteEndpoint {
  std::string host_id;
  std::string alias;
  std::string local_socket;  // local end of the host's forwarded engine socket
  bool forwarded = true;
  std::string base_root;
  bool host_flag = false;  // copied from the host record, unread here
};
using EngineEndpoint = std::variant<LocalEndpoint, RemoteEndpoint>;

// "local", or "host:" and the host id.
std::string endpoint_label(const EngineEndpoint& ep);
const std::string* endpoint_host_id(const EngineEndpoint& ep);

// The link's state for the UI: its kind word and what goes with it.
struct EngineStatus {
  std::string kind = "idle";  // idle, connecting, ready, versionSkew, staleBinary, unavailable
  std::string reason;          // unavailable: the cycle's reason word
  std::string daemon_version;  // ready
  uint32_t daemon_protocol = 0, app_protocol = 0;  // versionSkew
  std::string daemon_build, app_build;             // staleBinary
  bool auto_swap = false;
  bool operator==(const EngineStatus&) const = default;

  static EngineStatus of(std::string kind, std::string reason = {}) {
    EngineStatus s;
    s.kind = std::move(kind);
    s.reason = std::move(reason);
    return s;
  }
  static EngineStatus ready(std::string daemon_version) {
    EngineStatus s = of("ready");
    s.daemon_version = std::move(daemon_version);
    return s;
  }
  static EngineStatus skew(uint32_t daemon, uint32_t app) {
    EngineStatus s = of("versionSkew");
    s.daemon_protocol = daemon;
    s.app_protocol = app;
    return s;
  }
  static EngineStatus stale(std::string daemon_build, std::string app_build) {
    EngineStatus s = of("staleBinary");
    s.daemon_build = std::move(daemon_build);
    s.app_build = std::move(app_build);
    s.auto_swap = true;
    return s;
  }
};

// ---- Per-agent activity kept from engine events

// A watcher tool use of an agent ("Monitor", or a background "Bash" that
// reads task output files) waiting for the task it starts.
struct WatchToolUse {
  std::string tool_use_id;
  std::vector<std::string> referenced_ids;
  bool operator==(const WatchToolUse&) const = default;
};
struct ToolWatch {
  std::deque<WatchToolUse> recent;  // at most kWatchRecentMax, oldest first
  std::set<std::string> awaited;
};
inline constexpr size_t kWatchRecentMax = 32;

// A permission prompt waiting for the user's answer.
struct PermissionRequest {
  std::string request_id;
  std::optional<std::string> tool_use_id;
};

struct TaskMark {
  bool started = false;  // a task event started or updated it since the last turn end
  bool listed = false;   // an engine task list named it
};

// What the UI was shown of each agent the client knew when a connection ended.
struct AgentActivity {
  std::string agent_id;
  bool turn_open = false;
  bool attention = false;
  bool background = false;  // open tasks, running workflows or background shells
  bool operator==(const AgentActivity&) const = default;
};
struct ActivitySnapshot {
  std::vector<AgentActivity> agents;
  std::chrono::steady_clock::time_point taken_at{};
};

// ---- Whether the engine can be swapped for the shipped build

struct UpdateBlocker {
  std::string agent_id;
  std::string work;  // "turn", "workflow", "subagent", "shell"
  bool operator==(const UpdateBlocker&) const = default;
};

struct EngineUpdateStatus {
  std::string kind = "unknown";  // current, unknown, waiting, manual, stopping, updated
  std::optional<std::string> commit;  // current, updated
  std::string reason = "connecting";  // unknown, manual
  std::vector<UpdateBlocker> blockers;  // waiting, manual
  std::optional<uint32_t> moved, total;  // waiting
  bool can_stop = true;                  // waiting
  uint32_t remaining = 0;                // stopping
  bool operator==(const EngineUpdateStatus&) const = default;
};

// A slot in which one thread leaves an answer and any number wait for it.
template <class T>
class WaitSlot {
 public:
  void set(T v) {
    {
      std::lock_guard g(mu_);
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  // The answer, or none when `timeout` passed first.
  std::optional<T> wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }
  std::optional<T> peek() {
    std::lock_guard g(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// A table of a client behind its own lock.
template <class T>
struct Locked {
  mutable std::mutex mu;
  T v{};
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(mu);
    return f(v);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard g(mu);
    return f(v);
  }
  T copy() const {
    std::lock_guard g(mu);
    return v;
  }
  void set(T nv) {
    std::lock_guard g(mu);
    v = std::move(nv);
  }
};

// A chat message written with its ping, awaiting the engine's answer.
struct BarrierEntry {
  std::string agent_id;
  std::string message_id;
  uint64_t generation = 0;
  bool ping_unsent = false;
  bool refused = false;
};
struct SentUpload {
  std::string agent_id;
  std::string upload_id;
};

// Answer of a control request passed through to a harness.
struct ControlAnswer {
  bool ok = false;
  boost::json::value value;  // success
  std::string error;         // failure
};
// Answer of a workflow cancel: accepted, or refused with a reason word.
struct CancelAnswer {
  bool accepted = false;
  std::string reason;
};

template <class T>
using SlotTable = std::unordered_map<std::string, std::shared_ptr<WaitSlot<T>>>;

enum class ClientRole : uint8_t { Primary, Legacy, Peer };
std::string_view role_word(ClientRole r);

struct EngineClient {
  explicit EngineClient(EngineEndpoint ep = LocalEndpoint{}) : endpoint(std::move(ep)) {}
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  const EngineEndpoint endpoint;

  Locked<std::shared_ptr<EngineConnection>> connection;
  std::atomic<uint64_t> generation{0};
  std::shared_ptr<Locked<std::vector<SentUpload>>> uploads_sent = std::make_shared<Locked<std::vector<SentUpload>>>();
  std::shared_ptr<Locked<std::deque<BarrierEntry>>> pending_barriers =
      std::make_shared<Locked<std::deque<BarrierEntry>>>();
  Locked<std::unordered_set<std::string>> internal_switch;
  Locked<EngineStatus> status;
  Locked<std::unordered_map<std::string, std::string>> status_table;
  Locked<std::unordered_map<std::string, std::vector<PermissionRequest>>> permission_requests;

  // Activity of each agent from its engine events (activity.h).
  Locked<std::unordered_map<std::string, std::chrono::steady_clock::time_point>> last_event_at;
  Locked<std::unordered_map<std::string, std::set<std::string>>> background_shells;
  Locked<std::unordered_map<std::string, ToolWatch>> tool_watches;
  Locked<std::unordered_map<std::string, std::map<std::string, TaskMark>>> background_tasks;
  Locked<std::unordered_map<std::string, std::set<std::string>>> workflows;
  Locked<std::set<std::string>> open_turns;
  Locked<std::set<std::string>> usage_limited;
  Locked<std::set<std::string>> auto_continue_armed;
  Locked<ActivitySnapshot> lost_uploads_snapshot;
  // A connection ended while agents were subscribed: what the engine sent
  // meanwhile is lost, which the page hears at the next resubscribe.
  std::atomic<bool> stream_gap{false};

  // The update status and what only it and the supervision read.
  Locked<EngineUpdateStatus> update_status;
  Locked<std::optional<uint32_t>> stopping_count;
  std::atomic<uint32_t> retire_rounds{0};
  Locked<std::optional<std::string>> retire_blocker;
  std::atomic<bool> shutdown_asked{false};

  // Requests waiting for an engine answer.
  Locked<SlotTable<uint64_t>> children_probe_waiters;  // by path
  Locked<SlotTable<protocol::ServerMsg>> history_reply_slots;  // by request id
  std::atomic<uint64_t> history_request_counter{0};
  Locked<SlotTable<ControlAnswer>> pending_codex_config;  // by request id
  std::atomic<uint64_t> codex_config_counter{0};
  Locked<SlotTable<CancelAnswer>> workflow_cancel_waiters;  // by agent id
  Locked<SlotTable<bool>> release_waiters;                  // by agent id: had a child
  Locked<SlotTable<std::string>> busy_waiters;              // by agent id: the busy reason

  Locked<std::unordered_set<std::string>> known_agents;
  Locked<std::unordered_map<std::string, uint32_t>> child_pids;
  // The launch mode the engine confirmed (none: unreported), and the one
  // asked for while a spawn is on its way (launch.h).
  Locked<std::unordered_map<std::string, std::optional<bool>>> bypass_launch;
  Locked<std::unordered_map<std::string, std::optional<bool>>> pending_launches;
  Locked<std::unordered_map<std::string, std::optional<std::string>>> spawn_effort;
  Locked<std::unordered_set<std::string>> effort_unpinned;
  Locked<std::set<std::string>> engine_subscriptions;
  Locked<std::unordered_map<std::string, uint32_t>> ui_subscriptions;

  Locked<std::optional<std::string>> retire_reason;
  Locked<std::optional<std::string>> engine_commit;
  Locked<std::vector<std::string>> features;
  Locked<std::optional<std::string>> engine_id;
  Locked<std::optional<boost::json::value>> ready_report;
  Locked<std::optional<std::string>> engine_build_id;
  Locked<std::optional<std::chrono::steady_clock::time_point>> updated_at;

  Locked<std::vector<std::shared_ptr<EngineClient>>> peer_clients;
  Locked<std::vector<std::shared_ptr<EngineClient>>> retiring_clients;
  Locked<std::optional<uint16_t>> port;
  std::atomic<ClientRole> role{ClientRole::Primary};
  // The engine serves several app instances of this PC (set on each connect
  // to this PC's engine): a chat spawn then leaves the agent's owner claim
  // to the engine.
  std::atomic<bool> shared_engine{false};

  // The engine on this PC's port is not one of this app's (another
  // install's token, or another user's listener): set by the connector's
  // failed cycle, cleared when a connect starts. Update now leaves it alone.
  std::atomic<bool> foreign_engine{false};
  std::atomic<bool> auto_swap_pending{false}, swap_requested{false}, build_unverified{false};
  // Update now told this engine to retire now: until a welcome of another
  // build, or the update's failure, a welcome of the same build from an
  // engine that says it is retiring is that engine on its way out, and the
  // link does not settle on it.
  std::atomic<bool> retire_now_sent{false};
  std::atomic<bool> connector_started{false};
  std::atomic<bool> stop_flag{false};

  // The connector's interruptible back-off wait.
  std::mutex wait_lock;
  bool sleeping = false;  // under wait_lock
  bool kicked = false;    // under wait_lock
  std::condition_variable wait_signal;
};

using ClientRef = std::shared_ptr<EngineClient>;

ClientRef engine_client_new();
ClientRef engine_client_for_host_target(RemoteEndpoint ep);

// The per-host registry: host id to client. engine_link_for_host is the only
// code that adds entries.
struct HostRegistry {
  std::mutex mu;
  std::map<std::string, ClientRef> clients;
};

bool engine_link_has_agent(const EngineClient& c, std::string_view agent_id);
inline bool engine_link_serves_agent(const EngineClient& c, std::string_view agent_id) {
  return engine_link_has_agent(c, agent_id);
}
ClientRef engine_link_find_peer_owner(const EngineClient& c, std::string_view agent_id);
bool engine_link_agent_known(const EngineClient& c, std::string_view agent_id);
std::vector<ClientRef> engine_link_peer_clients(const EngineClient& c);
// The older engines that still serve agents this link does not drive: those
// retiring after an update, then the other install's engine attached as a
// peer (role Peer). A thread one of them holds is taken over, not spawned.
std::vector<ClientRef> engine_link_retiring_clients(const EngineClient& c);
// The one of those that serves the agent, or none.
ClientRef engine_link_find_retiring_owner(const EngineClient& c, std::string_view agent_id);
std::vector<std::string> engine_link_agent_ids(const EngineClient& c);
EngineStatus engine_link_status_snapshot(const EngineClient& c);
std::vector<std::string> engine_link_features(const EngineClient& c);
bool engine_link_is_ready(const EngineClient& c);
std::optional<std::vector<std::string>> engine_link_features_if_ready(const EngineClient& c);
std::shared_ptr<EngineConnection> engine_link_current_connection(const EngineClient& c);

void engine_link_attach_connection(EngineClient& c, std::shared_ptr<EngineConnection> conn);
void engine_link_shutdown(EngineClient& c);

// Wakes the connector's back-off wait once (another part of the app saw
// the engine reachable again, for `reason`); true when it was waiting.
bool engine_link_kick(EngineClient& c, std::string_view reason);

}  // namespace quorrin::engine_link
