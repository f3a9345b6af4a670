/*
 * Starts a command in a window of an agent's tmux session, follows it to its end and reports its
 * changes to the page. command_run_start enters the run in the shared registry, has
 * command_run_launcher set up directory, window and pipe, then hands the run to a detached
 * collector thread, which polls the host, fetches the output and marks the run finished. A cancel
 * call just sets the run's flag; the start and the collector act on it. Registry locks are held
 * for a change or a copy, and events go out after release. A finished run stays listed until it is
 * acknowledged.
 */
#include "plugin/command_run/runs.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/json/write.h"
#include "base/crypto/crypto.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/command_run/host_scripts.h"
#include "plugin/command_run/shell.h"
#include "plugin/command_run/tmux_exec.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/events.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/tmux/pane_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::command_run {

namespace bj = boost::json;
using agents::CommandRun;
using agents::CommandRunPane;
using agents::CommandRuns;
using transport::HostTransport;
using SteadyClock = std::chrono::steady_clock;

// Handed out by reference, which a collector keeps: a change also reaches runs in progress, except
// for the poll interval, copied when the collector starts.
CommandRunTimings& command_run_timings() {
  static CommandRunTimings t;
  return t;
}

bj::value command_run_status_to_json(const CommandRun& r) { return agents::answer_value(r); }

namespace {

constexpr std::string_view kSocket = "quorrin";

// A missing event channel or a failed emit is logged and nothing more, so the page may miss a
// change; the registry still has it for the list call.
void run_emit(AppState& st, std::string_view agent_id, const CommandRun& r) {
  std::string name = "gui:command:" + std::string(agent_id);
  agents::EmitResult e = std::unexpected(std::string("no page events"));
  if (st.events) e = agents::emit_event(*st.events, name, command_run_status_to_json(r));
  if (!e) kit::warn("gui.command_emit").kv("agent", agent_id).kv("run", r.run_id).text(" err=" + e.error());
}

void run_remove(CommandRuns& runs, std::string_view run_id) {
  auto g = runs.runs.lock();
  g->erase(std::string(run_id));
}

// Changes an entry under the registry lock and returns a copy of its status, so that the caller
// can emit it after release. No value means the entry is gone, and the callers then emit nothing.
// f runs inside the lock and must not take it again or wait on a host.
std::optional<CommandRun> run_update(CommandRuns& runs, std::string_view run_id,
                                     const std::function<void(agents::CommandRunEntry&)>& f) {
  auto g = runs.runs.lock();
  auto it = g->find(std::string(run_id));
  if (it == g->end()) return std::nullopt;
  f(it->second);
  return it->second.status;
}

// The shell spec's interpreter words for the requested shell.
std::vector<std::string> interpreter_words(bool login, std::string_view shell) {
  // The wrapper adds the script's path after these words. For the login zsh that makes the path $0
  // of the small sh script, which is why it passes "$0" on; where zsh is not installed it falls
  // back to bash. A shell name other than zsh means bash.
  if (login) {
    if (shell == "zsh")
      return {"sh", "-c",
              "if command -v zsh >/dev/null 2>&1; then exec zsh -l \"$0\"; else exec bash -l \"$0\"; fi"};
    return {"bash", "-l"};
  }
  if (shell == "zsh") return {"zsh"};
  return {"bash"};
}

struct LaunchRequest {
  std::string project_id, agent_id, shell, script;
  StartContext ctx;
};

// Brings the run up in a fixed order: session, run directory, window with the waiting wrapper,
// pipe, go file. The script starts with the last of these, so a failure before it means that no
// line of it ran. Errors before the directory is known return directly; later ones pass through
// fail, which undoes the window and the directory.
std::expected<CommandRunPane, std::string> command_run_launcher(AppState& st, const LaunchRequest& q) {
  if (auto c = command_run_warn_start_timeout(q.ctx, "preflight"); !c) return std::unexpected(c.error());
  auto spec = chat_shell_command_build(st, q.project_id, q.agent_id);
  if (!spec) return std::unexpected(spec.error());
  // The shell session this run may create names the agent's port slot.
  if (auto r = chat_shell_pane_reserve_slot(st, *spec); !r) return std::unexpected(r.error());
  if (auto c = command_run_warn_start_timeout(q.ctx, "resolve"); !c) return std::unexpected(c.error());
  std::string session = chat_shell_session_name(spec->project_id, q.agent_id);
  // The lock the shell's open and prewarm take; tried, never waited on, so
  // the deadline and the cancel flag stay in force.
  auto lock = st.get<agents::PlaceState>().session_locks.get(chat_shell_key(q.agent_id));
  std::unique_lock held(*lock, std::defer_lock);
  while (!held.try_lock()) {
    auto left = command_run_warn_start_timeout(q.ctx, "spawn-guard");
    if (!left) return std::unexpected(left.error());
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(*left, std::chrono::milliseconds(10)));
  }
  // The probe and the session's creation run their tmux commands through
  // the launch's executor: refused or ended by the cancel flag and the
  // start deadline.
  const CommandRunTmuxExec exec(q.ctx.cancel, q.ctx.deadline);
  auto probe = tmux::tmux_probe_session(exec.runner(), spec->transport, session);
  if (!probe) {
    // The executor's error may just be the cancel or the deadline at work; asking again gives
    // those their own words in place of tmux's.
    if (auto c = command_run_warn_start_timeout(q.ctx, "probe"); !c) return std::unexpected(c.error());
    return std::unexpected(probe.error());
  }
  if (*probe == tmux::SessionProbe::Unreachable) return std::unexpected(std::string("hostUnreachable"));
  if (*probe == tmux::SessionProbe::Gone)
    if (auto r = chat_shell_pane_create(st, *spec, session, 24, 80, exec.runner()); !r) {
      if (auto c = command_run_warn_start_timeout(q.ctx, "build"); !c) return std::unexpected(c.error());
      return std::unexpected(r.error());
    }
  if (auto c = command_run_warn_start_timeout(q.ctx, "session"); !c) return std::unexpected(c.error());
  // The session now exists, which is what the lock was needed for here; the steps below no longer
  // keep the shell from opening.
  held.unlock();

  auto dir = command_run_start_step(q.ctx, command_run_script_command(spec->transport, kPrepareScript, {}), q.script,
                                    "prepare");
  if (!dir) {
    // These two words pass through; another error, such as "prepare failed (status 1)", becomes
    // runStartFailed.
    if (dir.error() == "hostUnreachable" || dir.error() == "runCancelled") return std::unexpected(dir.error());
    return std::unexpected(std::string("runStartFailed"));
  }
  std::string run_dir(text::utf8_lossy(*dir));
  while (!run_dir.empty() && (run_dir.back() == '\n' || run_dir.back() == '\r' || run_dir.back() == ' '))
    run_dir.pop_back();
  // The path goes into later commands, the recursive delete among them, so anything but a plain
  // absolute path ends the start before it is used.
  if (!run_dir_valid(run_dir)) return std::unexpected(std::string("runStartFailed"));

  std::optional<std::string> pane_id;
  tmux::TmuxEndpoint ep{std::string(kSocket), spec->transport};
  // Undoes the window, if its pane is known, and the directory, then hands back the original error
  // whatever the undo gives. Neither call takes the start's flag or deadline, so the undo is also
  // attempted for a start that was cancelled or ran out of time.
  auto fail = [&](std::string e) -> std::expected<CommandRunPane, std::string> {
    if (pane_id) (void)tmux::tmux_kill_pane(ep, *pane_id);
    (void)tmux::command_run_exec_capture(command_run_script_command(spec->transport, kCleanupScript, {run_dir}),
                                         "cleanup");
    return std::unexpected(std::move(e));
  };
  using transport::tmux_escape, transport::TmuxWord;
  // -d leaves the session's current window selected, the = asks for the exact session name where
  // tmux would also accept a prefix, and -P with -F prints the new pane's id. The pagers become
  // cat because one waiting for a key would hold the run up.
  std::vector<std::string> w{"-L", std::string(kSocket), "new-window", "-d", "-t", "=" + session + ":", "-n", "qr-run",
                             "-c", tmux_escape(spec->cwd, TmuxWord::Format), "-P", "-F", "#{pane_id} #{window_id}",
                             "-e", "PAGER=cat", "-e", "GIT_PAGER=cat", "-e", "GH_PAGER=cat"};
  // Without a login shell the window gets this process's PATH, as the tmux server may have been
  // started with another.
  if (!spec->login)
    if (const char* path = std::getenv("PATH"); path && text::utf8_valid(path)) {
      w.emplace_back("-e");
      w.push_back(tmux_escape("PATH=" + std::string(path)));
    }
  for (const auto& x : {std::string("sh"), std::string("-c"), std::string(kWrapperScript), std::string("qr-run"), run_dir})
    w.push_back(tmux_escape(x));
  // For bash the window runs sh -c <wrapper> qr-run <dir> bash: the wrapper takes the directory as
  // $1, shifts it off and calls bash <dir>/script.
  for (auto& x : interpreter_words(spec->login, q.shell)) w.push_back(tmux_escape(x));
  auto made = command_run_start_step(q.ctx, transport::transport_tmux_command(spec->transport, w), std::nullopt,
                                     "new-window");
  if (!made) return fail(made.error());
  // Takes the first word that begins with %, so "%12 @7" gives %12 and other words before it are
  // passed over.
  for (size_t i = 0; i < made->size();) {
    while (i < made->size() && std::isspace(static_cast<unsigned char>((*made)[i]))) ++i;
    size_t b = i;
    while (i < made->size() && !std::isspace(static_cast<unsigned char>((*made)[i]))) ++i;
    if (i > b && (*made)[b] == '%') {
      pane_id = made->substr(b, i - b);
      break;
    }
  }
  // The pane cannot be killed without its id, but with no go file its wrapper gives up by itself.
  if (!pane_id) return fail("runStartFailed");
  // Has to succeed before the go file is written, or the first output would be missing from the
  // capture.
  auto piped = command_run_start_step(
      q.ctx,
      transport::transport_tmux_command(spec->transport, {"-L", std::string(kSocket), "pipe-pane", "-O", "-t", *pane_id,
                                                          transport::tmux_escape(command_run_pipe_command(run_dir))}),
      std::nullopt, "pipe-pane");
  if (!piped) return fail(piped.error());
  auto go = command_run_start_step(q.ctx, command_run_script_command(spec->transport, kGoScript, {run_dir}),
                                   std::nullopt, "go");
  if (!go) return fail(go.error());
  return CommandRunPane{run_dir, *pane_id, spec->transport, spec->login, spec->remote, spec->host_label};
}

bool agent_exists(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  return vuvudazid::agent_find(cell.doc, agent_id) != nullptr;
}

// What the detached thread needs, held by value except for st and runs, which must both outlive
// it. cancel is the same flag that the registry entry holds.
struct CollectorContext {
  AppState* st;
  CommandRuns* runs;
  std::string agent_id, run_id;
  CommandRunPane pane;
  std::shared_ptr<std::atomic<bool>> cancel;
  // The agent counts as launching until its run ends, so a cleanup never
  // takes the clone from under a running script.
  std::optional<engine_link::LaunchGuard> guard;
};

void mark_needs_input(const CollectorContext& c, std::optional<std::string_view> reason) {
  if (reason)
    kit::info("gui.command_needs_input").kv("agent", c.agent_id).kv("run", c.run_id).kv("reason", *reason);
  auto copy = run_update(*c.runs, c.run_id,
                         [&](agents::CommandRunEntry& e) { e.status.state = reason ? "needsInput" : "running"; });
  if (copy) run_emit(*c.st, c.agent_id, *copy);
}

// Counted among the state's background threads, so the state outlives it;
// false when the state is already stopping.
bool collector_enter(AppState& st) {
  auto& bg = st.background;
  std::lock_guard lk(bg.mu);
  if (bg.stop) return false;
  ++bg.live;
  return true;
}
// Notifies with the lock still held, so a waiter that sees live reach zero cannot tear the state
// down in the middle of the call. The thread must not touch the state after this.
void collector_leave(AppState& st) {
  auto& bg = st.background;
  std::lock_guard lk(bg.mu);
  --bg.live;
  bg.cv.notify_all();
}
// Sleeps unless the state stops first; false once it stopped.
bool collector_sleep(AppState& st, std::chrono::milliseconds d) {
  auto& bg = st.background;
  std::unique_lock lk(bg.mu);
  return !bg.cv.wait_for(lk, d, [&] { return bg.stop.load(); });
}

// Polls until the run has an exit status, its pane is gone or the host is lost, then collects the
// output and writes the final status. When the state stops during a sleep it returns at once: the
// entry keeps its last state, and the run directory stays on the host.
void command_run_collector(CollectorContext c) {
  AppState& st = *c.st;
  const auto& T = command_run_timings();
  // The reported duration runs from here, not from the page's call, and includes the wait for the
  // output and its fetch.
  auto started = SteadyClock::now();
  auto last_good = started;
  auto last_change = started;
  uint64_t last_size = 0;
  std::optional<std::pair<uint64_t, uint64_t>> last_cursor;
  bool ctrl_c_sent = false, killed = false, streak = false, quiet_examined = false, lost = false;
  std::optional<SteadyClock::time_point> cancel_seen;
  std::optional<std::string> input_reason;
  std::optional<PaneObservation> final_obs;
  auto poll = c.pane.login ? T.poll_login : T.poll_native;
  tmux::TmuxEndpoint ep{std::string(kSocket), c.pane.transport};

  while (true) {
    // Ctrl-C goes out on the first pass that sees the flag and again on later ones until the call
    // succeeds; from kill_after on the pane is killed, retried in the same way. The loop does not
    // end here: the observation below has to show that the run is over.
    if (c.cancel->load() && !killed) {
      if (!cancel_seen) cancel_seen = SteadyClock::now();
      if (!ctrl_c_sent) ctrl_c_sent = tmux::tmux_send_ctrl_c(ep, c.pane.pane_id).has_value();
      if (SteadyClock::now() - *cancel_seen >= T.kill_after) killed = tmux::tmux_kill_pane(ep, c.pane.pane_id).has_value();
    }
    auto obs = command_run_observe_pane(c.pane.transport, kSocket, c.pane.run_dir, c.pane.pane_id);
    if (!obs) {
      // Single failures are tolerated; the run is lost when no observation has succeeded for
      // lost_after. A good one starts that time anew.
      if (SteadyClock::now() - last_good >= T.lost_after) {
        lost = true;
        break;
      }
      if (!collector_sleep(st, poll)) return;
      continue;
    }
    last_good = SteadyClock::now();
    if (obs->exit) {
      final_obs = *obs;
      break;
    }
    // A pane that is dead or missing without an exit file needs two such observations, with no
    // live one between, because a tmux call that failed once looks the same as a pane that is
    // gone.
    if (!obs->pane_dead || *obs->pane_dead) {
      if (streak) {
        final_obs = *obs;
        break;
      }
      streak = true;
    } else {
      streak = false;
    }
    // The capture writes in whole blocks, so a few bytes typed at a prompt
    // may not show in its size for a long while: the cursor moving counts
    // as output too.
    std::optional<std::pair<uint64_t, uint64_t>> cursor;
    // Without a pane line the coordinates are just defaults and would look like a jump to 0,0.
    if (obs->pane_dead) cursor = std::pair{obs->cursor_x, obs->cursor_y};
    bool cursor_moved = cursor && last_cursor && *cursor != *last_cursor;
    if (cursor) last_cursor = cursor;
    if (obs->size != last_size || cursor_moved) {
      last_size = obs->size;
      last_change = SteadyClock::now();
      quiet_examined = false;
      if (input_reason) {
        input_reason.reset();
        mark_needs_input(c, std::nullopt);
      }
    } else if (!input_reason && !quiet_examined && SteadyClock::now() - last_change >= T.quiet) {
      // Reached on the first observation without a pane, while the second is still awaited; there
      // is no screen to examine.
      if (!obs->pane_dead) {
        quiet_examined = true;
      } else if (obs->alternate_on && *obs->alternate_on) {
        // A full-screen program, such as an editor or a pager, that has gone quiet is taken to
        // wait for a key.
        input_reason = "alternate";
        quiet_examined = true;
      } else if (auto cap = tmux::tmux_capture_cursor_row(ep, c.pane.pane_id)) {
        // A capture that fails leaves quiet_examined unset, so the next pass tries again; after
        // one that works the screen is not read again until the size or the cursor changes.
        if (prompt_on_cursor_row(cap->text, cap->cursor_row)) input_reason = "prompt";
        quiet_examined = true;
      }
      if (input_reason) mark_needs_input(c, *input_reason);
    }
    if (!collector_sleep(st, poll)) return;
  }

  FetchedOutput fetched;
  bool fetch_failed = false;
  if (!lost) {
    // The capture's end marker: its input is closed once after a while, and
    // the wait is bounded.
    auto wait_start = SteadyClock::now();
    bool pipe_stopped = false;
    // The exit file says that the script ended, not that its last output has reached the files;
    // done says that, and the last observation may already carry it.
    bool done = final_obs && final_obs->done;
    while (!done) {
      auto waited = SteadyClock::now() - wait_start;
      if (waited >= T.pipe_stop_after && !pipe_stopped) {
        // Called without a command, this closes the pipe; the capture then reads the end of its
        // input and writes done.
        tmux::tmux_pipe_pane(ep, c.pane.pane_id);
        pipe_stopped = true;
      }
      // Past the bound the fetch goes ahead with what is in the files, so a missing marker delays
      // the result but does not prevent it.
      if (waited >= T.done_bound) {
        kit::warn("gui.command_collector_late").kv("wait_ms", static_cast<uint64_t>(T.done_bound.count()));
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(T.done_bound - waited);
      if (!collector_sleep(st, std::min(poll, left))) return;
      if (auto o = command_run_observe_pane(c.pane.transport, kSocket, c.pane.run_dir, c.pane.pane_id); o && o->done)
        done = true;
    }
    auto cmd = command_run_script_command(
        c.pane.transport, kFetchScript,
        {c.pane.run_dir, std::to_string(kHeadBytes), std::to_string(kFetchTail), std::to_string(kFetchWhole)});
    // The cap leaves 262144 - 262016 = 128 bytes for the header above the largest output sent
    // whole. Raising kFetchWhole without kFetchCap would make such a fetch count as truncated and
    // fail.
    kit::SubprocessOptions opts{.timeout = std::chrono::seconds(15),
                                .grace = std::chrono::seconds(2),
                                .stdout_cap = kFetchCap,
                                .stderr_cap = kFetchCap,
                                .stderr_keep_tail = true,
                                .stop_on_stdout_overflow = true};
    auto run = kit::subprocess_run(cmd, std::nullopt, opts);
    std::string err;
    if (!run) err = run.error().kind == kit::RunError::Kind::Stopped ? "fetchTimedOut" : "fetchFailed";
    else if (run->exit_code == 255) err = "hostUnreachable";
    else if (run->exit_code != 0 || run->out.truncated) err = "fetchFailed";
    else if (auto f = fetch_parse(run->out.bytes)) fetched = std::move(*f);
    else err = f.error();
    if (!err.empty()) {
      kit::warn("gui.command_fetch_failed").text(" err=" + err);
      fetch_failed = true;
      fetched = {};
    }
    (void)tmux::command_run_exec_capture(command_run_script_command(c.pane.transport, kCleanupScript, {c.pane.run_dir}),
                                         "cleanup");
    // tmux can be set to keep a pane after its process ended; such a dead one is closed here.
    if (final_obs && final_obs->pane_dead && *final_obs->pane_dead) (void)tmux::tmux_kill_pane(ep, c.pane.pane_id);
  }

  uint64_t took = time::ms_since(started);
  if (cancel_seen)
    kit::info("gui.command_cancelled")
        .kv("agent", c.agent_id)
        .kv("run", c.run_id)
        .kv("escalated", killed ? "true" : "false");
  // For an agent that was closed meanwhile the entry goes without a finished state or an event.
  if (!agent_exists(st, c.agent_id)) {
    run_remove(*c.runs, c.run_id);
    kit::info("gui.command_dropped").kv("agent", c.agent_id).kv("run", c.run_id).kv("reason", "agentClosed");
    return;
  }
  RenderedOutput out = render_output(fetched);
  std::optional<int32_t> exit_code = final_obs ? final_obs->exit : std::nullopt;
  std::optional<std::string> note;
  // The first that applies wins. A cancelled run without a status gets no note about that, since
  // it is an expected end.
  if (lost) note = "Lost connection to " + c.pane.host_label.value_or("the remote host");
  else if (!exit_code && !cancel_seen) note = "Command ended without an exit status";
  else if (fetch_failed) note = "Output could not be read";
  if (lost) kit::warn("gui.command_failed").kv("agent", c.agent_id).kv("run", c.run_id).kv("err", "hostUnreachable");
  uint64_t total = fetched.total;
  kit::info("gui.command_finished")
      .kv("agent", c.agent_id)
      .kv("run", c.run_id)
      .kv("exit", exit_code ? std::to_string(*exit_code) : std::string("none"))
      .kv("cancelled", cancel_seen ? "true" : "false")
      .kv("took_ms", took)
      .kv("out_chars", static_cast<uint64_t>(utf8_chars(out.text)))
      .kv("truncated", out.truncated ? "true" : "false")
      .kv("total_bytes", total)
      .kv("retained_bytes", static_cast<uint64_t>(fetched.head.size() + fetched.tail.size()));
  // State and results change under one lock, so a list call sees either the earlier status or the
  // complete one. From here on the entry can be acknowledged.
  auto copy = run_update(*c.runs, c.run_id, [&](agents::CommandRunEntry& e) {
    e.status.state = "finished";
    e.status.exit_code = exit_code;
    e.status.cancelled = cancel_seen.has_value();
    e.status.output = out.text;
    e.status.duration_ms = took;
    e.status.note = note;
    e.status.truncated = out.truncated;
    e.status.total_bytes = total;
  });
  if (copy) run_emit(st, c.agent_id, *copy);
}

}  // namespace

// Blocks until the command has been let go or the start has failed, and returns the run's id
// without waiting for its end. The run is entered and announced before any work on the host, so
// that the page can list and cancel it while it starts.
std::expected<std::string, std::string> command_run_start(AppState& st, CommandRuns& runs, std::string_view project_id,
                                                          std::string_view agent_id, std::string_view script,
                                                          const std::optional<std::vector<std::string>>& steps,
                                                          std::string_view shell, std::string_view anchor) {
  std::vector<std::string> kept;
  // Blank steps are dropped; if none is left, script is used as though no steps had been given.
  if (steps)
    for (const auto& s : *steps)
      if (!text::trim_ascii(s).empty()) kept.push_back(s);
  std::string to_run, shown;
  if (kept.empty()) {
    if (text::trim_ascii(script).empty()) return std::unexpected(std::string("emptyScript"));
    to_run = std::string(script) + "\n";
    shown = std::string(script);
  } else {
    for (size_t i = 0; i < kept.size(); ++i) {
      to_run += kept[i];
      to_run += kStepSeparator;
      if (i) shown += "\n";
      shown += kept[i];
    }
  }
  std::string run_id = crypto::uuid_v4();
  size_t chars = utf8_chars(shown);
  agents::CommandRunEntry entry;
  entry.agent_id = std::string(agent_id);
  entry.status.run_id = run_id;
  entry.status.anchor = std::string(anchor);
  entry.status.script = shown;
  entry.status.state = "starting";
  // The flag and the first status are taken before entry is moved into the map. The flag is
  // shared, so a cancel call on the entry reaches the start and the collector.
  auto cancel = entry.cancel;
  CommandRun first = entry.status;
  {
    auto g = runs.runs.lock();
    (*g)[run_id] = std::move(entry);
  }
  run_emit(st, agent_id, first);
  // One deadline covers the wait for the lock below and the launch together.
  StartContext ctx{cancel, SteadyClock::now() + command_run_timings().start_deadline};

  auto owners = agents::agent_owners_dir(st);
  std::expected<CommandRunPane, std::string> launched = std::unexpected(std::string("runStartFailed"));
  std::optional<engine_link::LaunchGuard> run_guard;
  {
    // Held shared, so several runs of one agent may start side by side while an exclusive holder
    // keeps them out. Polled, like the session lock, so that cancel and deadline still apply.
    auto life = st.get<agents::PlaceState>().lifecycle_locks.get(agent_id);
    std::shared_lock<std::shared_mutex> held(*life, std::defer_lock);
    std::optional<std::string> failure;
    while (!held.try_lock()) {
      auto left = command_run_warn_start_timeout(ctx, "permit");
      if (!left) {
        failure = left.error();
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(*left, std::chrono::milliseconds(10)));
    }
    if (failure) {
      launched = std::unexpected(*failure);
    } else {
      // The launch counts the agent as launching until it ends, whatever
      // its outcome.
      auto guard = engine_link::launch_guard_acquire(st.launch_guards, std::string(agent_id));
      // Remembered so that a launch stopped by the gate gives back a lease that this claim took,
      // and leaves one that was there before.
      bool held_before = agents::agent_owner_lease_held(st, agent_id);
      if (auto refusal = agents::agent_check_owner(agents::agent_owner_claim(st, owners, agent_id))) {
        launched = std::unexpected(*refusal);
      } else {
        std::optional<std::string> gate;
        {
          auto& cell = st.vuvudazid->document;
          std::lock_guard lk(cell.mutex);
          if (!cell.poisoned.load()) gate = agents::agent_launch_cleanup_check(cell.doc, project_id, agent_id);
        }
        if (gate) {
          kit::info("thread.launch_abandoned").kv("agent", agent_id).kv("reason", gate->substr(0, gate->find(':')));
          if (!held_before) (void)agents::agent_owner_lease_remove(st, agent_id);
          launched = std::unexpected(*gate);
        } else {
          launched = command_run_launcher(st, LaunchRequest{std::string(project_id), std::string(agent_id),
                                                            std::string(shell), to_run, ctx});
        }
      }
      // Taken before the launch's own guard is released, so there is no moment at which the agent
      // looks idle while its script already runs. The collector carries this one.
      if (launched) run_guard.emplace(engine_link::launch_guard_acquire(st.launch_guards, std::string(agent_id)));
      engine_link::agent_launch_guard_release(guard);
    }
  }
  // A failed start leaves no entry: later calls with this id get runNotFound, and the event with
  // startFailed, its error as the note, is the last one for the run.
  if (!launched) {
    std::optional<CommandRun> last;
    {
      auto g = runs.runs.lock();
      if (auto it = g->find(run_id); it != g->end()) {
        last = it->second.status;
        g->erase(it);
      }
    }
    if (!last) last = first;
    last->state = "startFailed";
    last->note = launched.error();
    run_emit(st, agent_id, *last);
    kit::warn("gui.command_failed").kv("agent", agent_id).kv("run", run_id).text(" err=" + launched.error());
    return std::unexpected(launched.error());
  }
  // Pane and state are set together, so a running entry has a pane. A cancel that came after the
  // last launch step has just set the flag; the collector acts on it in its first pass.
  auto copy = run_update(runs, run_id, [&](agents::CommandRunEntry& e) {
    e.pane = *launched;
    e.status.state = "running";
  });
  if (copy) run_emit(st, agent_id, *copy);
  kit::info("gui.command_started")
      .kv("agent", agent_id)
      .kv("run", run_id)
      .kv("remote", launched->remote ? "true" : "false")
      .kv("steps", static_cast<uint64_t>(kept.size()))
      .kv("chars", static_cast<uint64_t>(chars));
  if (collector_enter(st)) {
    CollectorContext cc{&st, &runs, std::string(agent_id), run_id, *launched, cancel, std::move(run_guard)};
    std::thread([cc = std::move(cc)]() mutable {
      // Kept aside because cc is moved away. The context with its guard is destroyed when the
      // collector returns, before collector_leave lets the state end.
      AppState& s = *cc.st;
      command_run_collector(std::move(cc));
      collector_leave(s);
    }).detach();
  }
  return run_id;
}

namespace {

struct RunArgs {
  std::string project_id, agent_id, script;
  // May be absent; a non-blank step here takes precedence over script.
  std::optional<std::vector<std::string>> steps;
  std::string shell, anchor;
};
constexpr auto json_record(std::type_identity<RunArgs>) {
  return json::record<RunArgs>("gui_run_command", json::field("projectId", &RunArgs::project_id),
                               json::field("agentId", &RunArgs::agent_id), json::field("script", &RunArgs::script),
                               json::field("steps", &RunArgs::steps, json::optional),
                               json::field("shell", &RunArgs::shell), json::field("anchor", &RunArgs::anchor));
}

struct ShowArgs {
  std::string project_id, agent_id, run_id;
  uint16_t rows = 0, cols = 0;
};
constexpr auto json_record(std::type_identity<ShowArgs>) {
  return json::record<ShowArgs>("gui_show_command", json::field("projectId", &ShowArgs::project_id),
                                json::field("agentId", &ShowArgs::agent_id), json::field("runId", &ShowArgs::run_id),
                                json::field("rows", &ShowArgs::rows), json::field("cols", &ShowArgs::cols));
}

struct RunIdArgs {
  std::string agent_id, run_id;
};
constexpr auto json_record(std::type_identity<RunIdArgs>) {
  return json::record<RunIdArgs>("command run", json::field("agentId", &RunIdArgs::agent_id),
                                 json::field("runId", &RunIdArgs::run_id));
}

struct ShellArgs {
  std::string project_id, agent_id;
  uint16_t rows = 0, cols = 0;
};
constexpr auto json_record(std::type_identity<ShellArgs>) {
  return json::record<ShellArgs>("gui_open_shell", json::field("projectId", &ShellArgs::project_id),
                                 json::field("agentId", &ShellArgs::agent_id), json::field("rows", &ShellArgs::rows),
                                 json::field("cols", &ShellArgs::cols));
}

// The run just started, named as its later calls name it.
struct RunStarted {
  std::string run_id;
};
constexpr auto json_record(std::type_identity<RunStarted>) {
  return json::record<RunStarted>("run started", json::field("runId", &RunStarted::run_id));
}

agents::CommandResult run_command(const agents::Call& c, RunArgs a) {
  auto r = command_run_start(c.state, c.runs, a.project_id, a.agent_id, a.script, a.steps, a.shell, a.anchor);
  if (!r) return std::unexpected(r.error());
  return agents::answer_value(RunStarted{*r});
}

// Selects the run's window before it opens the shell, so that the shell comes up on the run. The
// pane is copied out first, because the tmux call and the opening may take long and must not hold
// the registry lock.
agents::CommandResult show_command(const agents::Call& c, ShowArgs a) {
  std::optional<CommandRunPane> pane;
  {
    auto g = c.runs.runs.lock();
    auto it = g->find(a.run_id);
    // Another agent's run is answered like an unknown one.
    if (it == g->end() || it->second.agent_id != a.agent_id) return std::unexpected(std::string("runNotFound"));
    if (it->second.status.state == "finished") return std::unexpected(std::string("runFinished"));
    if (!it->second.pane) return std::unexpected(std::string("runStarting"));
    pane = it->second.pane;
  }
  tmux::TmuxEndpoint ep{std::string(kSocket), pane->transport};
  if (auto r = tmux::tmux_select_window(ep, pane->pane_id); !r) {
    kit::warn("gui.command_failed").kv("agent", a.agent_id).kv("run", a.run_id).text(" err=" + r.error());
    return std::unexpected(r.error());
  }
  auto key = chat_shell_open(c.state, a.project_id, a.agent_id, a.rows, a.cols);
  if (!key) return std::unexpected(key.error());
  return bj::value(bj::string(*key));
}

// Sets the flag and returns without waiting; the start or the collector does the work and the
// result comes as an event. Cancelling twice or after the end changes nothing and still succeeds.
agents::CommandResult cancel_command(const agents::Call& c, RunIdArgs a) {
  auto g = c.runs.runs.lock();
  auto it = g->find(a.run_id);
  if (it == g->end() || it->second.agent_id != a.agent_id) return std::unexpected(std::string("runNotFound"));
  if (it->second.status.state != "finished") it->second.cancel->store(true);
  return bj::value(nullptr);
}

// Removes a finished run. One still in progress stays, though the call succeeds all the same,
// because the collector needs the entry to write its result.
agents::CommandResult ack_command(const agents::Call& c, RunIdArgs a) {
  auto g = c.runs.runs.lock();
  auto it = g->find(a.run_id);
  if (it == g->end() || it->second.agent_id != a.agent_id) return std::unexpected(std::string("runNotFound"));
  if (it->second.status.state == "finished") g->erase(it);
  return bj::value(nullptr);
}

agents::CommandResult list_commands(const agents::Call& c, agents::AgentIdArgs a) {
  std::vector<CommandRun> mine;
  {
    // Copied under the lock and serialised after it. The map has no order, so neither has the
    // answer.
    auto g = c.runs.runs.lock();
    for (const auto& [id, e] : *g)
      if (e.agent_id == a.agent_id) mine.push_back(e.status);
  }
  bj::array out;
  for (const auto& r : mine) out.push_back(command_run_status_to_json(r));
  return out;
}

agents::CommandResult open_shell(const agents::Call& c, ShellArgs a) {
  auto key = chat_shell_open(c.state, a.project_id, a.agent_id, a.rows, a.cols);
  if (!key) return std::unexpected(key.error());
  return bj::value(bj::string(*key));
}

agents::CommandResult reattach_shell(const agents::Call& c, ShellArgs a) {
  auto key = chat_shell_reattach(c.state, a.project_id, a.agent_id, a.rows, a.cols);
  if (!key) return std::unexpected(key.error());
  return bj::value(bj::string(*key));
}


}  // namespace

// Calls that may wait on a host are declared blocking, while cancel, ack and list just touch the
// registry and run on Main, so these three must not begin to wait. The prewarm handler keeps a
// reference to d, which must outlive it.
void command_run_install(agents::Dispatcher& d) {
  using agents::ArgKind;
  using agents::Dispatcher;
  using agents::RunOn;
  using agents::typed;
  d.declare<RunArgs>("gui_run_command", RunOn::AsyncBlocking, run_command, Dispatcher::Body::Blocking).returns<RunStarted>();
  d.declare<ShowArgs>("gui_show_command", RunOn::AsyncBlocking, show_command, Dispatcher::Body::Blocking).returns<std::string>();
  d.declare<RunIdArgs>("gui_cancel_command", RunOn::Main, cancel_command).returns<void>();
  d.declare<RunIdArgs>("gui_ack_command", RunOn::Main, ack_command).returns<void>();
  d.declare<agents::AgentIdArgs>("gui_list_commands", RunOn::Main, list_commands)
      .returns<std::vector<agents::CommandRun>>();
  d.declare<ShellArgs>("gui_open_shell", RunOn::AsyncBlocking, open_shell, Dispatcher::Body::Blocking).returns<std::string>();
  d.declare<ShellArgs>("gui_reattach_shell", RunOn::AsyncBlocking, reattach_shell, Dispatcher::Body::Blocking).returns<std::string>();
  // Answered at once: the pre-start runs on, and only the log hears of it.
  d.declare<agents::ProjectAgentArgs>("gui_prewarm_shell", RunOn::Async,
                                      [&d](const agents::Call& c, agents::ProjectAgentArgs a) -> agents::CommandResult {
                                        // The task may outlive this call, so it takes the two ids
                                        // by value; the state is held by reference and must live
                                        // until the task is done.
                                        d.spawn_blocking_task([&st = c.state, p = std::move(a.project_id),
                                                               id = std::move(a.agent_id)] { chat_shell_prewarm(st, p, id); });
                                        return bj::value(nullptr);
                                      })
      .returns<void>();
}

}  // namespace quorrin::command_run
