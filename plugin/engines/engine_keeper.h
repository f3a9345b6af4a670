// The keeper: the Windows scheduled task that keeps this PC's engine running
// without the app. At startup (or, second flavour, at the user's logon)
// Windows runs wsl.exe, which runs the hold script of the engine folder in
// the app's distribution. This module composes every PowerShell script that
// registers, starts, stops, queries and removes the task, reads what they
// print, decides when the task is registered, refreshed, started or removed,
// and sweeps away a task whose distribution is gone.
//
// The keeper is a scheduled task made through PowerShell
// (`plugin/engines/engine_keeper`): a release build takes the task road only
// where `powershell.exe` is on PATH (here, the stand-in a test puts there);
// without it this platform has no keeper, the engine runs in tmux and the
// status shows keeper "unsupported" ("no keeper on this platform yet"). Where
// PowerShell is there, `keeper_task_ensure` registers, refreshes or starts
// the task; a failure answers the fallback "keeperFailed" (a task that
// PowerShell refused or that hung), so the engine runs in tmux and the status
// shows keeper "app" with that reason. A query that times out (a hung
// PowerShell) falls back at once rather than going on to the elevated
// register's 10-minute wait; one more ensure runs on its own thread
// `KeeperTimings::retry_after` (a minute) later and registers the task beside
// the running engine (its hold script sees the port taken and waits); a
// second timeout leaves it to the next start. A read of the task holds no
// lock (the ops lock, the removal gate) while PowerShell runs, and askers
// of one task at the same time share one run (`keeper_task_query`): with a
// PowerShell that hangs, an engine start waits one time-out at most, even
// beside the start-up sweep's read.
// `QUORRIN_TEST_POWERSHELL_TIMEOUT_MS` shortens the plain runs only.
// `gui_engine_status` reports the recorded keeper outcome (before any, the
// build's own mode: "task" for a release channel where PowerShell is there,
// "unsupported" where it is not, "app" for dev), the engine's build and short
// id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/agents/powershell_run.h"
#include "plugin/store/decide.h"

namespace quorrin::agents {
struct EnginesState;
}

namespace quorrin::agents::keeper {

inline constexpr std::string_view kTaskPath = "\\Quorrin\\";
inline constexpr std::string_view kFolderName = "Quorrin";

// Distribution removals in progress; the keeper's ensure and sweep step
// aside while one runs (the sweep holds the mutex while it removes a task),
// and every start in the distribution reads it (`distro_ready_check`). The
// app's one gate is the engines room's (`EnginesState::removals`), shared
// with the keeper's records.
struct RemovalGate {
  std::mutex mu;
  uint64_t count = 0;
};
// Holds one count of the gate for as long as it lives.
class RemovalCount {
 public:
  explicit RemovalCount(RemovalGate& gate);
  ~RemovalCount();
  RemovalCount(const RemovalCount&) = delete;
  RemovalCount& operator=(const RemovalCount&) = delete;

 private:
  RemovalGate& gate_;
};

enum class TriggerFlavour : uint8_t { startup = 0, logon = 1, undetermined = 2 };

struct KeeperTaskInfo {
  std::string action_program, action_arguments;
  bool at_logon = false, running = false;
};
using KeeperQueryResult = std::expected<std::optional<KeeperTaskInfo>, KeeperError>;

// What the keeper keeps between calls, in the engines room's state
// (`EnginesState::keeper`) and shared with the keeper's own threads, which
// may outlive the call that started them.
struct KeeperRecords {
  explicit KeeperRecords(std::shared_ptr<RemovalGate> gate) : removals(std::move(gate)) {}
  // The removal gate the ensure and the sweep ask.
  const std::shared_ptr<RemovalGate> removals;
  // The query of a task that runs now: a second asker of the same task takes
  // its answer rather than running PowerShell again.
  struct QueryFlight {
    std::string name;
    std::shared_future<KeeperQueryResult> answer;
  };
  std::mutex flight_mu;
  std::optional<QueryFlight> flight;
  // The task is made, started and removed one call at a time under `ops_mu`;
  // each change moves the generation (see `keeper_task_ensure`).
  std::mutex ops_mu;
  std::atomic<uint64_t> ops_generation{0};
  // The later ensure after a query that timed out, and the stale sweep: one
  // thread of each at a time.
  std::atomic<bool> retry_running{false};
  std::atomic<bool> sweep_running{false};
  // The user stopped the keeper: engine starts leave it off until the app
  // starts again.
  std::atomic<bool> stopped{false};
};

// How long the ensure waits for PowerShell, and how long after a query that
// timed out it tries again beside the engine the app started meanwhile.
struct KeeperTimings {
  PowershellLimits query = powershell_limits_plain();
  PowershellLimits elevated = powershell_limits_elevated();
  std::chrono::milliseconds retry_after{std::chrono::minutes(1)};
};

struct KeeperContext {
  std::string distro, user, hold_script;  // empty in the default context
  uint16_t port_base = 5000;
  bool dev_build = false;
  // False: an elevated registration is refused without a prompt.
  bool allow_elevation = true;
  std::function<store_backend::DistroPresence(const std::string&)> distro_probe;
  std::function<void(std::chrono::milliseconds)> pause;
  KeeperTimings timings;
  // The room's keeper records every call on this context shares.
  std::shared_ptr<KeeperRecords> records;

  TriggerFlavour trigger() const;
  void set_trigger(TriggerFlavour f) const;

 private:
  mutable std::shared_ptr<std::mutex> trigger_mu_ = std::make_shared<std::mutex>();
  mutable std::shared_ptr<TriggerFlavour> trigger_ = std::make_shared<TriggerFlavour>(TriggerFlavour::undetermined);
};

struct KeeperTask {
  std::string path, name, program, arguments, trigger_class, logon_type, run_level;
  bool logon = false;
};
enum class RunState : uint8_t { running, notRunning, undetermined };
struct KeeperTaskState {
  RunState state = RunState::undetermined;
  uint32_t last_result = 0;
};

// ---- Names, arguments and scripts

// "Engine-dev-<port base>" for a dev build, "Engine-channels" otherwise.
std::string keeper_task_name(const KeeperContext& c);
KeeperTask keeper_task_definition(const KeeperContext& c, bool logon);
std::string keeper_register_script(const KeeperTask& t);
std::string keeper_unregister_script(std::string_view name);
std::string keeper_folder_script();
std::string keeper_start_script(std::string_view name);
std::string keeper_stop_script(std::string_view name);
std::string keeper_query_script(std::string_view name);
std::string keeper_state_script(std::string_view name);
std::string keeper_count_script();

// ---- Readers

std::optional<std::string> scheduled_task_field_parse(std::string_view out, std::string_view key);
std::optional<KeeperTaskInfo> keeper_query_parse(std::string_view out);
KeeperTaskState keeper_state_parse(std::string_view out);
std::optional<uint64_t> keeper_count_parse(std::string_view out);

// ---- Log lines ("keeper.task ...", without the level tag)

std::string keeper_register_log_line(bool logon, std::string_view outcome, uint64_t ms,
                                     std::optional<std::string_view> reason = std::nullopt);
std::string keeper_op_log_line(std::string_view op, bool logon, std::string_view outcome, uint64_t ms);

// ---- Operations on the task (each runs powershell.exe once or twice)

std::expected<void, KeeperError> keeper_task_register_direct(const KeeperTask& t);
// Refused without a prompt unless `allow`: "0x80070005" "elevation refused
// (task-logon)".
std::expected<void, KeeperError> keeper_task_elevated_register(bool allow, std::string_view script, std::string_view run_id,
                                                              PowershellLimits limits = powershell_limits_elevated());
std::expected<void, KeeperError> keeper_task_unregister(std::string_view name);
std::expected<void, KeeperError> keeper_task_unregister_plain(std::string_view name);
std::expected<void, KeeperError> keeper_task_run_now(std::string_view name);
std::expected<void, KeeperError> keeper_task_stop(std::string_view name);
std::optional<KeeperTaskInfo> keeper_task_describe(KeeperRecords& r, std::string_view name);
// The task, none when it is absent or unreadable, or the run's error (a
// PowerShell that did not answer in time among them). A query of the same
// task already running answers this one too.
KeeperQueryResult keeper_task_query(KeeperRecords& r, std::string_view name,
                                    PowershellLimits limits = powershell_limits_plain());
KeeperTaskState keeper_task_state(std::string_view name);
std::optional<uint64_t> keeper_folder_count();
std::expected<void, KeeperError> keeper_folder_remove_if_empty();

// ---- When the task is registered, started and removed

struct KeeperEnsureOutcome {
  enum class Kind : uint8_t { registered, started, fallback } kind = Kind::fallback;
  std::string reason;  // fallback: the skip word or the failure text
  std::string fallback_kind;  // "distroGone" or "keeperFailed"
};


KeeperContext engine_keeper_settings(std::shared_ptr<KeeperRecords> records);
bool keeper_task_exists(std::shared_ptr<KeeperRecords> records);
KeeperEnsureOutcome keeper_task_register_run(const KeeperContext& c, std::optional<std::string_view> reason,
                                             bool logon);
void keeper_task_start(const KeeperContext& c, std::string_view name, bool logon);
// A query that times out falls back at once (kind "keeperFailed"), so the
// app starts the engine itself, and one more ensure runs on a thread of its
// own after `timings.retry_after`, registering the task beside that engine.
KeeperEnsureOutcome keeper_task_ensure(const KeeperContext& c);
// Test hook: whether that later ensure is waiting or running.
bool keeper_retry_running(const KeeperRecords& r);
// Ok, or the text of the underlying error ("<code> <message>").
std::expected<void, std::string> keeper_task_remove(const KeeperContext& c);
// `Failed("<text>")`, the removal error's debug form.
std::string keeper_remove_error_debug(std::string_view text);
// The stop command's body: "keeperRemoveFailed: Failed(\"…\")" on failure;
// the keeper outcome the status shows goes to "keeperOff".
std::expected<void, std::string> engine_keeper_remove_task(EnginesState& es);
// The sweep with these settings (its read waits `c.timings.query`).
void keeper_stale_sweep(const KeeperContext& c);
// At most one sweep thread at a time, with this app's settings.
void keeper_sweep_spawn(std::shared_ptr<KeeperRecords> records);
// Test hook: whether a sweep thread runs now.
bool keeper_sweep_running(const KeeperRecords& r);

}  // namespace quorrin::agents::keeper
