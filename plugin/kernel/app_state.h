// The agents plugin's process-wide state. It has no lock of its own: each
// field carries its own (or is an atomic or a shared reference), and code
// takes only the locks of the fields it touches, briefly and never across
// I/O. Where a path holds two at once its owner gives the order (state
// polling takes `poll_cache` before `poll_backoff`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/shell/app.h"
#include "plugin/kernel/disk_usage_state.h"
#include "plugin/sync/keyed_locks.h"
#include "plugin/kernel/poison.h"
#include "plugin/kernel/events.h"
#include "plugin/sync/in_flight.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/services.h"
#include "plugin/harness/effort_defaults.h"
#include "plugin/harness/login_session.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/holds.h"
#include "plugin/vuvudazid/location.h"
#include "plugin/remote_seed/spares.h"
#include "plugin/remote_seed/seed_cache.h"
#include "plugin/transport/host_workers.h"
#include "plugin/transport/master.h"
#include "plugin/transport/transport.h"
#include "plugin/tmux/window_list.h"
#include "plugin/transport/mosh.h"

namespace quorrin::store_backend {
struct StoreApp;
}

namespace quorrin::pty {
struct PtySession;
}

namespace quorrin::agents {

using Clock = std::chrono::steady_clock;

// This process's instance declaration: its file, held under an exclusive
// lock. Dropping it unlocks and deletes the file.
class InstanceDeclaration {
 public:
  InstanceDeclaration(std::filesystem::path path, std::string id, int fd);
  InstanceDeclaration(InstanceDeclaration&& o) noexcept;
  InstanceDeclaration& operator=(InstanceDeclaration&&) = delete;
  InstanceDeclaration(const InstanceDeclaration&) = delete;
  ~InstanceDeclaration();
  const std::filesystem::path& path() const { return path_; }
  const std::string& id() const { return id_; }

 private:
  std::filesystem::path path_;
  std::string id_;
  int fd_ = -1;
};

// One vuvudazid session of the window listing (its UI form has the
// camelCase keys).
using PolledSession = tmux::TmuxWindowRow;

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

// The vornix export's memory between ticks.
enum class AgentActivity : uint8_t { busy, attention, done, other, absent };
struct VornixState {
  std::map<std::string, AgentActivity> last_status;
  std::map<std::string, Clock::time_point> unreachable_since;
  std::optional<Clock::time_point> last_tick;
};

// An agent's way from being added to its first terminal output.
struct SpawnTimeline {
  std::optional<Clock::time_point> created_at, attach_begin_at, prepared_at, session_up_at;
  std::optional<std::string> transport, via, plan;
  std::optional<uint64_t> plan_ms, remote_io_ms;
  bool remote = false;
  bool first_launch = false;
};

struct PollBackoff {
  Clock::time_point next_poll_at{};
  uint32_t failures = 0;
  uint32_t empty_streak = 0;
};

// A run of a command in an agent's shell session: its status as the UI sees
// it (serialised in this order), and the registry entry around it.
struct CommandRun {
  std::string run_id;
  std::string anchor;
  std::string script;
  std::string state;  // starting, running, needsInput, finished, startFailed
  std::optional<int32_t> exit_code;
  bool cancelled = false;
  std::optional<std::string> output;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> note;
  bool truncated = false;
  uint64_t total_bytes = 0;
};

// Where a launched run lives: its pane and run directory on its host.
struct CommandRunPane {
  std::string run_dir;
  std::string pane_id;
  transport::HostTransport transport;
  bool login = false;  // reached through the distribution or ssh
  bool remote = false;
  std::optional<std::string> host_label;
};

struct CommandRunEntry {
  CommandRun status;
  std::string agent_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<CommandRunPane> pane;  // none while starting
};

struct CommandRuns {
  Poisonable<std::unordered_map<std::string, CommandRunEntry>> runs;
};

struct TailnetSlot {
  Poisonable<bool> wanted;
  std::atomic<uint64_t> wake{0};
};

// The long-lived threads that work on the state (the project folder watch):
// each counts itself in `live` and leaves once `stop` is set; its waker cuts
// its wait short. The state's teardown sets `stop` and waits for them, so no
// such thread ever runs on a freed state.
struct BackgroundThreads {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
  std::vector<std::function<void()>> wakers;
};

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Stops this PC's link (and its peers), whose threads outlive the state.
  ~AppState();
  BackgroundThreads background;
  // This PC's engine client: made with the state, never replaced.
  std::shared_ptr<engine_link::EngineClient> engine = engine_link::engine_client_new();
  // The hosts' engine clients, by host id.
  std::shared_ptr<engine_link::HostRegistry> engine_hosts = std::make_shared<engine_link::HostRegistry>();
  // What the engine link asks of the app; none in tests that run no link.
  std::shared_ptr<engine_link::LinkServices> link_services;
  // The vuvudazid document and its side state (the document mutex lives in
  // `vuvudazid->document`).
  std::shared_ptr<vuvudazid::VuvudazidState> vuvudazid = std::make_shared<vuvudazid::VuvudazidState>();
  // Where the document lives and who hears of its changes; set by the
  // plugin's setup before the state is registered.
  std::shared_ptr<vuvudazid::AppFolders> folders;
  std::shared_ptr<vuvudazid::VuvudazidNotifier> notifier;
  std::shared_ptr<vuvudazid::StoreBackend> store;
  // The store decision's view of the app, once start-up made the slot.
  std::shared_ptr<store_backend::StoreApp> store_app;
  vuvudazid::VuvudazidContext vuvudazid_context() const { return {folders.get(), vuvudazid, notifier, store}; }
  // The newer-schema marker: 0 when none; exchanged atomically by the loader.
  std::atomic<uint32_t>& newer_schema_found() { return vuvudazid->compat_found; }

  Poisonable<std::optional<InstanceDeclaration>> declaration;
  // Launches in flight per agent; each LaunchGuard shares the table.
  std::shared_ptr<engine_link::LaunchGuards> launch_guards = std::make_shared<engine_link::LaunchGuards>();
  Poisonable<std::unordered_map<std::string, double>> split_ratios;
  KeyedMutexes clone_locks;
  KeyedMutexes session_locks;
  KeyedRwLocks lifecycle_locks;
  // A project's base checkout: its sync with origin and its materialisation.
  KeyedMutexes project_sync_locks;
  // A project's clone folder: spare claims and builds, removal.
  KeyedMutexes project_locks;
  // One-time work after an agent was created (agent_background.h): a
  // claimed spare still to refresh, a trash sweep still to run, an eager
  // clone not yet taken up, a seeded-file restore running.
  InFlightRef spare_refresh_pending = std::make_shared<InFlightSet>();
  InFlightRef trash_sweep_pending = std::make_shared<InFlightSet>();
  InFlightRef eager_clone_pending = std::make_shared<InFlightSet>();
  InFlightRef restore_inflight = std::make_shared<InFlightSet>();
  // Agents whose sibling clones were searched for seeded files this run.
  InFlightRef sibling_scan_claimed = std::make_shared<InFlightSet>();
  std::shared_ptr<remote_seed::ClonePendingMap> clone_pending = std::make_shared<remote_seed::ClonePendingMap>();
  std::shared_ptr<remote_seed::SeedPlanCache> seed_plans = std::make_shared<remote_seed::SeedPlanCache>();
  KeyedMutexes seed_locks;
  KeyedMutexes spare_plan_locks;
  // Branches a reopened agent's first clone on its host is to start on, by
  // agent id; the agent's first seed takes its entry once its clone is made.
  Poisonable<std::unordered_map<std::string, std::string>> pending_reopen_branches;
  Poisonable<std::unordered_map<std::string, uint16_t>> port_slots;
  Poisonable<std::unordered_set<std::string>> probe_agents;
  Poisonable<std::unordered_map<std::string, std::vector<PolledSession>>> poll_cache;
  Poisonable<std::unordered_map<std::string, PollBackoff>> poll_backoff;
  Poisonable<std::unordered_map<std::string, Clock::time_point>> master_reap_at;
  Poisonable<std::optional<Clock::time_point>> last_poll;
  // The default effort per Claude model; the effort-defaults task replaces it.
  harness::EffortDefaultsCache effort_defaults;
  // The agent the page last reported on screen. `reported` stays false
  // until the first report, which may name no agent at all.
  struct FocusReport {
    bool reported = false;
    std::optional<std::string> agent;
  };
  Poisonable<FocusReport> focused_agent;
  Poisonable<std::unordered_set<std::string>> mosh_detect_hosts;
  Poisonable<std::unordered_set<std::string>> mosh_reprobe_hosts;
  Poisonable<std::unordered_set<std::string>> hooks_refresh_agents;
  Poisonable<std::unordered_set<std::string>> spare_refresh_hosts;
  // The spare refresh of a host and project ("<host>:<project>") that runs
  // now; `spare_refresh_hosts` holds the hosts whose pass this run started.
  InFlightRef spare_refresh_inflight = std::make_shared<InFlightSet>();
  Poisonable<std::unordered_set<std::string>> mosh_watch_agents;
  // Hosts whose mosh terminal hung or gave up in this run: their attaches
  // stay on ssh until the app restarts.
  Poisonable<std::unordered_set<std::string>> mosh_watchdog_hosts;
  // Host id -> the last plausible ssh round trip, for the mosh choice.
  std::shared_ptr<transport::MoshRttSamples> mosh_rtt = std::make_shared<transport::MoshRttSamples>();
  TailnetSlot tailnet;
  // The hosts' ssh masters and forwards.
  std::shared_ptr<transport::MasterState> masters = std::make_shared<transport::MasterState>();
  Poisonable<std::map<std::string, OwnerLease>> owner_leases;
  // The text this instance's engine writes into the lease files it holds
  // for the app; none until an engine of this app is known.
  Poisonable<std::optional<std::string>> engine_holder_label;
  // Whether any engine link serves the agent (the shared client, one of
  // its per-host clients, or any link of the snapshot). The engine link
  // installs it at setup, before any poll; none means no link serves any.
  // Takes the links' own locks, so callers may hold `owner_leases`.
  std::function<bool(std::string_view agent_id)> engine_link_serves;
  // The shell's clipboard picture (installed by the app; none in tests that
  // give none).
  std::function<std::optional<platform::shell::ClipboardPicture>()> clipboard_picture;
  // Pasted pictures written onto hosts, one queue per host: a host that
  // hangs holds up only its own pastes.
  transport::HostWorkers host_workers;
  // Lets the page load one local file (a resolved path) through the shell's
  // asset route; an error text when it cannot. Installed by the app.
  std::function<std::optional<std::string>(const std::string& path)> asset_scope_allow;
  Poisonable<VornixState> vornix_state;
  Poisonable<std::unordered_map<std::string, SpawnTimeline>> spawn_timelines;
  Poisonable<std::unordered_map<std::string, std::string>> browser_mcp_tokens;
  // Agents whose last chat spawn carried no browser MCP token.
  Poisonable<std::unordered_set<std::string>> browser_tokenless_spawns;
  Poisonable<bool> claude_theme;
  // This machine's tmux server follows the theme off the dispatcher's
  // thread: the theme still to push, whether a push runs, and the theme
  // last pushed with the server's socket it reached (a restarted server
  // has a new socket, so it is pushed again).
  struct ThemePushState {
    std::mutex mu;
    std::optional<bool> wanted;
    bool running = false;
    std::optional<std::pair<bool, std::string>> pushed;
  };
  std::shared_ptr<ThemePushState> theme_push = std::make_shared<ThemePushState>();
  // Chat agents: one GUI operation at a time per agent; the agents whose
  // permission relaunch is under way; those whose model the user chose in
  // this run (the spawn then adopts nothing from a transcript).
  KeyedMutexes chat_op_locks;
  Poisonable<std::unordered_set<std::string>> permission_relaunching;
  Poisonable<std::unordered_set<std::string>> model_choices;
  // Chat messages handed to an engine and not yet answered, per agent.
  struct InFlightSends {
    std::vector<std::string> message_ids;
    std::optional<std::string> previous_word;  // the shown word before the batch's first send
    bool unbind_on_refusal = false;             // a send of the batch bound the run target
  };
  Poisonable<std::unordered_map<std::string, InFlightSends>> pending_sends;
  // Background work of an agent that the page may wait for: its signal is
  // registered when the work starts and completed when it ends.
  struct SettleSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  struct SettleRegistry {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<SettleSignal>> signals;
  };
  std::shared_ptr<SettleRegistry> settle_registry = std::make_shared<SettleRegistry>();
  Poisonable<bool> local_claude_setup;
  // Running harness sign-ins, one registry per harness (claude, muse,
  // codex), keyed by agent id, "thispc:claude" or "provider:<word>".
  harness::LoginSessionMap claude_login_sessions;
  harness::LoginSessionMap muse_login_sessions;
  harness::LoginSessionMap codex_login_sessions;
  PoisonMutex tmux_conf_lock;
  std::atomic<bool> tmux_conf_reloaded{false};
  // Attached terminals by key (an agent's under its agent id) and how many
  // page subscriptions each has; lock order: pty_subscribers, sessions.
  Poisonable<std::unordered_map<std::string, std::shared_ptr<pty::PtySession>>> sessions;
  Poisonable<std::unordered_map<std::string, uint32_t>> pty_subscribers;
  // The page's events; none in tests without a shell.
  std::shared_ptr<vuvudazid::AppEvents> events;
  // Task images saved and not yet referenced by a task, published as this
  // flavour's holds file so no sweep deletes them.
  std::shared_ptr<vuvudazid::OwnHoldSet> attachment_holds = std::make_shared<vuvudazid::OwnHoldSet>();
  std::string bundle_id = "com.quorrin.nightly";
  // Clone folders on this PC that no agent owns, as the clone sweep last
  // found them (replaced whole by the sweep, read by the orphan commands).
  Poisonable<std::vector<std::filesystem::path>> orphan_clones;
  bool clone_gc_at_startup = true;
  std::shared_ptr<DiskUsageTracker> disk_usage = std::make_shared<DiskUsageTracker>();
  // A project's close assessment: so many agents at once, so many per
  // host, each within its deadline from its own start.
  struct CloseLimits {
    uint64_t max_parallel = 8;
    uint64_t per_host = 3;
    std::chrono::milliseconds deadline{60000};
    // For tests: the assessment of this agent throws.
    std::optional<std::string> panic_agent;
  };
  CloseLimits close_limits;
  // Harness CLI syncs: one Claude sync at a time and the status it stored
  // last; the Codex and Muse syncs running, by binary name.
  std::atomic<bool> claude_cli_syncing{false};
  Poisonable<CliStatus> claude_cli_last_status;
  Poisonable<std::set<std::string>> cli_syncs_running;
  // Codex's sandbox verdicts by (host id, Codex version): true works.
  Poisonable<std::map<std::pair<std::string, std::string>, bool>> codex_sandbox_verdicts;
  // The CLI version each (device, harness) pair's agents are to be brought
  // onto ("local" or the host id); an entry lives while its restart worker
  // runs. The hand-off a sync calls is installed by the composition root;
  // none: nothing is handed on.
  Poisonable<std::map<std::pair<std::string, std::string>, std::string>> cli_restart_targets;
  std::function<void(const std::string& harness, const std::optional<std::string>& host_id, const std::string& version)>
      cli_restart_handoff;
};

}  // namespace quorrin::agents
