#include "plugin/engines/engine_keeper.h"

#include <cinttypes>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/windows_args.h"
#include "base/time/clock.h"
#include "engine/fleet/text.h"
#include "kit/env.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/distro_remove.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/transport/this_pc_distro.h"
#include "base/text/lines.h"

namespace quorrin::agents::keeper {

namespace {

using Clock = std::chrono::steady_clock;

void keeper_log(std::string_view level, std::string_view text) {
  log::write_line("[vuvudazid] " + std::string(level) + " " + std::string(text));
}

std::string_view mode_word(bool logon) { return logon ? "logon" : "startup"; }

std::string q(std::string_view s) { return powershell_quote(s); }

std::string task_ref(std::string_view name) { return "-TaskPath " + q(kTaskPath) + " -TaskName " + q(name); }

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08" PRIX32, v);
  return buf;
}

}  // namespace

// ---- The removal gate

// What was kept of where this PC's agents live is looked at again after a
// removal has begun, and again once it ended, however it ended.
RemovalCount::RemovalCount(RemovalGate& gate) : gate_(gate) {
  {
    std::lock_guard g(gate_.mu);
    ++gate_.count;
  }
  transport::this_pc_distro_forget();
}
RemovalCount::~RemovalCount() {
  {
    std::lock_guard g(gate_.mu);
    if (gate_.count > 0) --gate_.count;
  }
  transport::this_pc_distro_forget();
}

TriggerFlavour KeeperContext::trigger() const {
  std::lock_guard g(*trigger_mu_);
  return *trigger_;
}
void KeeperContext::set_trigger(TriggerFlavour f) const {
  std::lock_guard g(*trigger_mu_);
  *trigger_ = f;
}

// ---- Names, arguments and scripts

std::string keeper_task_name(const KeeperContext& c) {
  return c.dev_build ? "Engine-dev-" + std::to_string(c.port_base) : std::string("Engine-channels");
}

KeeperTask keeper_task_definition(const KeeperContext& c, bool logon) {
  KeeperTask t;
  t.path = std::string(kTaskPath);
  t.name = keeper_task_name(c);
  t.logon = logon;
  std::string args;
  for (const std::string& w : {std::string("-d"), c.distro, std::string("-u"), c.user, std::string("-e"),
                               std::string("sh"), c.hold_script}) {
    if (!args.empty()) args += ' ';
    args += text::windows_arg_quote(w);
  }
  if (logon) {
    t.program = "conhost.exe";
    t.arguments = "--headless wsl.exe " + args;
    t.trigger_class = "MSFT_TaskLogonTrigger";
    t.logon_type = "InteractiveToken";
    t.run_level = "Limited";
  } else {
    t.program = "wsl.exe";
    t.arguments = args;
    t.trigger_class = "MSFT_TaskBootTrigger";
    t.logon_type = "S4U";
    t.run_level = "Highest";
  }
  return t;
}

std::string keeper_register_script(const KeeperTask& t) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += "$me = [Security.Principal.WindowsIdentity]::GetCurrent().Name\n";
  s += "$action = New-ScheduledTaskAction -Execute " + q(t.program) + " -Argument " + q(t.arguments) + "\n";
  s += t.logon ? "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $me\n"
               : "$trigger = New-ScheduledTaskTrigger -AtStartup\n";
  s += "$principal = New-ScheduledTaskPrincipal -UserId $me -LogonType " +
       std::string(t.logon_type == "InteractiveToken" ? "Interactive" : t.logon_type) + " -RunLevel " + t.run_level +
       "\n";
  s += "$settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) -AllowStartIfOnBatteries "
       "-DontStopIfGoingOnBatteries -MultipleInstances IgnoreNew -StartWhenAvailable\n";
  s += "Register-ScheduledTask -TaskPath " + q(t.path) + " -TaskName " + q(t.name) +
       " -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null\n";
  s += "'qr-keeper: ok'\n";
  return s;
}

std::string keeper_folder_script() {
  return "$svc = New-Object -ComObject Schedule.Service\n"
         "$svc.Connect()\n"
         "$folder = $null\n"
         "try { $folder = $svc.GetFolder(" + q(kFolderName) + ") } catch {}\n"
         "if ($folder -and $folder.GetTasks(1).Count -eq 0) { $svc.GetFolder('\\').DeleteFolder(" + q(kFolderName) +
         ", 0) }\n";
}

std::string keeper_unregister_script(std::string_view name) {
  std::string s = "Stop-ScheduledTask " + task_ref(name) + " -ErrorAction SilentlyContinue\n";
  s += "try { Unregister-ScheduledTask " + task_ref(name) +
       " -Confirm:$false -ErrorAction Stop } catch { 'error=0x{0:X8}' -f $_.Exception.HResult; exit 1 }\n";
  s += keeper_folder_script();
  s += "'qr-keeper: ok'\n";
  return s;
}

std::string keeper_start_script(std::string_view name) { return "Start-ScheduledTask " + task_ref(name) + "\n"; }

std::string keeper_stop_script(std::string_view name) {
  return "Stop-ScheduledTask " + task_ref(name) + " -ErrorAction SilentlyContinue\n";
}

std::string keeper_query_script(std::string_view name) {
  return "$t = Get-ScheduledTask " + task_ref(name) + " -ErrorAction SilentlyContinue\n"
         "if (-not $t) { 'present=0'; exit 0 }\n"
         "'present=1'\n"
         "\"action_exe=$($t.Actions[0].Execute)\"\n"
         "\"action_args=$($t.Actions[0].Arguments)\"\n"
         "\"trigger=$($t.Triggers[0].CimClass.CimClassName)\"\n"
         "\"logon=$($t.Principal.LogonType)\"\n"
         "\"state=$($t.State)\"\n";
}

std::string keeper_state_script(std::string_view name) {
  return "$t = Get-ScheduledTask " + task_ref(name) + " -ErrorAction SilentlyContinue\n"
         "if (-not $t) { exit 0 }\n"
         "$i = $t | Get-ScheduledTaskInfo\n"
         "\"state=$($t.State)\"\n"
         "\"last=$($i.LastTaskResult)\"\n";
}

std::string keeper_count_script() {
  return "\"count=$((Get-ScheduledTask -TaskPath " + q(kTaskPath) +
         " -ErrorAction SilentlyContinue | Measure-Object).Count)\"\n";
}

// ---- Readers

std::optional<std::string> scheduled_task_field_parse(std::string_view out, std::string_view key) {
  for (auto raw : text::lines(out)) {
    std::string_view line = text::trim_ascii(raw);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(text::trim_ascii(line.substr(key.size() + 1)));
  }
  return std::nullopt;
}

std::optional<KeeperTaskInfo> keeper_query_parse(std::string_view out) {
  if (scheduled_task_field_parse(out, "present") != "1") return std::nullopt;
  KeeperTaskInfo i;
  i.action_program = scheduled_task_field_parse(out, "action_exe").value_or("");
  i.action_arguments = scheduled_task_field_parse(out, "action_args").value_or("");
  i.at_logon = scheduled_task_field_parse(out, "trigger") == "MSFT_TaskLogonTrigger";
  i.running = scheduled_task_field_parse(out, "state") == "Running";
  return i;
}

KeeperTaskState keeper_state_parse(std::string_view out) {
  KeeperTaskState s;
  auto state = scheduled_task_field_parse(out, "state");
  if (!state) return s;
  s.state = *state == "Running" ? RunState::running : RunState::notRunning;
  auto last = scheduled_task_field_parse(out, "last");
  if (!last) return s;
  if (auto u = fleet::unsigned_decimal(*last, UINT32_MAX)) {
    s.last_result = static_cast<uint32_t>(*u);
    return s;
  }
  std::string_view v = *last;
  bool neg = !v.empty() && v[0] == '-';
  if (neg) v.remove_prefix(1);
  else if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == '+') return s;
  if (auto m = fleet::unsigned_decimal(v, neg ? 2147483648ull : 2147483647ull)) {
    int64_t signed_value = neg ? -static_cast<int64_t>(*m) : static_cast<int64_t>(*m);
    s.last_result = static_cast<uint32_t>(static_cast<int32_t>(signed_value));
  }
  return s;
}

std::optional<uint64_t> keeper_count_parse(std::string_view out) {
  for (auto raw : text::lines(out)) {
    std::string_view line = text::trim_ascii(raw);
    if (line.starts_with("count=")) return fleet::unsigned_decimal(text::trim_ascii(line.substr(6)), UINT64_MAX);
  }
  return std::nullopt;
}

// ---- Log lines

std::string keeper_register_log_line(bool logon, std::string_view outcome, uint64_t ms,
                                     std::optional<std::string_view> reason) {
  std::string s = "keeper.task op=register mode=" + std::string(mode_word(logon)) + " outcome=" + std::string(outcome) +
                  " dur_ms=" + std::to_string(ms);
  if (reason) s += " reason=" + std::string(*reason);
  return s;
}

std::string keeper_op_log_line(std::string_view op, bool logon, std::string_view outcome, uint64_t ms) {
  return "keeper.task op=" + std::string(op) + " mode=" + std::string(mode_word(logon)) +
         " outcome=" + std::string(outcome) + " dur_ms=" + std::to_string(ms);
}

// ---- Operations

namespace {
std::expected<void, KeeperError> keeper_mapped(std::string_view script) {
  auto r = powershell_run_mapped(script);
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

std::expected<void, KeeperError> keeper_task_register_direct(const KeeperTask& t) {
  return keeper_mapped(keeper_register_script(t));
}

std::expected<void, KeeperError> keeper_task_elevated_register(bool allow, std::string_view script, std::string_view run_id,
                                                              PowershellLimits limits) {
  if (!allow) {
    keeper_log("WARN", "keeper.task op=" + std::string(run_id) + " outcome=refused reason=taskLogon");
    return std::unexpected(KeeperError{"0x80070005", "elevation refused (task-logon)"});
  }
  auto r = powershell_run_elevated(script, run_id, limits);
  if (!r) return std::unexpected(r.error());
  if (!r->success || r->out.find("error=0x") != std::string::npos)
    return std::unexpected(keeper_error_from_output(r->out, r->err));
  return {};
}

std::expected<void, KeeperError> keeper_task_unregister_plain(std::string_view name) {
  return keeper_mapped(keeper_unregister_script(name));
}

std::expected<void, KeeperError> keeper_task_unregister(std::string_view name) {
  if (auto plain = keeper_task_unregister_plain(name)) return plain;
  return keeper_task_elevated_register(true, keeper_unregister_script(name), "unregister");
}

std::expected<void, KeeperError> keeper_task_run_now(std::string_view name) {
  return keeper_mapped(keeper_start_script(name));
}

std::expected<void, KeeperError> keeper_task_stop(std::string_view name) {
  return keeper_mapped(keeper_stop_script(name));
}

// With a PowerShell that hangs, every asker of one task waits one run's
// time-out at most, not one each in turn: the second takes the first's answer.
KeeperQueryResult keeper_task_query(KeeperRecords& rec, std::string_view name, PowershellLimits limits) {
  using QueryResult = KeeperQueryResult;
  std::promise<QueryResult> mine;
  std::shared_future<QueryResult> theirs;
  {
    std::lock_guard g(rec.flight_mu);
    if (rec.flight && rec.flight->name == name) theirs = rec.flight->answer;
    else rec.flight = KeeperRecords::QueryFlight{std::string(name), mine.get_future().share()};
  }
  if (theirs.valid()) return theirs.get();
  auto done = [&] {
    std::lock_guard g(rec.flight_mu);
    rec.flight.reset();
  };
  try {
    QueryResult r = [&]() -> QueryResult {
      auto run = powershell_run_encoded(keeper_query_script(name), limits);
      if (!run) return std::unexpected(run.error());
      return keeper_query_parse(run->out);
    }();
    done();
    mine.set_value(r);
    return r;
  } catch (...) {
    done();
    mine.set_exception(std::current_exception());
    throw;
  }
}

std::optional<KeeperTaskInfo> keeper_task_describe(KeeperRecords& r, std::string_view name) {
  return keeper_task_query(r, name).value_or(std::nullopt);
}

KeeperTaskState keeper_task_state(std::string_view name) {
  auto r = powershell_run_encoded(keeper_state_script(name));
  if (!r) return {};
  return keeper_state_parse(r->out);
}

std::optional<uint64_t> keeper_folder_count() {
  auto r = powershell_run_encoded(keeper_count_script());
  if (!r) return std::nullopt;
  return keeper_count_parse(r->out);
}

std::expected<void, KeeperError> keeper_folder_remove_if_empty() { return keeper_mapped(keeper_folder_script()); }

// ---- Life of the task

KeeperContext engine_keeper_settings(std::shared_ptr<KeeperRecords> records) {
  KeeperContext c;
  c.records = std::move(records);
  c.port_base = engine_link::engine_port_base(kit::kit_env_var("PORT_BASE"));
  c.dev_build = tillerd_io::engine_channel_classify(kit::kFlavour) != tillerd_io::ChannelClass::Release;
  c.distro_probe = [](const std::string& name) { return distro_presence_check(distro_wsl_command, name); };
  c.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return c;
}

bool keeper_task_exists(std::shared_ptr<KeeperRecords> records) {
  KeeperContext c = engine_keeper_settings(std::move(records));
  return keeper_task_describe(*c.records, keeper_task_name(c)).has_value();
}

namespace {

KeeperEnsureOutcome keeper_fallback(std::string reason, std::string kind) {
  return KeeperEnsureOutcome{KeeperEnsureOutcome::Kind::fallback, std::move(reason), std::move(kind)};
}

KeeperEnsureOutcome keeper_task_failed(const KeeperError& e) {
  return keeper_fallback(std::string(text::trim_ascii(e.code + " " + e.message)), "keeperFailed");
}

KeeperEnsureOutcome keeper_skip(std::string_view word) {
  keeper_log("INFO", "keeper.task op=register outcome=skipped reason=" + std::string(word));
  return keeper_fallback(std::string(word), "distroGone");
}

void keeper_pause(const KeeperContext& c, std::chrono::milliseconds d) {
  if (c.pause) c.pause(d);
  else std::this_thread::sleep_for(d);
}

}  // namespace

KeeperEnsureOutcome keeper_task_register_run(const KeeperContext& c, std::optional<std::string_view> reason,
                                             bool logon) {
  const std::string name = keeper_task_name(c);
  bool registered_logon = logon;
  {
    std::lock_guard g(c.records->removals->mu);
    if (c.distro.empty()) return keeper_skip("noDistro");
    if (c.records->removals->count > 0) return keeper_skip("distroRemoving");
    if (c.distro_probe && c.distro_probe(c.distro) == store_backend::DistroPresence::absent)
      return keeper_skip("distroAbsent");
    // The registration's own time: the wait for the lock and the presence
    // check are not part of it.
    const auto t0 = Clock::now();
    std::expected<void, KeeperError> r;
    if (logon) {
      r = keeper_task_register_direct(keeper_task_definition(c, true));
    } else {
      r = keeper_task_elevated_register(c.allow_elevation, keeper_register_script(keeper_task_definition(c, false)),
                                        "register", c.timings.elevated);
      if (!r && elevation_declined_code(r.error().code)) {
        keeper_log("INFO", "keeper.task mode=logon reason=elevationDeclined");
        registered_logon = true;
        r = keeper_task_register_direct(keeper_task_definition(c, true));
      }
    }
    if (!r) {
      keeper_log("WARN", "keeper.task op=register outcome=error code=" + r.error().code);
      return keeper_task_failed(r.error());
    }
    keeper_log("INFO", keeper_register_log_line(registered_logon, "ok", time::ms_since(t0), reason));
    c.set_trigger(registered_logon ? TriggerFlavour::logon : TriggerFlavour::startup);
  }
  const auto t1 = Clock::now();
  if (auto s = keeper_task_run_now(name); !s) {
    keeper_log("WARN", keeper_op_log_line("start", registered_logon, "error", time::ms_since(t1)));
    return keeper_task_failed(s.error());
  }
  keeper_log("INFO", keeper_op_log_line("start", registered_logon, "ok", time::ms_since(t1)));
  keeper_task_start(c, name, registered_logon);
  return KeeperEnsureOutcome{KeeperEnsureOutcome::Kind::registered, "", ""};
}

void keeper_task_start(const KeeperContext& c, std::string_view name, bool logon) {
  const std::string mode(mode_word(logon));
  // Whether the task stays up: true when running or undetermined.
  auto settles = [&](KeeperTaskState& last) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) keeper_pause(c, std::chrono::milliseconds(750));
      last = keeper_task_state(name);
      if (last.state != RunState::notRunning) return true;
    }
    return false;
  };
  KeeperTaskState st;
  if (settles(st)) return;
  keeper_log("WARN", "keeper.task op=start mode=" + mode + " outcome=exited attempt=1 last_result=0x" +
                         hex8(st.last_result));
  keeper_pause(c, std::chrono::seconds(3));
  if (auto r = keeper_task_run_now(name); !r) {
    keeper_log("WARN", keeper_op_log_line("start", logon, "error", 0) + " attempt=2 code=" + r.error().code);
    return;
  }
  if (settles(st)) {
    if (st.state == RunState::running) keeper_log("INFO", "keeper.task op=start mode=" + mode + " outcome=ok attempt=2");
    return;
  }
  keeper_log("WARN", "keeper.task op=start mode=" + mode + " outcome=exited attempt=2 last_result=0x" +
                         hex8(st.last_result));
}

namespace {

// The keeper's task is made, started and removed one call at a time (the
// records' ops lock): an ensure that read the task just before the user
// stopped the keeper must not register it again after the removal. The task
// is read outside it (a PowerShell that hangs then holds no one up but its
// own askers); each change under it moves the generation, and an ensure that
// finds it moved since its read reads the task again.

// Steps after the query: register a task that is absent, unreadable or
// whose action changed; start one that matches.
KeeperEnsureOutcome keeper_ensure_known(const KeeperContext& c, const std::string& name,
                                        const std::optional<KeeperTaskInfo>& info) {
  if (!info) return keeper_task_register_run(c, std::nullopt, false);
  KeeperTask want = keeper_task_definition(c, info->at_logon);
  if (want.program == info->action_program && want.arguments == info->action_arguments) {
    c.set_trigger(info->at_logon ? TriggerFlavour::logon : TriggerFlavour::startup);
    const auto t0 = Clock::now();
    auto r = keeper_task_run_now(name);
    if (!r) return keeper_task_failed(r.error());
    keeper_log("INFO", keeper_op_log_line("start", info->at_logon, "ok", time::ms_since(t0)));
    keeper_task_start(c, name, info->at_logon);
    return KeeperEnsureOutcome{KeeperEnsureOutcome::Kind::started, "", ""};
  }
  return keeper_task_register_run(c, "actionChanged", info->at_logon);
}

bool keeper_removal_pending(const KeeperContext& c) {
  std::lock_guard g(c.records->removals->mu);
  return c.records->removals->count > 0;
}

// The ensure's road after its checks: the task read (no lock held), then
// acted on under the lock, read again (twice at most) when another change
// came between. `hung`: the read timed out, and nothing was done.
struct ReadThenAct {
  KeeperEnsureOutcome outcome;
  std::optional<KeeperError> timeout;
  bool hung = false;
};
ReadThenAct keeper_ensure_read_then_act(const KeeperContext& c) {
  const std::string name = keeper_task_name(c);
  for (int attempt = 0;; ++attempt) {
    KeeperRecords& rec = *c.records;
    const uint64_t seen = rec.ops_generation.load();
    auto q = keeper_task_query(rec, name, c.timings.query);
    if (!q && q.error().code == kHresultTimeout) return ReadThenAct{{}, q.error(), true};
    std::lock_guard ops(rec.ops_mu);
    // The user stopped the keeper while this start was on its way.
    if (rec.stopped.load()) return ReadThenAct{keeper_fallback("keeperOff", "keeperOff"), std::nullopt, false};
    if (rec.ops_generation.load() != seen && attempt < 2) continue;
    ++rec.ops_generation;
    return ReadThenAct{keeper_ensure_known(c, name, q.value_or(std::nullopt)), std::nullopt, false};
  }
}

// The later ensure: one at a time; a second timeout leaves the task to the
// next engine start.
void keeper_retry_spawn(const KeeperContext& c) {
  bool expected = false;
  if (!c.records->retry_running.compare_exchange_strong(expected, true)) return;
  try {
    std::thread([c] {
      try {
        keeper_pause(c, c.timings.retry_after);
        if (!c.records->stopped.load() && !keeper_removal_pending(c)) {
          if (keeper_ensure_read_then_act(c).hung) keeper_log("WARN", "keeper.task op=query outcome=timeout retry=no");
        }
      } catch (...) {
      }
      c.records->retry_running.store(false);
    }).detach();
  } catch (...) {
    c.records->retry_running.store(false);
  }
}

}  // namespace

KeeperEnsureOutcome keeper_task_ensure(const KeeperContext& c) {
  if (keeper_removal_pending(c)) {
    keeper_log("INFO", "keeper.task op=register outcome=skipped reason=distroRemoving");
    return keeper_fallback("distroRemoving", "distroGone");
  }
  if (c.records->stopped.load()) return keeper_fallback("keeperOff", "keeperOff");
  ReadThenAct r = keeper_ensure_read_then_act(c);
  // A PowerShell that hangs would hang the elevated register too, for its
  // minutes, with the engine down all along.
  if (r.hung) {
    keeper_log("WARN", "keeper.task op=query outcome=timeout retry=later");
    keeper_retry_spawn(c);
    return keeper_task_failed(*r.timeout);
  }
  return r.outcome;
}

bool keeper_retry_running(const KeeperRecords& r) { return r.retry_running.load(); }

namespace {
std::expected<void, std::string> keeper_task_remove_locked(const KeeperContext& c);
}

namespace {
// The trigger of the task to remove, read before the lock is taken.
void keeper_trigger_learn(const KeeperContext& c) {
  if (c.trigger() != TriggerFlavour::undetermined) return;
  if (auto info = keeper_task_query(*c.records, keeper_task_name(c), c.timings.query).value_or(std::nullopt))
    c.set_trigger(info->at_logon ? TriggerFlavour::logon : TriggerFlavour::startup);
}
}  // namespace

std::expected<void, std::string> keeper_task_remove(const KeeperContext& c) {
  keeper_trigger_learn(c);
  std::lock_guard ops(c.records->ops_mu);
  return keeper_task_remove_locked(c);
}

namespace {
std::expected<void, std::string> keeper_task_remove_locked(const KeeperContext& c) {
  ++c.records->ops_generation;
  const std::string name = keeper_task_name(c);
  const bool logon = c.trigger() == TriggerFlavour::logon;
  const auto t0 = Clock::now();
  (void)keeper_task_stop(name);
  if (auto r = keeper_task_unregister(name); !r) return std::unexpected(r.error().code + " " + r.error().message);
  if (keeper_folder_count() == std::optional<uint64_t>(0)) (void)keeper_folder_remove_if_empty();
  keeper_log("INFO", keeper_op_log_line("remove", logon, "ok", time::ms_since(t0)));
  return {};
}
}  // namespace

std::string keeper_remove_error_debug(std::string_view text) {
  std::string s = "Failed(\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') s += '\\';
    if (ch == '\n') {
      s += "\\n";
      continue;
    }
    s += ch;
  }
  return s + "\")";
}

std::expected<void, std::string> engine_keeper_remove_task(EnginesState& es) {
  const KeeperContext c = engine_keeper_settings(es.keeper);
  keeper_trigger_learn(c);
  std::lock_guard ops(c.records->ops_mu);
  // Off before the task goes, so no start after this one registers it again;
  // a removal that fails leaves the keeper on, as it was.
  const bool was = c.records->stopped.exchange(true);
  auto r = keeper_task_remove_locked(c);
  if (!r) {
    c.records->stopped.store(was);
    return std::unexpected("keeperRemoveFailed: " + keeper_remove_error_debug(r.error()));
  }
  deploy::engine_keeper_outcome_set(*es.deploy, deploy::KeeperMode::app, std::string("keeperOff"), std::nullopt);
  return {};
}

void keeper_stale_sweep(const KeeperContext& c) {
  if (keeper_removal_pending(c)) return;
  const std::string name = keeper_task_name(c);
  // Read without the gate: a PowerShell that hangs must not hold up the
  // engine start, which asks the gate first.
  auto info = keeper_task_query(*c.records, name, c.timings.query).value_or(std::nullopt);
  if (!info) return;
  std::lock_guard g(c.records->removals->mu);
  if (c.records->removals->count > 0) return;
  // The arguments are read back as Windows reads a command line, so a
  // quoted hold script path with a blank does not shift the words.
  std::vector<std::string> words = text::windows_args_split(info->action_arguments);
  auto d = std::find(words.begin(), words.end(), "-d");
  if (d == words.end() || d + 1 == words.end()) return;
  if (!c.distro_probe || c.distro_probe(*(d + 1)) != store_backend::DistroPresence::absent) return;
  const auto t0 = Clock::now();
  (void)keeper_task_stop(name);
  auto r = keeper_task_unregister_plain(name);
  std::string line = "keeper.task op=remove mode=" + std::string(mode_word(info->at_logon)) + " outcome=" +
                     (r ? "ok" : "error") + " reason=distroAbsent dur_ms=" + std::to_string(time::ms_since(t0));
  if (r) {
    if (keeper_folder_count() == std::optional<uint64_t>(0)) (void)keeper_folder_remove_if_empty();
    keeper_log("INFO", line);
  } else {
    keeper_log("WARN", line + " code=" + r.error().code);
  }
}

void keeper_sweep_spawn(std::shared_ptr<KeeperRecords> records) {
  bool expected = false;
  if (!records->sweep_running.compare_exchange_strong(expected, true)) return;
  try {
    // The thread holds the records: it may still be leaving a query when
    // the app's state is gone.
    std::thread([records] {
      try {
        keeper_stale_sweep(engine_keeper_settings(records));
      } catch (...) {
      }
      records->sweep_running.store(false);
    }).detach();
  } catch (...) {
    records->sweep_running.store(false);
  }
}

bool keeper_sweep_running(const KeeperRecords& r) { return r.sweep_running.load(); }

}  // namespace quorrin::agents::keeper
