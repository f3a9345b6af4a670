/*
 * Answers the system's session-end messages on the main window and keeps one state shared by the
 * window procedure, two detached watchers and the user's reply. A query holds the spawn gate
 * unless an installer sent it, then takes a bypass or counts this PC's work; a veto sets the
 * reason, asks the page and starts the idle watcher. Flags claimed with an atomic exchange keep
 * these from being doubled by repeated queries. The idle watcher and the reply post the clearing
 * of the reason to the main thread. The install must come first, as it stores the handle and
 * attaches the procedure.
 */
#include "plugin/restart_gate/session_end.h"

#include <pthread.h>

#include <boost/json.hpp>

#include <thread>

#include "kit/exit_flag.h"
#include "kit/log.h"
#include "kit/spawn_gate.h"
#include "kit/window_mode.h"
#include "platform/session.h"
#include "plugin/window/show.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace shell = platform::shell;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

SessionEndState& session_end_state() {
  static SessionEndState st;
  return st;
}

namespace {

int bit(bool b) { return b ? 1 : 0; }

// Returns false when no thread can be made, so that the caller can take back the running flag it
// has already set. The name is captured as a pointer, which string literals satisfy.
bool thread_start(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      // Linux keeps 15 bytes of a thread's name: the rest is cut.
      pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Null until the install has stored a handle; the check reads that as no work and an unreachable
// engine, so nothing is vetoed.
AppState* gate_state(AppHandle* h) { return h ? h->state.get() : nullptr; }

void spawn_gate_resume_watch() {
  auto& st = session_end_state();
  std::optional<bool> last;
  while (kit::spawn_gate().held()) {
    bool down = platform::os_shutting_down();
    // `last` starts empty, so the first reading is logged and after it only changes are, not one
    // line per period.
    if (!last || *last != down) kit::info("spawn_gate.os_signal").kv("shutting_down", bit(down));
    last = down;
    if (kit::spawn_gate_session_ending(Clock::now())) {
      kit::spawn_gate_release("sessionContinues");
      break;
    }
    std::this_thread::sleep_for(st.timings.resume_period);
  }
  // While this is true queries do not start a watcher, so it is cleared on the way out for the
  // next one.
  st.resume_watch_running.store(false);
}

void shutdown_block_idle_watch() {
  auto& st = session_end_state();
  while (st.reason_set.load()) {
    std::this_thread::sleep_for(st.timings.idle_period);
    // The reason may have been cleared during the sleep; looking again saves a round of probes and
    // a second clearing.
    if (!st.reason_set.load()) break;
    auto t = restart_gate_this_pc_check(gate_state(st.app_handle.load()), RestartGateMode::watch, st.sources);
    // An engine that cannot be reached counts no work, so it lifts the block as well; the log line
    // tells the two cases apart.
    if (t.busy() == 0 && t.background() == 0) {
      kit::info("shutdown_block.idle").kv("engine_unreachable", bit(t.engine_unreachable));
      shutdown_block_clear_on_main();
      break;
    }
  }
  st.idle_watch_running.store(false);
}

}  // namespace

void shutdown_block_reason_clear(shell::Window& w) {
  // Only the caller that turns the flag from true to false touches the window and logs, so
  // clearing twice does no harm.
  if (!session_end_state().reason_set.exchange(false)) return;
  (void)w.set_shutdown_block_reason(std::nullopt);
  kit::info("shutdown_block.reason").kv("set", 0);
}

void shutdown_block_clear_on_main() {
  auto& st = session_end_state();
  AppHandle* h = st.app_handle.load();
  shell::Window* w = st.main_hwnd.load();
  // Without an installed guard, or once the window is destroyed, there is no reason left to clear.
  if (!h || !w) return;
  h->app->run_on_main([w] { shutdown_block_reason_clear(*w); });
}

void shutdown_block_reply(bool allow) {
  auto& st = session_end_state();
  // Reset for either answer, so that a later veto asks the page anew. After a refusal the reason
  // stays and the idle watcher goes on.
  st.asked.store(false);
  kit::info("shutdown_block.reply").kv("allow", bit(allow));
  if (!allow) return;
  {
    // The reply command runs off the main thread while a query may be reading the time there.
    std::lock_guard lk(st.allowed_mu);
    st.allowed_at = Clock::now();
  }
  shutdown_block_clear_on_main();
}

bool session_end_guard(shell::Window& w, int64_t lparam) {
  auto& st = session_end_state();
  const bool closeapp = (lparam & shell::wm::endsession_closeapp) != 0;
  const bool critical = (lparam & shell::wm::endsession_critical) != 0;
  const bool logoff = (lparam & shell::wm::endsession_logoff) != 0;
  if (!closeapp) {
    // Taken before the engines are counted, so the gate is already held while the check runs.
    kit::spawn_gate_hold(logoff ? "logoff" : "queryEndSession");
    if (!st.resume_watch_running.exchange(true) && !thread_start("spawn-gate-resume", spawn_gate_resume_watch)) {
      st.resume_watch_running.store(false);
      // With no watcher, a session that goes on without a cancel message would leave the gate
      // held, so it is opened at once.
      kit::spawn_gate_release("watcherFailed");
      kit::warn("spawn_gate.watch").kv("started", 0).kv("error", "spawnFailed");
    }
  }
  const bool exiting = kit::exit_in_progress().load();
  std::optional<Clock::time_point> allowed;
  {
    std::lock_guard lk(st.allowed_mu);
    allowed = st.allowed_at;
  }
  bool recently = false;
  if (allowed) {
    auto now = Clock::now();
    // Whole seconds are compared: 599.9 s counts as 599 and still passes, 600 s does not. A time
    // later than now counts as recent.
    recently = now < *allowed ||
               std::chrono::duration_cast<std::chrono::seconds>(now - *allowed) < st.timings.user_allow;
  }
  std::string_view bypass;
  bool busy = false, vetoed = false, busy_agent = false, background = false, unreachable = false;
  // The app's own exit goes first, then an installer's close, then the user's permission. None of
  // them probes an engine, so busy is logged as 0 even if agents are working.
  if (exiting) {
    bypass = "appExiting";
  } else if (closeapp || recently) {
    bypass = closeapp ? "installerClose" : "userAllowed";
  } else {
    auto t = restart_gate_this_pc_check(gate_state(st.app_handle.load()), RestartGateMode::query, st.sources);
    busy_agent = t.busy() != 0;
    background = t.background() != 0;
    busy = busy_agent || background;
    // Critical only drops the veto. The check still runs, so the log shows the work that was cut
    // off.
    vetoed = busy && !critical;
    unreachable = t.engine_unreachable;
  }
  {
    auto line = kit::info("shutdown_block.query");
    line.kv("busy", bit(busy)).kv("critical", bit(critical)).kv("vetoed", bit(vetoed));
    if (logoff) line.kv("logoff", 1);
    if (!bypass.empty()) line.kv("bypass", bypass);
    // An older engine can be busy while this PC's own is unreachable; the query is then judged by
    // that work, and this reason would mislead.
    if (unreachable && !busy) line.kv("reason", "engineUnreachable");
  }
  if (!vetoed) {
    shutdown_block_reason_clear(w);
    return true;
  }
  // The flag is claimed before the call and given back if the window refuses, so the next veto
  // tries again. The veto itself stands either way.
  if (!st.reason_set.exchange(true)) {
    if (w.set_shutdown_block_reason(std::string(kShutdownBlockReason))) {
      kit::info("shutdown_block.reason").kv("set", 1);
    } else {
      st.reason_set.store(false);
      kit::warn("shutdown_block.reason").kv("set", 0).kv("error", "createFailed");
    }
  }
  AppHandle* h = st.app_handle.load();
  if (!st.asked.exchange(true)) {
    // Starts out as an error, so a missing handle takes the same path as a failed emit: asked is
    // reset and the next veto asks again.
    std::expected<void, std::string> sent = std::unexpected(std::string("no app"));
    if (h) {
      kit::kit_window_mode_ensure();
      if (kit::kit_window_mode() == kit::WindowMode::normal)
        if (auto* main = h->app->window("main")) window_show_focus(*main);
      sent = h->app->emit(kRestartRequested, bj::object{{"busyAgent", busy_agent}, {"backgroundProcess", background}});
    }
    if (!sent) {
      st.asked.store(false);
      kit::warn("shutdown_block.ask").kv("emitted", 0).kv("error", sent.error());
    }
  }
  if (!st.idle_watch_running.exchange(true) && !thread_start("shutdown-block-watch", shutdown_block_idle_watch)) {
    st.idle_watch_running.store(false);
    kit::warn("shutdown_block.watch").kv("started", 0).kv("error", "spawnFailed");
  }
  return false;
}

shell::SubclassProc session_end_subclass_proc() {
  return [](shell::Window& w, uint32_t msg, uint64_t wparam, int64_t lparam, const shell::DefProc& next) -> intptr_t {
    namespace wm = shell::wm;
    if (msg == wm::query_end_session) {
      try {
        // No exception may leave a window procedure, so a guard that throws lets the session end.
        return session_end_guard(w, lparam) ? 1 : 0;
      } catch (...) {
        kit::warn("shutdown_block.query").kv("error", "panicked").kv("vetoed", 0);
        return 1;
      }
    }
    if (msg == wm::end_session) {
      if (wparam != 0) kit::info("spawn_gate.session_ending").kv("confirmed", 1);
      else kit::spawn_gate_release("endSessionCancelled");
    } else if (msg == wm::nc_destroy) {
      w.subclass_remove(kSessionEndSubclassId);
      // From here on a clearing posted by a watcher or the reply finds no window and does nothing.
      session_end_state().main_hwnd.store(nullptr);
    }
    return next();
  };
}

void session_end_install(const AppHandle& h) {
  auto& st = session_end_state();
  shell::Window* main = h.app ? h.app->window("main") : nullptr;
  if (!main) {
    kit::warn("shutdown_block.installed").kv("ok", 0).kv("error", "noMainWindow");
    return;
  }
  auto* copy = new AppHandle(h);
  AppHandle* none = nullptr;
  // The first install wins; a later one frees its copy and leaves. The handle is stored before the
  // procedure is attached, because a query can arrive as soon as it is.
  if (!st.app_handle.compare_exchange_strong(none, copy)) {
    delete copy;
    return;
  }
  if (main->subclass_attach(kSessionEndSubclassId, session_end_subclass_proc())) {
    st.main_hwnd.store(main);
    kit::info("shutdown_block.installed").kv("ok", 1);
  } else {
    kit::warn("shutdown_block.installed").kv("ok", 0).kv("error", "subclassFailed");
  }
}

namespace {

struct RestartGateReplyArgs {
  bool allow = false;
};
constexpr auto json_record(std::type_identity<RestartGateReplyArgs>) {
  return json::record<RestartGateReplyArgs>("restart gate reply", json::field("allow", &RestartGateReplyArgs::allow));
}

}  // namespace

void restart_gate_commands_install(Dispatcher& d) {
  // Runs as an async command, which is why the reply locks the allow time and posts its window
  // work to the main thread.
  d.declare<RestartGateReplyArgs>("restart_gate_reply", RunOn::Async, [](const Call&, RestartGateReplyArgs a) -> CommandResult {
     shutdown_block_reply(a.allow);
     return nullptr;
   }).returns<void>();
}

}  // namespace quorrin::agents
