/*
 * Ends the harnesses of agents that have been idle longer than a threshold: a chat agent is
 * released by its engine, a terminal agent's process is killed and its tmux session closed. A pass
 * copies the agents out of the document, joins them with tmux and engine data into records, and
 * picks the idle ones. Each pick is then read again under its session lock, because the agent may
 * have woken since. One thread runs an early pass, another runs passes periodically, and a third
 * can be added; they sleep on the state's background condition variable, so a stop wakes them.
 */
#include "plugin/lifecycle/reaper.h"

#include "plugin/lifecycle/clone_gc_evict.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/background_loop.h"
#include "plugin/kernel/thread_seam.h"
#include "plugin/lifecycle/pty_evict.h"
#include "plugin/engines/state_poll.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/release.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/tmux/process_table.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/engines/engines_state.h"
#include "plugin/vuvudazid/find.h"
#include "base/text/digits.h"

namespace quorrin::agents {

namespace {

namespace vz = vuvudazid;
namespace el = engine_link;
using namespace std::chrono_literals;

// Holds copies, so the document's mutex can be let go before the slow tmux and engine calls.
struct ReapItem {
  std::string agent_id, project_id, session;
  std::optional<int64_t> last_active_at;
  int64_t created_at = 0;
  bool remote = false;
  ReapSurface surface = ReapSurface::Chat;
};

int64_t reap_now() {
  auto t = std::time(nullptr);
  // time() gives -1 on failure. Turning that into 0 keeps the later casts to unsigned in range.
  return t < 0 ? 0 : static_cast<int64_t>(t);
}

std::string_view surface_word(ReapSurface s) { return s == ReapSurface::Chat ? "chat" : "terminal"; }

ReapItem item_of(const vz::Project& p, const vz::Agent& a) {
  ReapItem i;
  i.agent_id = a.id;
  i.project_id = p.id;
  i.session = vz::agent_session_name(p.id, a.id);
  i.last_active_at = a.last_active_at;
  i.created_at = a.created_at;
  i.remote = a.host_id.has_value();
  // A terminal agent's harness runs in its tmux session, not in an engine.
  i.surface = a.ui_mode == vz::UiMode::terminal ? ReapSurface::Terminal : ReapSurface::Chat;
  return i;
}

std::optional<ReapItem> reap_agent_reread(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  // The project was found by this agent's id, so the agent is in it and the second lookup can be
  // dereferenced.
  if (const auto* p = vz::agent_project_find(cell.doc, agent_id)) return item_of(*p, *vz::agent_find(*p, agent_id));
  return std::nullopt;
}

std::optional<std::string> focused(AppState& st) {
  auto& f = st.get<LifecycleState>().terminal.focused_agent;
  // Without the hook no agent counts as on screen.
  return f ? f(st) : std::nullopt;
}
bool focus_reported(AppState& st) {
  auto& f = st.get<LifecycleState>().terminal.focus_reported;
  // Without the hook the answer stays false, and the first pass waits out its full time.
  return f && f(st);
}

ReapRecord chat_record(const ReapItem& i, const std::optional<el::BlockerReport>& b,
                       const std::optional<std::string>& focus, int64_t now) {
  ReapRecord r;
  r.agent_id = i.agent_id;
  r.fallback = i.created_at;
  r.surface = ReapSurface::Chat;
  r.remote = i.remote;
  r.on_screen = focus && *focus == i.agent_id;
  if (b && b->idle_secs) {
    // With now=1000 and 300 idle seconds, t is 700; a last_active_at of 800 then wins. An idle
    // time larger than `now` is cut to it, which gives 0 and not a negative time.
    int64_t t = now - static_cast<int64_t>(std::min<uint64_t>(*b->idle_secs, static_cast<uint64_t>(now)));
    if (i.last_active_at && *i.last_active_at > t) t = *i.last_active_at;
    r.activity = t;
  } else {
    // An engine that gives no idle time makes the agent count as active right now. Its idle time
    // is then 0, which is over no threshold, so missing data spares the agent.
    r.activity = now;
  }
  if (b) {
    r.session = b->known;
    // Busy outranks attention when both are reported.
    r.state = b->in_flight ? "busy" : b->attention ? "attention" : "";
    r.background = b->shells;
  }
  return r;
}

// Folds all entries of the agent's tmux session into one record. Without a matching entry,
// `session` is not set here and the pass leaves the agent alone.
ReapRecord terminal_record(const ReapItem& i, const std::vector<PolledSession>& sessions,
                           const std::optional<std::string>& focus) {
  ReapRecord r;
  r.agent_id = i.agent_id;
  r.fallback = i.created_at;
  r.surface = ReapSurface::Terminal;
  r.remote = i.remote;
  r.on_screen = focus && *focus == i.agent_id;
  r.activity = i.last_active_at;
  for (const auto& s : sessions) {
    if (s.session != i.session) continue;
    r.session = true;
    // The latest time wins: a last_active_at of 100 with entries at 250 and 180 gives 250.
    if (s.activity && (!r.activity || *s.activity > *r.activity)) r.activity = s.activity;
    // Other states are passed over, so a quiet window cannot wipe out the "busy" of one before it.
    if (s.claude_state == "busy" || s.claude_state == "attention") r.state = s.claude_state;
    r.background = r.background || s.bg_running;
  }
  return r;
}

// An agent with no recorded activity is measured from its creation time.
int64_t idle_of(const ReapRecord& r, int64_t now) { return now - r.activity.value_or(r.fallback); }

void skip_log(const ReapRecord& r, int64_t idle_h, std::string_view reason) {
  kit::info("reap.skip").kv("agent", r.agent_id).kv("idle_h", idle_h).kv("surface", surface_word(r.surface))
      .kv("reason", reason);
}

void reaped_emit(AppState& st, const std::string& agent, int64_t idle_h, std::string_view surface) {
  if (!st.events) return;
  // By now the harness has ended, so a failed event is logged and undoes nothing.
  if (auto e = emit_agent_reaped(*st.events, agent, idle_h); !e)
    kit::warn("reap").kv("agent", agent).kv("surface", surface).text(" failed to emit the reaped event: " + e.error());
}

// The pids of the session's panes; "no-pane" or "pane-pid-failed".
std::expected<std::vector<uint32_t>, std::string> pane_pids(const transport::HostTransport& t, const std::string& agent,
                                                            const std::string& session) {
  // With -s the panes of all windows in the session are listed, and -L picks the "quorrin" tmux
  // server instead of the default one.
  auto cmd = transport::transport_tmux_command(t, {"-L", "quorrin", "list-panes", "-s", "-t", tmux::exact_window(session),
                                                   "-F", "#{pane_pid}"});
  auto run = kit::subprocess_run(cmd, std::nullopt, kit::SubprocessOptions{.timeout = 10s, .grace = 1s, .stdout_cap = 64u << 10, .stderr_cap = 16u << 10, .stderr_keep_tail = true, .stop_on_stdout_overflow = true});
  if (!run) {
    kit::warn("reap.recheck").kv("agent", agent).text(" pane_pid failed: " + run.error().text());
    return std::unexpected(std::string("pane-pid-failed"));
  }
  std::vector<uint32_t> out;
  // A tmux that ran but exited with an error, as it does for a session that is gone, leaves the
  // list empty and ends as "no-pane". "pane-pid-failed" is kept for a command that could not be
  // run to its end.
  if (run->exit_code == 0) out = tmux::pane_pids_parse(run->out.bytes);
  if (out.empty()) return std::unexpected(std::string("no-pane"));
  return out;
}

// The one process named "claude" below the panes, from the process table.
std::expected<uint32_t, std::string> claude_below(const transport::HostTransport& t, const std::string& agent,
                                                  const std::vector<uint32_t>& panes) {
  std::vector<uint32_t> found;
  size_t several = 0;
  for (uint32_t pane : panes) {
    auto child = tmux::tmux_process_table(t, pane);
    if (!child) {
      kit::warn("reap.recheck").kv("agent", agent).text(" process table read failed: " + child.error());
      return std::unexpected(std::string("ps-read-failed"));
    }
    if (auto* one = std::get_if<tmux::ClaudeSingle>(&*child)) {
      // A process reached from two panes is noted once, so it does not look like two candidates.
      if (std::find(found.begin(), found.end(), one->pid) == found.end()) found.push_back(one->pid);
    } else if (auto* many = std::get_if<tmux::ClaudeSeveral>(&*child)) {
      several += many->count;
    }
  }
  // With more than one candidate nothing is killed, as there is no way to tell which one belongs
  // to the agent. A single pane with several is enough, even if another pane gave one clear pid.
  if (several != 0 || found.size() > 1) return std::unexpected(std::string("ambiguous-children"));
  if (found.empty()) return std::unexpected(std::string("no-claude-child"));
  uint32_t pid = found.front();
  // On POSIX systems, signalling 0 means the whole process group, and 1 is the init process. A pid
  // that is itself a pane's process is refused too, since the target has to be below the pane.
  if (pid <= 1 || std::find(panes.begin(), panes.end(), pid) != panes.end())
    return std::unexpected(std::string("refused-unsafe-pid"));
  return pid;
}

// TERM, then KILL when it outlives the wait: the escalation flag, or the word.
std::expected<bool, std::string> end_process(const transport::HostTransport& t, const std::string& agent, uint32_t pid) {
  const auto& tm = reaper_timings();
  auto gone_within = [&](std::chrono::milliseconds wait) {
    for (auto until = std::chrono::steady_clock::now() + wait;;) {
      // The process is checked before the clock, so there is one last look after the final sleep
      // and at least one with a wait of zero.
      if (!transport::transport_pid_alive(t, pid)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(tm.kill_poll);
    }
  };
  // A signal that could not be sent counts as a failure only if the process still lives. One that
  // ended by itself in between is what was wanted.
  if (auto r = transport::transport_kill_pid(t, pid, "TERM"); !r && transport::transport_pid_alive(t, pid)) {
    kit::warn("reap").kv("agent", agent).text(" SIGTERM over transport failed");
    return std::unexpected(std::string("sigterm-failed"));
  }
  // False and true are both successes here: false means TERM was enough, true that KILL was
  // needed.
  if (gone_within(tm.kill_wait)) return false;
  if (auto r = transport::transport_kill_pid(t, pid, "KILL"); !r && transport::transport_pid_alive(t, pid)) {
    kit::warn("reap").kv("agent", agent).text(" SIGKILL over transport failed");
    return std::unexpected(std::string("sigkill-failed"));
  }
  if (gone_within(tm.kill_wait)) return true;
  kit::warn("reap").kv("agent", agent).text(" still alive after SIGKILL");
  return std::unexpected(std::string("survived-sigkill"));
}

struct PassCounts {
  uint64_t reaped = 0, escalated = 0, skipped = 0;
};

// Ends a chat agent through its engine. Every way out before the release counts as a skip, logged
// with its reason.
void reap_chat(AppState& st, const ReapRecord& first, int64_t idle_h, uint64_t threshold, PassCounts& n) {
  auto started = std::chrono::steady_clock::now();
  auto skip = [&](std::string_view reason) {
    ++n.skipped;
    kit::info("reap.skip").kv("agent", first.agent_id).kv("surface", "chat").kv("idle_h", idle_h).kv("reason", reason);
  };
  auto lock = st.get<PlaceState>().session_locks.get(first.agent_id);
  // The lock is tried and not waited for: if it is taken, someone is working with this agent's
  // session, and a later pass can look again.
  std::unique_lock held(*lock, std::try_to_lock);
  if (!held.owns_lock()) return skip("guard-contended");
  auto item = reap_agent_reread(st, first.agent_id);
  if (!item) return skip("agent-gone-mid-pass");
  auto focus = focused(st);
  auto link = chat::engine_link_for_agent(st, first.agent_id);
  if (!link) return skip("daemon-unavailable");
  // The engine is asked again under the lock, since the report behind `first` dates from the start
  // of the pass and other agents may have been reaped in between.
  auto status = el::engine_link_agent_blockers(*link, first.agent_id);
  int64_t now2 = reap_now();
  auto fresh = chat_record(*item, status, focus, now2);
  if (auto w = reap_recheck_reason(first.activity.has_value(), first.activity.value_or(0), fresh, now2, threshold))
    return skip(*w);
  auto out = el::engine_link_agent_release(*link, first.agent_id, reaper_timings().release_wait);
  // Any outcome but a timeout counts as reaped.
  if (out == el::ReleaseOutcome::Timeout) return skip("release-timeout");
  // Unlocked before the event goes out, so whatever reacts to it does not find this lock still
  // held.
  held.unlock();
  ++n.reaped;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  kit::info("reap").kv("agent", first.agent_id).kv("idle_h", idle_h).kv("surface", "chat")
      .kv("dur_ms", static_cast<uint64_t>(ms.count())).kv("escalated", false);
  reaped_emit(st, first.agent_id, idle_h, "chat");
}

// Ends a terminal agent on this machine: recheck under the lock, find the one process below the
// panes, end it, then clear away the session and what hangs on it. Nothing is torn down until the
// process is known to be gone.
void reap_terminal(AppState& st, const ReapRecord& first, int64_t idle_h, uint64_t threshold, PassCounts& n) {
  auto started = std::chrono::steady_clock::now();
  auto skip = [&](std::string_view reason) {
    ++n.skipped;
    kit::info("reap.skip").kv("agent", first.agent_id).kv("idle_h", idle_h).kv("reason", reason);
  };
  auto item = reap_agent_reread(st, first.agent_id);
  if (!item) return skip("unresolvable");
  if (item->remote) return skip("remote-skipped");
  auto t = transport::transport_this_pc_wsl();
  auto lock = st.get<PlaceState>().session_locks.get(first.agent_id);
  std::unique_lock held(*lock, std::try_to_lock);
  if (!held.owns_lock()) return skip("guard-contended");
  // Read again because the first look was taken without the lock, and the agent may have been
  // removed or changed before it was won.
  item = reap_agent_reread(st, first.agent_id);
  if (!item) return skip("agent-gone-mid-pass");
  auto sessions = this_pc_list_windows();
  if (!sessions) {
    kit::warn("reap.recheck").kv("agent", first.agent_id).text(" tmux read failed: " + sessions.error());
    return skip("tmux-recheck-failed");
  }
  int64_t now2 = reap_now();
  auto fresh = terminal_record(*item, *sessions, focused(st));
  if (auto w = reap_recheck_reason(first.activity.has_value(), first.activity.value_or(0), fresh, now2, threshold))
    return skip(*w);
  auto panes = pane_pids(t, first.agent_id, item->session);
  if (!panes) return skip(panes.error());
  auto pid = claude_below(t, first.agent_id, *panes);
  if (!pid) return skip(pid.error());
  auto escalated = end_process(t, first.agent_id, *pid);
  // A process that survives keeps its tmux session, so the agent is left as it was found apart
  // from the signals.
  if (!escalated) return skip(escalated.error());
  // From here on failures are warnings: the harness has ended, so the agent counts as reaped even
  // if some of the clearing up did not work.
  if (auto r = tmux::tmux_kill_session(t, item->session); !r)
    kit::warn("reap").kv("agent", first.agent_id).text(" kill_session failed: " + r.error());
  tmux_evict_split_ratio(st, first.agent_id);
  // The eviction takes the agent's session lock itself.
  held.unlock();
  if (auto r = pty_sessions_evict(st, {first.agent_id}); !r)
    kit::warn("reap").kv("agent", first.agent_id).text(" failed to drop the stale session: " + r.error());
  ++n.reaped;
  if (*escalated) ++n.escalated;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  kit::info("reap").kv("agent", first.agent_id).kv("idle_h", idle_h).kv("dur_ms", static_cast<uint64_t>(ms.count()))
      .kv("escalated", *escalated);
  reaped_emit(st, first.agent_id, idle_h, "terminal");
}

// Sleeps `d` unless the state stops first; false once it stopped.
bool reap_sleep(AppState& st, std::chrono::milliseconds d) {
  auto& bg = st.background;
  std::unique_lock lk(bg.mu);
  // With a predicate, wait_for returns whether the stop is set, hence the negation. Other
  // notifications on the same variable do not cut the sleep short, and a stop set beforehand ends
  // it at once.
  return !bg.cv.wait_for(lk, d, [&] { return bg.stop.load(); });
}

// Runs `body` counted among the state's background threads.
void reap_thread(AppState& st, const std::function<void()>& body) {
  auto& bg = st.background;
  // The place lasts until the function returns, so the thread is counted for as long as `body`
  // runs. Without a place `body` is not run.
  BackgroundPlace place(bg, [&bg] { bg.cv.notify_all(); });
  if (!place) return;
  body();
}

}  // namespace

// One instance shared by all callers and handed out for writing. No lock guards it, so changes
// belong before the threads start.
ReaperTimings& reaper_timings() {
  static ReaperTimings t;
  return t;
}

// Reaping is on unless it is turned off: "0", "false" and "FALSE" turn it off, while an unset
// variable, "no" or an empty value leave it on.
bool reap_enabled(const std::optional<std::string>& value) {
  if (!value) return true;
  if (*value == "0") return false;
  std::string low = *value;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low != "false";
}

std::optional<uint64_t> reap_idle_secs_parse(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // The limit is the signed maximum because the threshold is later cast to int64_t for comparing.
  // " +900\n" gives 900, while "-5" and "0" give nothing.
  auto n = text::digits_value(t, INT64_MAX);
  if (!n || negative || *n == 0) return std::nullopt;
  return n;
}

// Decides whether an agent picked earlier may still be ended; an empty result means yes. The
// states are tested in the same order as in the pass, with words that tell a late change from an
// early skip.
std::optional<std::string> reap_recheck_reason(bool had_activity, int64_t snapshot_activity, const ReapRecord& fresh,
                                               int64_t now, uint64_t threshold) {
  int64_t t = fresh.activity.value_or(fresh.fallback);
  // Any progress since the snapshot spares the agent, however idle it still is: 1000 then and 1001
  // now is enough. So is activity where the snapshot had none.
  if (fresh.activity && (!had_activity || t > snapshot_activity)) return std::string("activity-advanced-mid-pass");
  // The bound is strict, as in the pass: with a threshold of 86400, an idle time of exactly 86400
  // is not enough.
  if (now - t <= static_cast<int64_t>(threshold))
    return std::string(fresh.session ? "activity-advanced-mid-pass" : "session-gone-mid-pass");
  if (fresh.remote) return std::string("remote-skipped");
  if (!fresh.session) return std::string("session-gone-mid-pass");
  if (fresh.state == "attention") return std::string("attention-mid-pass");
  if (fresh.state == "busy") return std::string("busy-mid-pass");
  if (fresh.background) return std::string("bg-running-mid-pass");
  if (fresh.on_screen) return std::string("on-screen-mid-pass");
  return std::nullopt;
}

void tmux_evict_split_ratio(AppState& st, std::string_view agent_id) {
  // The hook may be unset, in which case there is nothing to evict.
  if (auto& evict = st.get<LifecycleState>().terminal.split_ratio_evict) evict(st, agent_id);
}

void reaper_run_pass(AppState& st) {
  if (!reap_enabled(kit::kit_env_var("REAP"))) {
    kit::info("reap skipped").kv("reason", "disabled-by-env");
    return;
  }
  uint64_t threshold = kReapIdleDefault;
  if (auto v = kit::kit_env_var("REAP_IDLE_SECS")) {
    if (auto n = reap_idle_secs_parse(*v)) threshold = *n;
    else kit::warn("reap").text(" REAP_IDLE_SECS is not a positive integer — using the 86400s default");
  }
  std::vector<ReapItem> items;
  {
    // The items are copied out under the mutex, which is let go before tmux or an engine is asked
    // anything.
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents) items.push_back(item_of(p, a));
  }
  if (items.empty()) return;
  auto focus = focused(st);
  auto sessions = this_pc_list_windows();
  // Without the tmux list the whole pass is given up, chat agents included.
  if (!sessions) {
    kit::warn("reap skipped").kv("reason", "tmux-read-failed");
    return;
  }
  int64_t now = reap_now();
  std::vector<ReapRecord> records;
  for (const auto& i : items) {
    if (i.surface == ReapSurface::Terminal) {
      records.push_back(terminal_record(i, *sessions, focus));
      continue;
    }
    std::optional<el::BlockerReport> b;
    // Without a link the report stays empty, and chat_record then treats the agent as active now.
    if (auto link = chat::engine_link_for_agent(st, i.agent_id)) b = el::engine_link_agent_blockers(*link, i.agent_id);
    records.push_back(chat_record(i, b, focus, now));
  }
  uint64_t candidates = 0;
  // Repeats the conditions of the loop below and has to change along with them. It is counted
  // before anything is ended, so the summary can set what looked ready against what was reaped.
  for (const auto& r : records)
    if (idle_of(r, now) > static_cast<int64_t>(threshold) && !r.remote && r.session && r.state.empty() &&
        !r.background && !r.on_screen)
      ++candidates;
  PassCounts n;
  for (const auto& r : records) {
    int64_t idle = idle_of(r, now);
    // Whole hours, rounded down: 90000 seconds are logged as 25.
    int64_t idle_h = idle / 3600;
    if (idle <= static_cast<int64_t>(threshold)) continue;
    auto skip = [&](std::string_view reason) {
      ++n.skipped;
      skip_log(r, idle_h, reason);
    };
    if (r.remote) { skip("remote"); continue; }
    // Nothing runs for this agent, so there is nothing to end. It is passed over without a log
    // line or a skip count.
    if (!r.session) continue;
    if (r.state == "attention") { skip("attention"); continue; }
    if (r.state == "busy") { skip("busy"); continue; }
    if (r.background) { skip("bg-running"); continue; }
    if (r.on_screen) { skip("on-screen"); continue; }
    if (r.surface == ReapSurface::Chat) reap_chat(st, r, idle_h, threshold, n);
    else reap_terminal(st, r, idle_h, threshold, n);
  }
  // A pass that found nothing to do or to skip logs no summary.
  if (n.skipped != 0 || candidates != 0)
    kit::info("reap.pass").kv("agents", records.size()).kv("candidates", candidates).kv("reaped", n.reaped)
        .kv("escalated", n.escalated).kv("skipped", n.skipped).kv("idle_secs", threshold).kv("dry_run", false);
}

// Waits for the first focus report so that the agent on screen is known before anything is ended,
// but runs the pass anyway once focus_wait is over.
void reaper_first_pass(AppState& st) {
  auto until = std::chrono::steady_clock::now() + reaper_timings().focus_wait;
  bool timed_out = true;
  while (std::chrono::steady_clock::now() < until) {
    // A report that no agent is on screen counts: the pass need not wait.
    if (focus_reported(st)) {
      timed_out = false;
      break;
    }
    // A stop during the wait ends the thread without a pass.
    if (!reap_sleep(st, 100ms)) return;
  }
  if (timed_out) kit::info("reap.focus-wait").kv("timed_out", true);
  reaper_run_pass(st);
}

void reaper_sweep_loop(AppState& st, uint64_t secs) {
  // The cap keeps the multiplication from wrapping: UINT64_MAX / 2000 * 1000 is about half of the
  // unsigned range.
  auto period = std::chrono::milliseconds(std::min<uint64_t>(secs, UINT64_MAX / 2000) * 1000);
  while (reap_sleep(st, period)) reaper_run_pass(st);
}

void reaper_gc_loop(AppState& st) {
  // Sleeps first, so the first round comes one full period after the start. The eviction runs even
  // when reaping is turned off, because the pass then simply returns.
  while (reap_sleep(st, std::chrono::duration_cast<std::chrono::milliseconds>(reaper_timings().periodic))) {
    reaper_run_pass(st);
    gc_evict_run(st);
  }
}

void reaper_threads_start(AppState& st, ThreadSeam& seam, std::optional<uint64_t> sweep_secs) {
  // The threads keep this pointer, so the state has to outlive them.
  AppState* s = &st;
  // Tests end an ignoring harness without waiting the full grace.
  if (auto v = kit::kit_env_var("TEST_REAP_KILL_WAIT_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v->c_str(), &end, 10);
    // The whole value has to be a number from 1 to 60000: "500" sets half a second, "5s" and "0"
    // are ignored. It is set before the threads are spawned, so they start out with it.
    if (end && *end == '\0' && ms > 0 && ms <= 60000) reaper_timings().kill_wait = std::chrono::milliseconds(ms);
  }
  seam.spawn("reap-startup", [s] { reap_thread(*s, [s] { reaper_first_pass(*s); }); });
  seam.spawn("reap-periodic", [s] { reap_thread(*s, [s] { reaper_gc_loop(*s); }); });
  // The first two threads are started either way; the extra one needs a period and runs passes
  // alone, without the eviction.
  if (!sweep_secs) return;
  kit::warn("reap.dogfood-loop").kv("secs", *sweep_secs).text(" — extra reap-only pass armed by REAP_SWEEP_SECS");
  uint64_t secs = *sweep_secs;
  seam.spawn("reap-extra", [s, secs] { reap_thread(*s, [s, secs] { reaper_sweep_loop(*s, secs); }); });
}

}  // namespace quorrin::agents
