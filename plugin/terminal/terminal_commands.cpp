#include "plugin/terminal/terminal_commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/spawn_gate.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/browser/tab_open.h"
#include "plugin/lifecycle/orphan_sweep.h"
#include "plugin/terminal/attach_transport.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/events.h"
#include "plugin/agent_place/pty_emitter.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/harness/claude_config.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/chat/spawn_timeline.h"
#include "plugin/ui_state/ui_state.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/engine_link/release.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/tmux/tmux_conf.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/master.h"
#include "plugin/transport/mosh.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/terminal.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/command_run/command_run_state.h"
#include "plugin/command_run/shell.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/hosts/host_masters.h"
#include "plugin/hosts/host_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = vuvudazid;
using transport::HostTransport;

namespace {

struct SessionNameArgs {
  std::string session_name;
};
constexpr auto json_record(std::type_identity<SessionNameArgs>) {
  return json::record<SessionNameArgs>("session", json::field("sessionName", &SessionNameArgs::session_name));
}

struct SessionKeyArgs {
  std::string session_key;
};
constexpr auto json_record(std::type_identity<SessionKeyArgs>) {
  return json::record<SessionKeyArgs>("pty_is_alive", json::field("sessionKey", &SessionKeyArgs::session_key));
}

struct SplitArgs {
  std::string agent_id;
  std::string direction;
};
constexpr auto json_record(std::type_identity<SplitArgs>) {
  return json::record<SplitArgs>("split_terminal", json::field("agentId", &SplitArgs::agent_id),
                                 json::field("direction", &SplitArgs::direction));
}

struct PtyWriteArgs {
  std::string agent_id;
  std::string data;
};
constexpr auto json_record(std::type_identity<PtyWriteArgs>) {
  return json::record<PtyWriteArgs>("write_to_pty", json::field("agentId", &PtyWriteArgs::agent_id),
                                    json::field("data", &PtyWriteArgs::data));
}

struct ThemeArgs {
  std::string theme;
};
constexpr auto json_record(std::type_identity<ThemeArgs>) {
  return json::record<ThemeArgs>("claude_set_theme", json::field("theme", &ThemeArgs::theme));
}

struct FocusArgs {
  std::optional<std::string> agent_id;
};
constexpr auto json_record(std::type_identity<FocusArgs>) {
  return json::record<FocusArgs>("agent_focus", json::field("agentId", &FocusArgs::agent_id, json::optional));
}

constexpr std::string_view kTmuxMissing = "tmux is not installed (install it via your package manager)";

// The split as the agent's own server shows it, remembered once per agent
// on the attach's thread: the page's first resize then finds it and runs no
// tmux of its own (over ssh, for a host agent) on the main thread.
void split_ratio_remember(AppState& st, const HostTransport& t, const std::string& agent, const std::string& session) {
  {
    auto g = st.get<TerminalState>().split_ratios.lock();
    if (g.poisoned() || g->contains(agent)) return;
  }
  auto r = tmux::tmux_read_split_ratio(t, session);
  if (!r || !*r) return;
  auto g = st.get<TerminalState>().split_ratios.lock();
  if (!g.poisoned()) g->try_emplace(agent, **r);
}

}  // namespace

std::optional<double> split_ratio_lookup(AppState& st, const std::string& agent_id) {
  auto t = st.get<TerminalState>().split_ratios.lock();
  if (t.poisoned()) return std::nullopt;
  auto it = t->find(agent_id);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

void split_ratio_evict(AppState& st, std::string_view agent_id) {
  auto g = st.get<TerminalState>().split_ratios.lock();
  if (g.poisoned()) {
    kit::warn("evict_split_ratio(" + std::string(agent_id) + ")").text(" skipped — split_ratios mutex poisoned");
    return;
  }
  g->erase(std::string(agent_id));
}

namespace {

bool theme_dark(AppState& st) {
  auto g = st.get<CommandRunState>().claude_theme.lock();
  return !g.poisoned() && *g;
}

pty::PtyEmitter emitter_for(AppState& st);

// The note a harness's session leaves (attach_command_text), read once on
// the host of the session and removed there.
std::optional<HarnessExit> harness_exit_fetch(const HostTransport& t, std::string_view session) {
  std::string script = "f=\"${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/\"" + transport::transport_shell_quote(exit_note_name(session)) +
                       "\n[ -f \"$f\" ] && [ ! -L \"$f\" ] && head -c " + std::to_string(kExitNoteMax) +
                       " \"$f\"\nrm -f \"$f\"\nexit 0\n";
  std::string out;
  if (std::holds_alternative<transport::Local>(t)) {
    // This machine's own server: its socket folder, checked as it is for
    // every local tmux call.
    auto dir = transport::transport_tmux_local_socket_dir();
    if (!dir) return std::nullopt;
    auto note = *dir / exit_note_name(session);
    std::error_code ec;
    bool plain = std::filesystem::symlink_status(note, ec).type() == std::filesystem::file_type::regular;
    if (plain) out = fs::read_file(note).value_or("").substr(0, kExitNoteMax);
    std::filesystem::remove(note, ec);
  } else {
    auto r = transport::transport_run_script_bytes(t, script, 5);
    if (!r) return std::nullopt;
    out = *r;
  }
  if (out.empty()) return std::nullopt;
  return harness_exit_read(out);
}

// A terminal agent's end. The pty's program is the tmux client, which ends
// with 0 whenever its session goes: the code the page hears is the
// harness's own when its session noted it, so a harness that failed does
// not read as one that quit.
pty::PtyEmitter agent_emitter_for(AppState& st, HostTransport t, std::string /*agent_id*/, std::string session) {
  auto e = emitter_for(st);
  auto ev = st.events;
  e.exit = [ev, t = std::move(t), session = std::move(session)](
               std::string_view name, std::optional<int32_t> code) -> std::expected<void, std::string> {
    if (!ev) return std::unexpected(std::string("no page events"));
    if (auto h = harness_exit_fetch(t, session); h && h->status) code = h->status;
    return emit_pty_exit(*ev, name, code);
  };
  return e;
}

pty::PtyEmitter emitter_for(AppState& st) { return page_pty_emitter(st); }

void push_theme(const HostTransport& t, bool dark, std::string_view when) {
  auto r = tmux::tmux_theme_push(t, dark);
  if (!r.border) kit::warn("set").text(" pane border theme " + std::string(when) + " failed: " + r.border.error());
  if (!r.nudge) kit::warn("set").text(" theme environment " + std::string(when) + " failed: " + r.nudge.error());
}

// The layout one step at a time, after the chained build failed.
std::expected<void, std::string> stepwise_layout(const HostTransport& t, const tmux::NewSession& n,
                                                 const std::vector<std::pair<std::string, std::string>>& env) {
  auto pane = tmux::tmux_new_session(tmux::run_to_completion, t, n);
  if (!pane) return std::unexpected(pane.error());
  for (const auto& [k, v] : env) {
    auto r = transport::transport_tmux_control(
        t, {"-L", "quorrin", "set-environment", "-t", tmux::exact(n.session), k, transport::tmux_escape(v)});
    if (!r) return std::unexpected("invoke tmux set-environment: " + r.error().message);
    if (*r != 0) return std::unexpected("tmux set-environment -t " + n.session + " " + k + " failed");
  }
  auto split = [&](std::string_view dir, uint8_t pct, std::string_view label) {
    return tmux::tmux_run_checked(t, tmux::tmux_split_sized_args(tmux::exact_window(n.session), n.cwd, dir, pct),
                                  label);
  };
  if (auto r = split("-h", 35, "split-window initial right"); !r) return r;
  if (auto r = split("-v", 50, "split-window initial bottom"); !r) return r;
  auto r = transport::transport_tmux_control(t, {"-L", "quorrin", "select-pane", "-t", *pane});
  if (!r) return std::unexpected("invoke tmux select-pane: " + r.error().message);
  if (*r != 0) return std::unexpected(std::string("tmux select-pane failed"));
  return {};
}

// The layout's chained build: the session, its environment, the two
// splits, the pane labels and the top-left pane selected, in one tmux run.
std::expected<std::vector<std::string>, std::string> layout_chain_words(
    const AttachRequest& r, const std::string& conf, const std::string& shell,
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::string cwd = r.cwd.string();
  if (!text::utf8_valid(cwd)) return std::unexpected(std::string("cwd path is not valid UTF-8"));
  std::string command = attach_command_text(env, r.argv, r.session);
  using transport::tmux_escape, transport::TmuxWord;
  std::vector<std::string> w{"-L", "quorrin", "-f", conf, "new-session", "-d", "-x", std::to_string(r.cols), "-y",
                             std::to_string(r.rows), "-s", tmux_escape(r.session, TmuxWord::Format), "-c",
                             tmux_escape(cwd, TmuxWord::Format), tmux_escape(shell), "-c", tmux_escape(command)};
  for (const auto& [k, v] : env)
    for (const auto& x : {std::string(";"), std::string("set-environment"), std::string("-t"), tmux::exact(r.session), k,
                          tmux_escape(v)})
      w.push_back(x);
  // A split names the session's window; "=<name>" alone would be read as a
  // window name there.
  for (auto [dir, pct] : {std::pair{"-h", 35}, std::pair{"-v", 50}}) {
    w.emplace_back(";");
    for (auto& x : tmux::tmux_layout_split_args(dir, static_cast<uint8_t>(pct), tmux::exact_window(r.session), cwd))
      w.push_back(x);
  }
  for (const auto& x : {std::string(";"), std::string("select-pane"), std::string("-t"), tmux::exact_top_left(r.session)})
    w.push_back(x);
  return w;
}

// After the chained build failed with `rc`: the half-made session goes and
// the layout is built one step at a time.
std::expected<void, std::string> layout_fallback(const HostTransport& t, const AttachRequest& r, int32_t rc,
                                                 const std::string& conf, const std::string& shell,
                                                 const std::vector<std::pair<std::string, std::string>>& env) {
  kit::warn("layout_chain_failed")
      .kv("session", r.session)
      .kv("rc", rc)
      .text(" — falling back to stepwise layout build");
  (void)tmux::tmux_kill_session(t, r.session);
  return stepwise_layout(
      t, tmux::NewSession{conf, r.session, r.cwd.string(), shell, attach_command_text(env, r.argv, r.session), r.cols, r.rows},
      env);
}

std::expected<void, std::string> build_layout(const HostTransport& t, const AttachRequest& r, const std::string& conf,
                                              const std::string& shell,
                                              const std::vector<std::pair<std::string, std::string>>& env) {
  auto w = layout_chain_words(r, conf, shell, env);
  if (!w) return std::unexpected(w.error());
  auto run = tmux::run_to_completion(transport::transport_tmux_command(t, *w));
  if (!run) return std::unexpected("invoke tmux chained layout build: " + run.error());
  if (run->code == 0) return {};
  return layout_fallback(t, r, run->code, conf, shell, env);
}

// What follows a fresh attach in the distribution, in one run there: the
// theme, the clients' refresh and the split read; a step the run did not
// carry goes its own way.
void after_attach_wsl(AppState& st, const HostTransport& t, const std::string& agent, const std::string& session) {
  bool want_panes = true;
  {
    auto g = st.get<TerminalState>().split_ratios.lock();
    want_panes = !g.poisoned() && !g->contains(agent);
  }
  const bool dark = theme_dark(st);
  auto out = transport::transport_run_script(t, tmux::tmux_after_attach_script(session, dark, want_panes), 30);
  if (!out) {
    kit::warn("agent_attach").kv("agent", agent).text(" after-attach run failed: " + out.error());
    push_theme(t, dark, "after spawn");
    tmux::tmux_refresh_remote_clients(t, session, std::nullopt);
    split_ratio_remember(st, t, agent, session);
    return;
  }
  auto a = tmux::tmux_after_attach_answer(*out);
  if (!a.theme_rc || *a.theme_rc != 0) push_theme(t, dark, "after spawn");
  if (!a.panes) return;
  if (auto ratio = tmux::split_ratio_parse(*a.panes)) {
    auto g = st.get<TerminalState>().split_ratios.lock();
    if (!g.poisoned()) g->try_emplace(agent, *ratio);
  }
}

// The transport of a session's tmux steps: its agent's host's, else this
// PC's distribution.
HostTransport pane_host(AppState& st, std::string_view session) {
  auto t = agent_resolve_pane_host(st, session);
  return t ? *t : transport::transport_this_pc_wsl();
}

std::shared_ptr<pty::PtySession> session_of(AppState& st, std::string_view key, bool& poisoned) {
  auto g = st.get<TerminalSessions>().sessions.lock();
  poisoned = g.poisoned();
  if (poisoned) return nullptr;
  auto it = g->find(std::string(key));
  return it == g->end() ? nullptr : it->second;
}

// A document that cannot be opened is not written and says nothing; only
// a failed store of the stamp is told.
void stamp_last_active(AppState& st, std::string_view agent_id) {
  bool found = false;
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    if (auto* a = vz::agent_find(doc, agent_id)) {
      a->last_active_at = std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)));
      found = true;
    }
    persist = found;
    return {};
  });
  if (!r && found)
    kit::warn("agent_attach").text(" failed to persist last_active_at agent=" + std::string(agent_id) + ": " + r.error());
}

// The cleanup gate of a launch: a teardown of the agent's project, or of
// the folder its clone lives in, in progress refuses it.
std::optional<std::string> agent_launch_cleanup_gate(AppState& st, std::string_view project_id, std::string_view agent) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  return agent_launch_cleanup_check(cell.doc, project_id, agent);
}

// `claimed` is set when this attach took a lease the agent did not have.
CommandResult agent_attach_run(const Call& c, const AgentSizeArgs& a, bool& claimed) {
  AppState& st = c.state;
  std::string agent = a.agent_id;
  auto rows = a.rows;
  auto cols = a.cols;
  kit::kit_note_not_applicable_once("path_env.ensure_probe_resolvable");
  auto host = agent_resolve_session_host(st, agent);
  if (!host) return std::unexpected(host.error());
  auto guard = engine_link::launch_guard_acquire(st.launch_guards, agent);
  bool held_before = agent_owner_lease_held(st, agent);
  auto claim = agent_owner_claim(st, agent_owners_dir(st), agent, ClaimMode::Hold);
  if (auto refusal = agent_check_owner(claim)) {
    // Held by another instance: a chat session of the agent in this
    // instance's engine lets go, so the holder can drive it.
    auto link = claim.kind == ClaimOutcome::Kind::Refused && st.engine_link_serves && st.engine_link_serves(agent)
                    ? chat::engine_link_for_agent(st, agent)
                    : nullptr;
    if (link) {
      auto out = engine_link::engine_link_agent_release(*link, agent, engine_link::kSettleWait);
      kit::info("gui.release_on_refusal").kv("agent", agent).kv("outcome", engine_link::release_outcome_word(out));
    }
    return std::unexpected(*refusal);
  }
  claimed = !held_before;
  if (auto gate = agent_launch_cleanup_gate(st, host->project_id, agent)) {
    if (claimed) (void)agent_owner_lease_remove(st, agent);
    claimed = false;
    kit::info("agent_attach.refused").kv("agent", agent).kv("reason", gate->substr(0, gate->find(':')));
    return std::unexpected(*gate);
  }
  stamp_last_active(st, agent);
  HostTransport target = agent_transport_target(*host);
  if (host->remote) {
    transport::transport_master_ensure(*st.get<HostState>().masters, *host->remote);
    orphan_sweep_spawn(st, host->remote->host_id);
  }

  std::shared_ptr<pty::PtySession> evicted, reattach;
  {
    auto g = st.get<TerminalSessions>().sessions.lock();
    if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
    auto it = g->find(agent);
    if (it != g->end()) {
      // A terminal whose program has ended shows nothing and never will, on
      // this PC as on a host: it is replaced by a fresh one.
      if (!it->second->alive->load()) {
        evicted = it->second;
        g->erase(it);
        if (host->remote) {
          agent_port_forward_invalidate(st, agent);
          kit::info("agent_attach").kv("agent", agent).text(" evicted stale dead remote session; reattaching fresh");
        } else {
          kit::info("agent_attach").kv("agent", agent).text(" evicted stale dead session; reattaching fresh");
        }
      } else {
        reattach = it->second;
        if (auto r = pty::pty_session_resize(*reattach, rows, cols); !r)
          kit::warn("agent_attach").text(" reattach resize failed agent=" + agent + ": " + r.error());
        if (pty_repaint_mosh(*reattach))
          kit::info("mosh.repaint").kv("agent", agent).text(" SIGCONT full-frame repaint on reattach");
      }
    }
  }
  if (reattach) {
    std::optional<float> ratio;
    if (auto r = split_ratio_lookup(st, agent)) ratio = static_cast<float>(*r);
    kit::info("agent_attach").text(" reattach").kv("agent", agent).kv("rows", rows).kv("cols", cols);
    tmux::reassert_ratio_and_refresh(target, reattach->key, ratio, std::nullopt);
    return bj::value(nullptr);
  }
  if (evicted) pty::pty_session_close(*evicted);

  {
    auto t = st.get<PlaceState>().spawn_timelines.lock();  // poisoning ignored: a mark only adds
    auto [it, fresh] = t->try_emplace(agent);
    if (fresh) it->second.remote = host->remote.has_value();
    it->second.attach_begin_at = Clock::now();
  }
  kit::info("spawn_timeline").kv("stage", "attach_begin").kv("agent", agent);
  auto fast = agent_attach_remote_fast_path(st, *host, target, [&st, &host](std::chrono::nanoseconds rtt) {
    transport::transport_mosh_rtt_sample_check(*st.get<HostState>().mosh_rtt, host->remote->host_id, rtt);
  });
  if (!fast) return std::unexpected(fast.error());
  std::expected<PreparedSession, std::string> prepared =
      *fast ? std::expected<PreparedSession, std::string>(std::move(**fast)) : agent_attach_prepare_session(st, *host);
  if (!prepared) return std::unexpected(prepared.error());
  if (prepared->argv.empty()) return std::unexpected(std::string(kTerminalModeUnavailable));
  spawn_mark_prepared(st, agent, host->remote.has_value(), host->launched_before);
  if (host->remote) {
    agent_port_forward_open(st, agent, *host->remote, prepared->port_base);
    remote_spare_refresh_start(st, host->remote->host_id);
  }
  auto mosh = agent_attach_choose_transport(st, agent, *host, target);
  if (!host->remote) spawn_mark_wsl(st, agent);
  else
    spawn_mark_remote(st, agent, mosh ? "mosh" : "ssh",
                      transport::transport_ssh_distro() ? std::optional<std::string_view>("wsl") : std::nullopt);

  auto lock = st.get<PlaceState>().session_locks.get(agent);
  std::lock_guard session_lock(*lock);
  {
    bool poisoned = false;
    if (session_of(st, agent, poisoned)) {
      tmux::tmux_refresh_remote_clients(target, host->session, std::nullopt);
      return bj::value(nullptr);
    }
    if (poisoned) return std::unexpected(sessions_poisoned_error());
  }
  // A chat session of this agent in its engine gives way before the
  // terminal harness starts, so two harnesses never share its conversation.
  if (auto link = st.engine_link_serves && st.engine_link_serves(agent) ? chat::engine_link_for_agent(st, agent) : nullptr) {
    auto out = engine_link::engine_link_agent_release(*link, agent, std::chrono::seconds(12));
    if (out != engine_link::ReleaseOutcome::NotRunning)
      kit::info("gui.release_before_spawn")
          .kv("agent", agent)
          .kv("outcome", out == engine_link::ReleaseOutcome::Released ? "released" : "timeout");
  }
  // A host's folder in its short log form: the line names neither the host
  // nor its user.
  std::string cwd_text = host->remote ? transport::host_app_path(prepared->cwd.string()) : prepared->cwd.string();
  kit::info("spawn")
      .kv("agent", agent)
      .kv("mode", prepared->in_place ? "in-place" : prepared->isolated ? "isolated" : "unknown")
      .kv("model", argv_value_after(prepared->argv, "--model"))
      .kv("effort", argv_value_after(prepared->argv, "--effort"))
      .kv("cwd", cwd_text);
  AttachRequest req{agent,         host->project_id,  host->session,       prepared->cwd,
                    prepared->argv, prepared->remote_conf_path, target, prepared->port_base,
                    rows,          cols,              prepared->session_exists, std::nullopt, std::nullopt};
  if (mosh) req.mosh = transport::MoshServerSpec{mosh->server_path, mosh->locale};
  {
    auto t = st.get<PlaceState>().spawn_timelines.lock();
    if (auto it = t->find(agent); it != t->end()) {
      req.timeline = it->second;
      t->erase(it);
    }
  }
  auto session = pty_attach_session(st, req);
  if (!session) return std::unexpected(spawn_session_error_text(session.error()));
  const bool in_distro = std::holds_alternative<transport::Wsl>(target);
  if (!in_distro) push_theme(target, theme_dark(st), "after spawn");
  bool concurrent = false;
  {
    auto g = st.get<TerminalSessions>().sessions.lock();
    if (g.poisoned()) {
      pty::pty_session_close(**session);
      return std::unexpected(sessions_poisoned_error());
    }
    concurrent = g->contains(agent);
    if (!concurrent) g->emplace(agent, *session);
  }
  if (!concurrent && (*session)->mosh_watch && (*session)->mosh_watch->fired.load()) {
    // The mosh client gave up before its terminal was entered: the watchdog
    // found nothing to evict, so the entry goes now (the page has heard of
    // the fallback and attaches again).
    {
      auto g = st.get<TerminalSessions>().sessions.lock();
      if (auto it = g->find(agent); it != g->end() && it->second == *session) g->erase(it);
    }
    pty::pty_session_close(**session);
    return bj::value(nullptr);
  }
  if (concurrent) {
    kit::warn("agent_attach").kv("agent", agent).text(" concurrent spawn detected; killing extra session, reusing existing");
    pty::pty_session_close(**session);
    return bj::value(nullptr);
  }
  if (in_distro) {
    after_attach_wsl(st, target, agent, host->session);
    return bj::value(nullptr);
  }
  tmux::tmux_refresh_remote_clients(target, host->session, std::nullopt);
  split_ratio_remember(st, target, agent, host->session);
  return bj::value(nullptr);
}

// The lease claimed here stays after a later failure (the user retries the
// attach, and another instance must not slip in between); only the cleanup
// gate's refusal gives it back.
CommandResult agent_attach(const Call& c, AgentSizeArgs a) {
  bool claimed = false;
  return agent_attach_run(c, a, claimed);
}

}  // namespace


namespace {

CommandResult agent_restart(const Call& c, AgentIdArgs a) {
  AppState& st = c.state;
  auto agent = a.agent_id;
  auto host = agent_resolve_session_host(st, agent);
  if (!host) return std::unexpected(host.error());
  HostTransport t = agent_transport_target(*host);
  if (auto k = tmux::tmux_kill_session(t, host->session); !k)
    kit::warn("kill_session(" + host->session + ")").text(" failed during restart: " + k.error());
  split_ratio_evict(st, agent);
  if (auto r = pty_sessions_evict(st, {agent}); !r) return std::unexpected(r.error());
  return bj::value(nullptr);
}

CommandResult agent_probe_session(const Call& c, AgentIdArgs a) {
  AppState& st = c.state;
  auto agent = a.agent_id;
  auto host = agent_resolve_session_host(st, agent);
  if (!host) return std::unexpected(host.error());
  if (!host->remote) return std::unexpected(std::string("reconnect probe is only for remote agents"));
  {
    auto g = st.get<TerminalState>().probe_agents.lock();
    if (!g->insert(agent).second) return bj::value("reconnecting");
  }
  struct Done {
    AppState& st;
    std::string agent;
    ~Done() { st.get<TerminalState>().probe_agents.lock()->erase(agent); }
  } done{st, agent};
  transport::transport_master_ensure(*st.get<HostState>().masters, *host->remote);
  orphan_sweep_spawn(st, host->remote->host_id);
  remote_spare_refresh_start(st, host->remote->host_id);
  auto probe = tmux::tmux_probe_session(tmux::run_to_completion, agent_transport_target(*host), host->session);
  if (!probe) {
    kit::warn("agent_probe_session").kv("agent", agent).text(" probe failed: " + probe.error());
    return std::unexpected(probe.error());
  }
  const char* names[] = {"Alive", "Gone", "Unreachable"};
  kit::info("agent_probe_session").kv("agent", agent).kv("outcome", names[static_cast<int>(*probe)]);
  if (*probe == tmux::SessionProbe::Alive) {
    std::shared_ptr<pty::PtySession> stale;
    {
      auto g = st.get<TerminalSessions>().sessions.lock();
      if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
      if (auto it = g->find(agent); it != g->end() && !it->second->alive->load()) {
        stale = it->second;
        g->erase(it);
        agent_port_forward_invalidate(st, agent);
      }
    }
    if (stale) {
      kit::info("agent_probe_session").kv("agent", agent).text(" evicted stale session for reconnect");
      pty::pty_session_close(*stale);
    }
  }
  const char* words[] = {"alive", "gone", "unreachable"};
  return bj::value(words[static_cast<int>(*probe)]);
}

CommandResult state_ack(const Call& c, SessionNameArgs a) {
  auto name = a.session_name;
  auto t = agent_resolve_pane_host(c.state, name);
  if (!t) return std::unexpected(t.error());
  if (auto r = tmux::clear_session_state(*t, name); !r) return std::unexpected(r.error());
  return bj::value(nullptr);
}

CommandResult state_interrupt(const Call& c, SessionNameArgs a) {
  auto name = a.session_name;
  auto t = agent_resolve_pane_host(c.state, name);
  if (!t) return std::unexpected(t.error());
  auto r = tmux::tmux_interrupt_clear(*t, name);
  if (!r) return std::unexpected(r.error());
  return bj::value(*r);
}

CommandResult split_terminal(const Call& c, SplitArgs a) {
  auto agent = a.agent_id;
  auto host = agent_resolve_session_host(c.state, agent);
  if (!host) return std::unexpected(host.error());
  auto dir = a.direction;
  if (dir != "right" && dir != "down") {
    // The caller's text, quoted with its control characters escaped, so it
    // stays one value of one line in the log.
    std::string e = "unknown split direction " + log::quoted(dir) + " (expected 'right' or 'down')";
    kit::warn("split_terminal(" + agent + ")").text(" rejected direction: " + e);
    return std::unexpected(e);
  }
  if (auto r = tmux::tmux_split_window(agent_transport_target(*host), tmux::exact_window(host->session), dir == "down"); !r) {
    kit::warn("split_window(" + host->session + ")").text(" failed: " + r.error());
    return std::unexpected(r.error());
  }
  return bj::value(nullptr);
}

CommandResult capture_pane(const Call& c, AgentIdArgs a) {
  bool poisoned = false;
  auto s = session_of(c.state, a.agent_id, poisoned);
  if (poisoned) return std::unexpected(sessions_poisoned_error());
  if (!s) return std::unexpected(std::string("agent not attached"));
  auto t = agent_resolve_pane_host(c.state, s->key);
  if (!t) return std::unexpected(t.error());
  auto text = tmux::tmux_capture_pane(*t, s->key);
  if (!text) return std::unexpected(text.error());
  return bj::value(bj::string(*text));
}

CommandResult write_to_pty(const Call& c, PtyWriteArgs a) {
  bool poisoned = false;
  auto s = session_of(c.state, a.agent_id, poisoned);
  if (poisoned) return std::unexpected(sessions_poisoned_error());
  if (!s) return std::unexpected(std::string("agent not attached"));
  auto data = std::move(a.data);
  auto r = pty::pty_input_admit(*s->input, data);
  switch (r.outcome) {
    case pty::Admit::StoredError: return std::unexpected("write to pty: " + r.error);
    case pty::Admit::Closed: return std::unexpected(std::string("pty input closed"));
    case pty::Admit::Backpressure: return std::unexpected(std::string("ptyBackpressure"));
    default: return bj::value(nullptr);
  }
}

CommandResult subscribe_pty(const Call& c, AgentIdArgs a) {
  auto agent = a.agent_id;
  auto subs = c.state.get<TerminalSessions>().pty_subscribers.lock();
  if (subs.poisoned()) return std::unexpected(std::string("pty subscribers mutex poisoned"));
  ++(*subs)[agent];
  auto g = c.state.get<TerminalSessions>().sessions.lock();
  if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
  auto it = g->find(agent);
  if (it != g->end()) {
    pty::pty_replay_subscribe(*it->second, emitter_for(c.state));
  }
  return bj::value(nullptr);
}

CommandResult unsubscribe_pty(const Call& c, AgentIdArgs a) {
  auto agent = a.agent_id;
  auto subs = c.state.get<TerminalSessions>().pty_subscribers.lock();
  if (subs.poisoned()) return std::unexpected(std::string("pty subscribers mutex poisoned"));
  uint32_t remainder = 0;
  if (auto it = subs->find(agent); it != subs->end()) {
    if (it->second > 1) remainder = --it->second;
    else subs->erase(it);
  }
  auto g = c.state.get<TerminalSessions>().sessions.lock();
  if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
  if (auto it = g->find(agent); it != g->end()) {
    if (remainder == 0) pty::pty_replay_unsubscribe(*it->second);
  }
  return bj::value(nullptr);
}

CommandResult pty_is_alive(const Call& c, SessionKeyArgs a) {
  bool poisoned = false;
  auto s = session_of(c.state, a.session_key, poisoned);
  if (poisoned) return std::unexpected(sessions_poisoned_error());
  return bj::value(s ? s->alive->load() : false);
}

// Claude Code on this PC follows the app's theme: a custom theme of the app's
// own, on the daltonized base of the same brightness, chosen in its
// settings. The file comes first; the settings are changed only when it was
// published.
std::expected<void, std::string> claude_theme_files_apply(bool dark) {
  namespace stdfs = std::filesystem;
  const char* home = ::getenv("HOME");
  if (!home) return {};
  stdfs::path dir = stdfs::path(home) / ".claude" / "themes";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected("creating " + dir.string() + ": " + ec.message());
  bj::object doc;
  doc["name"] = "quorrin";
  doc["base"] = dark ? "dark-daltonized" : "light-daltonized";
  doc["overrides"] = bj::object();
  stdfs::path file = dir / "quorrin.json";
  // The page sets its theme at every load: a file that already holds it
  // is left as it is, with no write and no sync.
  const std::string theme_text = json::to_pretty_text(doc);
  if (auto held = fs::read_file(file); !held || *held != theme_text) {
    if (auto w = harness::claude_config_write_atomic(file, theme_text); !w)
      return std::unexpected("publishing " + file.string() + ": " + w.error().message);
  }
  stdfs::path settings = stdfs::path(home) / ".claude" / "settings.json";
  stdfs::create_directories(settings.parent_path(), ec);
  auto lock = harness::claude_config_lock(settings);
  if (!lock) return std::unexpected("locking " + settings.string() + ": " + lock.error().message);
  std::string text = "{}";
  if (auto meta = stdfs::status(settings, ec); !ec && stdfs::exists(meta)) {
    auto r = fs::read_file(settings);
    if (!r) return std::unexpected("reading " + settings.string() + ": " + r.error().message());
    text = std::move(*r);
  }
  auto v = json::parse_value(text);
  if (!v) return std::unexpected("parsing " + settings.string() + ": invalid JSON: " + v.error().message());
  if (!v->is_object()) return {};
  auto& obj = v->get_object();
  if (auto* t = obj.if_contains("theme"); t && t->is_string() && t->get_string() == "custom:quorrin") return {};
  obj["theme"] = "custom:quorrin";
  if (auto w = harness::claude_config_write_atomic(settings, json::to_pretty_text(*v)); !w)
    return std::unexpected("publishing " + settings.string() + ": " + w.error().message);
  return {};
}

// Names this machine's tmux server as it runs now: its socket's inode and
// modification time, set when the server made it (a server started again
// makes its socket anew; the change time moves with every attach, as the
// server marks attached clients in the socket's mode); empty when there is
// no socket, so nothing is taken as already pushed.
std::string local_tmux_server_stamp() {
  auto dir = transport::transport_tmux_local_socket_dir();
  if (!dir) return {};
  std::string path = (*dir / std::string(tmux::kServerSocket)).string();
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return {};
  return std::to_string(sb.st_dev) + ":" + std::to_string(sb.st_ino) + ":" + std::to_string(sb.st_mtim.tv_sec) + "." +
         std::to_string(sb.st_mtim.tv_nsec);
}

// Pushes the latest wanted theme to this machine's tmux server until none
// is left; the theme the server already holds is not pushed again.
void theme_push_drain(const std::shared_ptr<TerminalState::ThemePushState>& work) {
  // A push that throws leaves no mark of running behind: a later theme
  // starts a push of its own. A push that ends clears it under the same
  // lock that found nothing left, so no theme set meanwhile is dropped.
  struct Done {
    const std::shared_ptr<TerminalState::ThemePushState>& w;
    bool ended = false;
    ~Done() {
      if (ended) return;
      std::lock_guard lk(w->mu);
      w->running = false;
    }
  } done{work};
  while (true) {
    bool dark = false;
    std::string stamp = local_tmux_server_stamp();
    {
      std::lock_guard lk(work->mu);
      if (!work->wanted) {
        work->running = false;
        done.ended = true;
        return;
      }
      dark = *work->wanted;
      work->wanted.reset();
      if (!stamp.empty() && work->pushed == std::pair{dark, stamp}) continue;
    }
    HostTransport local = transport::Local{};
    auto r = tmux::tmux_theme_push(local, dark);
    if (!r.border) kit::warn("set").text(" tmux pane border theme failed: " + r.border.error());
    if (!r.nudge) kit::warn("set").text(" tmux theme environment failed: " + r.nudge.error());
    std::lock_guard lk(work->mu);
    if (r.batched && !stamp.empty()) work->pushed = std::pair{dark, stamp};
    else work->pushed.reset();
  }
}

// The page's theme: refused unless "dark" or "light"; Claude Code's theme,
// the flag later terminals start with, and this PC's tmux server follow.
// The page calls it at every load: the answer waits for the files (a read
// when nothing changed), never for tmux, which is pushed on the blocking
// pool, in order, the latest theme winning.
CommandResult claude_set_theme(const Dispatcher& d, const Call& c, ThemeArgs a) {
  if (a.theme != "dark" && a.theme != "light") return std::unexpected(std::string("invalid theme"));
  const bool dark = a.theme == "dark";
  if (auto r = claude_theme_files_apply(dark); !r) kit::warn("apply Claude theme").text(" failed: " + r.error());
  {
    auto g = c.state.get<CommandRunState>().claude_theme.lock();
    *g = dark;
  }
  // The built-in browser's tabs and the main window follow on their own thread.
  browser::browser_theme_set(c.state, dark);
  std::shared_ptr<TerminalState::ThemePushState> work = c.state.get<TerminalState>().theme_push;
  {
    std::lock_guard lk(work->mu);
    work->wanted = dark;
    if (work->running) return bj::value(nullptr);
    work->running = true;
  }
  d.spawn_blocking_task([work] { theme_push_drain(work); });
  return bj::value(nullptr);
}

CommandResult agent_focus(const Call& c, FocusArgs a) {
  auto g = c.state.get<TerminalState>().focused_agent.lock();
  if (g.poisoned()) {
    kit::warn("agent_focus").text(" skipped — focused_agent mutex poisoned");
    return bj::value(nullptr);
  }
  *g = TerminalState::FocusReport{true, std::move(a.agent_id)};
  return bj::value(nullptr);
}

CommandResult resize_pty(const Call& c, AgentSizeArgs a) {
  AppState& st = c.state;
  auto agent = a.agent_id;
  auto rows = a.rows;
  auto cols = a.cols;
  bool poisoned = false;
  auto s = session_of(st, agent, poisoned);
  if (poisoned) return std::unexpected(sessions_poisoned_error());
  if (!s) return std::unexpected(agent_not_attached_error());
  std::string key = s->key;
  auto again = [&]() -> std::expected<std::shared_ptr<pty::PtySession>, std::string> {
    bool p = false;
    auto x = session_of(st, agent, p);
    if (p) return std::unexpected(sessions_poisoned_error());
    if (!x) return std::unexpected(agent_not_attached_error());
    return x;
  };
  if (!key.starts_with(tmux::kSessionPrefix)) {
    auto x = again();
    if (!x) return std::unexpected(x.error());
    if (auto r = pty::pty_session_resize(**x, rows, cols); !r) return std::unexpected(r.error());
    return bj::value(nullptr);
  }
  // The agent's session lives on its own host's server, not this machine's.
  HostTransport t = pane_host(st, key);
  bool stored = false;
  {
    auto g = st.get<TerminalState>().split_ratios.lock();
    if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
    stored = g->contains(agent);
  }
  std::optional<float> read;
  if (!stored) {
    auto r = tmux::tmux_read_split_ratio(t, key);
    if (!r) return std::unexpected(r.error());
    read = *r;
  }
  std::optional<float> ratio;
  {
    auto g = st.get<TerminalState>().split_ratios.lock();
    if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
    if (read) (*g)[agent] = *read;
    if (auto f = g->find(agent); f != g->end()) ratio = static_cast<float>(f->second);
  }
  auto x = again();
  if (!x) return std::unexpected(x.error());
  if (auto r = pty::pty_session_resize(**x, rows, cols); !r) return std::unexpected(r.error());
  if (ratio) (void)tmux::tmux_apply_left_ratio(t, key, *ratio);
  return bj::value(nullptr);
}

CommandResult capture_split_ratio(const Call& c, AgentIdArgs a) {
  AppState& st = c.state;
  auto agent = a.agent_id;
  bool poisoned = false;
  auto s = session_of(st, agent, poisoned);
  if (poisoned) return std::unexpected(sessions_poisoned_error());
  if (!s) return bj::value(nullptr);
  auto r = tmux::tmux_read_split_ratio(pane_host(st, s->key), s->key);
  if (!r) return std::unexpected(r.error());
  if (!*r) return bj::value(nullptr);
  auto g = st.get<TerminalState>().split_ratios.lock();
  if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
  (*g)[agent] = **r;
  return bj::value(nullptr);
}

}  // namespace

// The page's terminal of an agent attached over mosh that hung or gave up:
// the host is marked unreachable by mosh and kept on ssh for the rest of
// the run, the session evicted and closed, and the page told, so its next
// attach comes over ssh.
void host_mosh_watchdog(AppState& st, const std::string& agent, std::string_view reason, const pty::MoshWatch* watch) {
  kit::info("mosh.watchdog").text(" fallback reason=" + std::string(reason));
  // Only an agent on an SSH host has a host to mark and a mosh session to
  // evict; any other is told the page and left as it is.
  auto host = agent_resolve_session_host(st, agent);
  if (!host) {
    kit::warn("mosh.watchdog").kv("agent", agent).text(" could not resolve attach meta: " + host.error());
  } else if (host->remote) {
    const std::string host_id = host->remote->host_id;
    transport::transport_mosh_persist_reachable(st.vuvudazid_context(), host_id, false);
    std::shared_ptr<pty::PtySession> gone;
    bool evicted = false;
    {
      auto key_lock = chat::agent_session_lock_for(st, agent);
      std::lock_guard held(*key_lock);
      auto g = st.get<TerminalSessions>().sessions.lock();
      if (g.poisoned()) {
        kit::warn("mosh.watchdog").kv("agent", agent).text(" sessions mutex poisoned");
      } else {
        evicted = true;
        if (auto it = g->find(agent); it != g->end() && (!watch || it->second->mosh_watch.get() == watch)) {
          // Only the terminal this watch belongs to: a newer one of the
          // agent stays.
          gone = it->second;
          g->erase(it);
        }
      }
    }
    if (evicted) {
      if (gone) pty::pty_session_close(*gone);
      if (auto tripped = st.get<HostState>().mosh_watchdog_hosts.lock(); !tripped.poisoned()) tripped->insert(host_id);
      kit::info("mosh.watchdog").kv("agent", agent).text(" flipped mosh_reachable=false, evicted hung session");
    }
  }
  if (st.events) (void)emit_event(*st.events, "pty:mosh-fallback:" + agent, bj::value(nullptr));
}

bool pty_repaint_mosh(const pty::PtySession& s) {
  if (!s.mosh_client_pid) return false;
  if (::kill(static_cast<pid_t>(*s.mosh_client_pid), SIGCONT) != 0)
    kit::warn("repaint_mosh")
        .text(" SIGCONT pid=" + std::to_string(*s.mosh_client_pid) + " failed: " + std::strerror(errno) +
              " (mosh client likely exited)");
  return true;
}


std::string attach_command_text(const std::vector<std::pair<std::string, std::string>>& env,
                                const std::vector<std::string>& argv, std::string_view session) {
  std::string s;
  for (const auto& [k, v] : env) s += (s.empty() ? "" : " ") + k + "=" + transport::transport_shell_quote(v);
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + transport::transport_shell_quote(a);
  // The harness's exit status, for the view to show once the session is
  // gone (the tmux client's own always reads 0), in a note beside the
  // server's socket (a folder only this user may enter).
  s += " ; quorrin_status=$? ; [ -n \"$TMUX\" ] && echo \"$quorrin_status\" > \"$(dirname \"${TMUX%%,*}\")\"/" +
       transport::transport_shell_quote(exit_note_name(session)) + " 2>/dev/null";
  // The exact target: the agent's name is a prefix of its chat shell's.
  // The pane's own server (its TMUX), wherever its socket lives.
  s += " ; tmux kill-session -t " + transport::transport_shell_quote(tmux::exact(session));
  return s;
}

std::string exit_note_name(std::string_view session) { return "quorrin-exit-" + std::string(session); }

HarnessExit harness_exit_read(std::string_view note) {
  HarnessExit e;
  std::string_view first = note.substr(0, note.find('\n'));
  if (!first.empty() && first.size() <= 4 && first.find_first_not_of("0123456789") == std::string_view::npos)
    e.status = std::stoi(std::string(first));
  return e;
}

std::string argv_value_after(const std::vector<std::string>& argv, std::string_view flag) {
  for (size_t i = 0; i < argv.size(); ++i)
    if (argv[i] == flag) return i + 1 < argv.size() ? argv[i + 1] : "-";
  return "-";
}

std::string spawn_session_error_text(std::string_view error) {
  kit::error("spawn_session:").text(" " + std::string(error));
  std::string lower(error);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.find("no such file") != std::string::npos || lower.find("enoent") != std::string::npos ||
      lower.find("not found") != std::string::npos)
    return std::string(kTmuxMissing);
  return std::string(error);
}

std::expected<std::shared_ptr<pty::PtySession>, std::string> pty_attach_session(AppState& st, const AttachRequest& r) {
  auto local_conf = command_run::this_pc_tmux_conf_write(st);
  if (!local_conf) return std::unexpected("prepare vuvudazid tmux.conf: " + local_conf.error());
  auto pair = platform::PtyPair::open({r.rows, r.cols, 0, 0});
  if (!pair) return std::unexpected("open pty pair: " + pair.error().message());
  auto shared_pair = std::make_shared<platform::PtyPair>(std::move(*pair));
  bool local = std::holds_alternative<transport::Local>(r.transport);
  std::string shell = "/bin/bash";
  if (local) {
    auto sh = kit::kit_env_var_os("SHELL");
    (void)sh;
    const char* raw = std::getenv("SHELL");
    shell = raw && *raw && text::utf8_valid(raw) ? raw : "/bin/zsh";
  }
  if (!text::utf8_valid(local_conf->native())) return std::unexpected(std::string("tmux.conf path is not valid UTF-8"));
  auto env = tmux_session_env(r.agent_id, r.project_id, r.port_base, theme_dark(st));
  bool exists = r.session_exists == SessionExists::Yes;
  bool opened = false;
  if (std::holds_alternative<transport::Wsl>(r.transport) && r.remote_conf_path) {
    // The session asked for and, when it is not there, built, in one run
    // there.
    auto words = layout_chain_words(r, *r.remote_conf_path, shell, env);
    if (!words) return std::unexpected("build three-pane tmux layout: " + words.error());
    auto out = transport::transport_run_script(r.transport, tmux::tmux_open_script(r.session, exists, *words), 60);
    auto a = out ? tmux::tmux_open_answer(*out) : tmux::OpenAnswer{};
    using K = tmux::OpenAnswer::Kind;
    if (a.kind == K::Exists) {
      exists = opened = true;
    } else if (a.kind == K::Built) {
      opened = true;
      if (a.rc != 0)
        if (auto b = layout_fallback(r.transport, r, a.rc, *r.remote_conf_path, shell, env); !b)
          return std::unexpected("build three-pane tmux layout: " + b.error());
    }
  }
  if (!opened && r.session_exists == SessionExists::Unknown) {
    auto h = tmux::tmux_has_session(r.transport, r.session);
    if (!h) return std::unexpected("probe existing tmux session: " + h.error());
    exists = *h;
  }
  bool fresh = !exists;
  if (exists) {
    kit::info("session").text(" " + r.session + " already exists — attaching without layout build");
  } else if (!opened) {
    std::string conf;
    if (local) {
      conf = local_conf->string();
    } else if (r.remote_conf_path) {
      conf = *r.remote_conf_path;
    } else {
      return std::unexpected(std::string("remote agent requires a materialized remote tmux.conf path"));
    }
    if (auto b = build_layout(r.transport, r, conf, shell, env); !b)
      return std::unexpected("build three-pane tmux layout: " + b.error());
  }
  transport::PtyCommand cmd;
  if (r.mosh) {
    auto m = transport::transport_mosh_command(r.transport, transport::transport_ssh_distro(),
                                               {"tmux", "-L", "quorrin", "-u", "attach-session", "-t", tmux::exact(r.session)},
                                               *r.mosh);
    if (!m || !std::holds_alternative<transport::Ssh>(r.transport))
      return std::unexpected(std::string("mosh attach requires an Ssh transport"));
    cmd = std::move(*m);
  } else {
    auto made = transport::transport_ssh_tmux_command(
        r.transport, {"-L", "quorrin", "-u", "attach-session", "-t", tmux::exact(r.session)});
    if (!made) return std::unexpected(made.error());
    cmd = std::move(*made);
  }
  platform::PtySpawn spawn{cmd.program, cmd.args, cmd.env_set, cmd.env_remove, std::nullopt};
  spawn.env_set.emplace_back("TERM", "xterm-256color");
  // The app's own tmux client must not believe it runs inside tmux.
  spawn.env_remove.emplace_back("TMUX");
  if (local) spawn.cwd = r.cwd;
  auto t0 = std::chrono::steady_clock::now();
  auto child = shared_pair->spawn(kit::spawn_gate_check_pty(std::move(spawn)));
  if (!child) return std::unexpected("spawn tmux session: " + child.error().message());
  if (std::holds_alternative<transport::Wsl>(r.transport))
    kit::info("transport.wsl")
        .kv("op", "attach")
        .kv("outcome", "ok")
        .kv("dur_ms", time::ms_since(t0));
  pty_spawn_log(r.transport, r.session, fresh);
  shared_pair->close_slave();
  pty::PtyThreads threads;
  std::optional<uint32_t> mosh_pid;
  if (r.mosh) {
    auto w = std::make_shared<pty::MoshWatch>();
    w->agent_id = r.agent_id;
    w->deadline = std::chrono::steady_clock::now() + pty::kMoshWatchWindow;
    w->trip = [&st, agent = r.agent_id, watch = w.get()](std::string_view reason) {
      host_mosh_watchdog(st, agent, reason, watch);
    };
    threads.mosh_watch = w;
    mosh_pid = static_cast<uint32_t>((*child)->pid());
  }
  if (r.timeline) {
    auto tl = *r.timeline;
    tl.session_up_at = Clock::now();
    auto since = tl.created_at ? std::chrono::duration_cast<std::chrono::milliseconds>(*tl.session_up_at - *tl.created_at).count() : 0;
    kit::info("spawn_timeline").kv("stage", "session_up").kv("agent", r.agent_id).kv("dur_ms", since);
    threads.first_output = [tl, agent = r.agent_id] { log::write_line(chat::spawn_timeline_log(agent, tl, Clock::now())); };
  }
  auto started = pty::pty_session_start(r.session, shared_pair, *child, "pty:data:" + r.agent_id,
                                        "pty:exit:" + r.agent_id, agent_emitter_for(st, r.transport, r.agent_id, r.session),
                                        false, threads);
  if (started && mosh_pid) (*started)->mosh_client_pid = mosh_pid;
  return started;
}

void terminal_commands_install(Dispatcher& d) {
  d.declare<AgentSizeArgs>("agent_attach", RunOn::AsyncBlocking, agent_attach).returns<void>();
  d.declare<AgentIdArgs>("agent_restart", RunOn::AsyncBlocking, agent_restart).returns<void>();
  d.declare<SessionNameArgs>("state_ack", RunOn::AsyncBlocking, state_ack).returns<void>();
  d.declare<SessionNameArgs>("state_interrupt", RunOn::AsyncBlocking, state_interrupt).returns<bool>();
  d.declare<SplitArgs>("split_terminal", RunOn::AsyncBlocking, split_terminal).returns<void>();
  d.declare<AgentIdArgs>("capture_pane", RunOn::AsyncBlocking, capture_pane).returns<std::string>();
  d.declare<AgentIdArgs>("agent_probe_session", RunOn::AsyncBlocking, agent_probe_session).returns<std::string>();
  d.declare<PtyWriteArgs>("write_to_pty", RunOn::Main, write_to_pty).returns<void>();
  d.declare<AgentIdArgs>("subscribe_pty", RunOn::Main, subscribe_pty).returns<void>();
  d.declare<AgentIdArgs>("unsubscribe_pty", RunOn::Main, unsubscribe_pty).returns<void>();
  d.declare<SessionKeyArgs>("pty_is_alive", RunOn::Main, pty_is_alive).returns<bool>();
  d.declare("agent_detach", RunOn::Main, {}, [](const Call&) -> CommandResult { return bj::value(nullptr); }).returns<void>();
  d.declare<FocusArgs>("agent_focus", RunOn::Main, agent_focus).returns<void>();
  d.declare<ThemeArgs>("claude_set_theme", RunOn::Main,
                       [&d](const Call& c, ThemeArgs a) { return claude_set_theme(d, c, std::move(a)); })
      .returns<void>();
  d.declare<AgentSizeArgs>("resize_pty", RunOn::Main, resize_pty).returns<void>();
  d.declare<AgentIdArgs>("capture_split_ratio", RunOn::Main, capture_split_ratio).returns<void>();
}

}  // namespace quorrin::agents
