#include "plugin/command_run/shell.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/command_run/host_scripts.h"
#include "plugin/core/attach_prepare.h"
#include "plugin/core/events.h"
#include "plugin/core/owner_lease.h"
#include "plugin/core/terminal_commands.h"
#include "plugin/pty/session.h"
#include "plugin/tmux/tmux_conf.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/terminal.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/vuvudazid/record_ops.h"

namespace quorrin::command_run {

namespace vz = vuvudazid;
using transport::HostTransport;

namespace {

uint64_t shell_took_ms(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

pty::PtyEmitter shell_emitter(AppState& st) {
  auto ev = st.events;
  pty::PtyEmitter e;
  e.data = [ev](std::string_view name, std::string_view chunk) -> std::expected<void, std::string> {
    if (!ev) return std::unexpected(std::string("no page events"));
    return agents::emit_pty_data(*ev, name, chunk);
  };
  e.exit = [ev](std::string_view name, std::optional<int32_t> code) -> std::expected<void, std::string> {
    if (!ev) return std::unexpected(std::string("no page events"));
    return agents::emit_pty_exit(*ev, name, code);
  };
  return e;
}

// The dedicated tmux configuration on the shell's host, written through a
// temporary name and a rename; its path there.
std::expected<std::string, std::string> shell_conf_push(const HostTransport& t) {
  static constexpr std::string_view script =
      "umask 077; d=\"$HOME/.quorrin/support\"; mkdir -p \"$d\" && cat > \"$d/.tmux.conf.$$\" && "
      "mv -f \"$d/.tmux.conf.$$\" \"$d/tmux.conf\" && printf '%s' \"$d/tmux.conf\"";
  std::string text = tmux::tmux_conf_sync_keybindings(tmux::tmux_conf_default_text());
  StartContext ctx{nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(20)};
  auto r = command_run_start_step(ctx, command_run_script_command(t, script, {}), text, "push tmux.conf");
  if (!r) return std::unexpected("push tmux.conf: " + r.error());
  if (r->empty() || !text::utf8_valid(*r)) return std::unexpected(std::string("push tmux.conf: no path"));
  return *r;
}

bool theme_is_dark(AppState& st) {
  auto g = st.claude_theme.lock();
  return !g.poisoned() && *g;
}

// One tmux step of the creation: "invoke tmux <label>" when it cannot run,
// "tmux <label> failed: <redacted stderr>" on a non-zero exit.
std::expected<void, std::string> gui_shell_tmux_step(const tmux::Runner& run, const HostTransport& t,
                                                     const std::vector<std::string>& words, std::string_view label) {
  auto r = run(transport::transport_tmux_command(t, words));
  if (!r) return std::unexpected("invoke tmux " + std::string(label) + ": " + r.error());
  if (r->code != 0)
    return std::unexpected("tmux " + std::string(label) + " failed: " + transport::transport_redact_text(text::utf8_lossy(r->err)));
  return {};
}

}  // namespace

std::string gui_shell_session_name(std::string_view project_id, std::string_view agent_id) {
  return vz::agent_session_name(project_id, agent_id) + "-shell";
}

std::string gui_shell_key(std::string_view agent_id) { return "gui-shell:" + std::string(agent_id); }

std::expected<ShellSpec, std::string> gui_shell_command_build(AppState& st, std::string_view project_id,
                                                              std::string_view agent_id) {
  auto host = agents::agent_resolve_session_host(st, agent_id);
  if (!host) return std::unexpected(host.error());
  if (host->project_id != project_id) return std::unexpected(std::string("agent not found"));
  ShellSpec s;
  s.project_id = host->project_id;
  s.agent_id = host->agent_id;
  s.transport = agents::agent_transport_target(*host);
  s.remote = host->remote.has_value();
  s.login = !std::holds_alternative<transport::Local>(s.transport);
  std::string cwd = host->clone_path ? host->clone_path->string() : host->project_path.string();
  if (!text::utf8_valid(cwd)) return std::unexpected(std::string("shell path is not valid UTF-8"));
  s.cwd = cwd;
  s.port_slot = host->port_slot.value_or(0);
  // The distribution and hosts have bash; the app's own SHELL is this PC's.
  if (s.login) {
    s.shell_program = "/bin/bash";
  } else {
    const char* sh = std::getenv("SHELL");
    s.shell_program = sh && *sh && text::utf8_valid(sh) ? sh : "/bin/zsh";
  }
  if (host->remote) {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (!cell.poisoned.load())
      for (const auto& h : cell.doc.hosts)
        if (h.id == host->remote->host_id) s.host_label = h.label;
  }
  return s;
}

std::string shell_pane_command(const std::vector<std::pair<std::string, std::string>>& env,
                               std::string_view shell_program) {
  std::string s;
  for (const auto& [k, v] : env) s += k + "=" + transport::transport_shell_quote(v) + " ";
  s += "exec " + transport::transport_shell_quote(shell_program) + " " + transport::transport_shell_quote("-l");
  return s;
}

std::expected<void, std::string> gui_shell_pane_create(AppState& st, const ShellSpec& spec, std::string_view session,
                                                       uint16_t rows, uint16_t cols, const tmux::Runner& run) {
  bool dark = theme_is_dark(st);
  auto env = agents::tmux_session_env(spec.agent_id, spec.project_id, agents::port_base_for_slot(spec.port_slot), dark);
  auto conf = shell_conf_push(spec.transport);
  if (!conf) return std::unexpected(conf.error());
  tmux::NewSession n{*conf, std::string(session), spec.cwd, spec.shell_program,
                     shell_pane_command(env, spec.shell_program), std::max<uint16_t>(cols, 1),
                     std::max<uint16_t>(rows, 1)};
  auto pane = tmux::tmux_new_session(run, spec.transport, n);
  if (!pane) return std::unexpected(transport::transport_redact_text(pane.error()));
  for (const auto& [k, v] : env)
    if (auto r = gui_shell_tmux_step(run, spec.transport,
                                     {"-L", "quorrin", "set-environment", "-t", tmux::exact(session), k, v},
                                     "set-environment");
        !r)
      kit::warn("gui.shell_env").kv("agent", spec.agent_id).text(" err=" + r.error());
  std::vector<std::string> split{"-L", "quorrin"};
  for (auto& w : tmux::tmux_layout_split_args("-v", 50, tmux::exact_window(session), spec.cwd)) split.push_back(w);
  if (auto r = gui_shell_tmux_step(run, spec.transport, split, "split-window initial bottom"); !r) {
    kit::warn("gui.shell_split").kv("agent", spec.agent_id).text(" err=" + r.error());
  } else if (auto f = gui_shell_tmux_step(run, spec.transport, {"-L", "quorrin", "select-pane", "-t", *pane},
                                          "select-pane");
             !f) {
    kit::warn("gui.shell_focus").kv("agent", spec.agent_id).text(" err=" + f.error());
  }
  kit::info("gui.shell_created").kv("agent", spec.agent_id);
  return {};
}

namespace {

// Attaches a tmux client on a new pseudo-terminal; whether this call
// registered it (another attach may have won).
std::expected<bool, std::string> gui_shell_attach_pty(AppState& st, const std::string& key, const ShellSpec& spec,
                                                      std::string_view session, uint16_t rows, uint16_t cols,
                                                      bool fresh) {
  auto cmd = transport::transport_ssh_tmux_command(
      spec.transport, {"-L", "quorrin", "-u", "attach-session", "-t", tmux::exact(session)});
  platform::PtySpawn spawn{cmd.program, cmd.args, cmd.env_set, cmd.env_remove, std::nullopt};
  spawn.env_remove.emplace_back("TMUX");
  auto s = pty::pty_spawn_raw_session(key, spawn, std::max<uint16_t>(rows, 1), std::max<uint16_t>(cols, 1),
                                      shell_emitter(st));
  if (!s) return std::unexpected(s.error());
  auto line = kit::info("pty.spawn");
  line.text(" transport=" + std::string(transport::transport_label(spec.transport))).kv("session", session);
  if (fresh) line.text(" fresh=1");
  auto g = st.sessions.lock();
  if (g.poisoned()) {
    pty::pty_session_close(**s);
    return std::unexpected(std::string("sessions mutex poisoned"));
  }
  if (g->contains(key)) {
    pty::pty_session_close(**s);
    return false;
  }
  g->emplace(key, *s);
  return true;
}

// The checks every open and prewarm passes: ownership (kept) and the
// cleanup gate; a claim this call made is given back on a gate refusal.
std::optional<std::string> shell_admit(AppState& st, std::string_view project_id, std::string_view agent_id) {
  bool held_before = agents::agent_owner_lease_held(st, agent_id);
  if (auto refusal = agents::agent_check_owner(
          agents::agent_owner_claim(st, agents::agent_owners_dir(st), agent_id, agents::ClaimMode::Keep)))
    return refusal;
  std::optional<std::string> gate;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (!cell.poisoned.load()) gate = agents::cleanup_in_progress_check(cell.doc, project_id);
  }
  if (gate) {
    if (!held_before) (void)agents::agent_owner_lease_remove(st, agent_id);
    kit::info("thread.launch_abandoned").kv("agent", agent_id).kv("reason", gate->substr(0, gate->find(':')));
    return gate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> gui_shell_open(AppState& st, std::string_view project_id,
                                                       std::string_view agent_id, uint16_t rows, uint16_t cols) {
  auto t0 = std::chrono::steady_clock::now();
  if (auto first = gui_shell_command_build(st, project_id, agent_id); !first) return std::unexpected(first.error());
  auto life = st.lifecycle_locks.get(agent_id);
  std::shared_lock life_held(*life);
  auto guard = engine_link::launch_guard_acquire(st.launch_guards, std::string(agent_id));
  if (auto refusal = shell_admit(st, project_id, agent_id)) return std::unexpected(*refusal);
  auto spec = gui_shell_command_build(st, project_id, agent_id);
  if (!spec) return std::unexpected(spec.error());
  std::string key = gui_shell_key(agent_id);
  auto lock = st.session_locks.get(key);
  std::lock_guard session_held(*lock);
  std::shared_ptr<pty::PtySession> stale;
  {
    auto g = st.sessions.lock();
    if (g.poisoned()) return std::unexpected(std::string("sessions mutex poisoned"));
    if (auto it = g->find(key); it != g->end()) {
      if (it->second->alive->load()) return key;
      stale = it->second;
      g->erase(it);
    }
  }
  if (stale) pty::pty_session_close(*stale);
  std::string session = gui_shell_session_name(spec->project_id, agent_id);
  auto exists = tmux::tmux_has_session(spec->transport, session);
  bool warm = exists && *exists;
  if (!warm)
    if (auto r = gui_shell_pane_create(st, *spec, session, rows, cols, tmux::run_to_completion); !r)
      return std::unexpected(r.error());
  auto attached = gui_shell_attach_pty(st, key, *spec, session, rows, cols, !warm);
  if (!attached) return std::unexpected(attached.error());
  if (*attached)
    kit::info("gui.shell_opened")
        .kv("agent", agent_id)
        .kv("project", spec->project_id)
        .kv("remote", spec->remote ? "true" : "false")
        .kv("warm", warm ? "true" : "false")
        .kv("took_ms", shell_took_ms(t0));
  return key;
}

void gui_shell_prewarm(AppState& st, std::string_view project_id, std::string_view agent_id) {
  auto spec = gui_shell_command_build(st, project_id, agent_id);
  if (!spec) {
    kit::warn("gui.shell_prewarm").kv("agent", agent_id).text(" err=" + spec.error());
    return;
  }
  auto life = st.lifecycle_locks.get(agent_id);
  std::shared_lock life_held(*life);
  auto guard = engine_link::launch_guard_acquire(st.launch_guards, std::string(agent_id));
  if (auto refusal = shell_admit(st, project_id, agent_id)) {
    kit::info("gui.shell_prewarm").kv("agent", agent_id).kv("outcome", *refusal);
    return;
  }
  auto lock = st.session_locks.get(gui_shell_key(agent_id));
  std::lock_guard session_held(*lock);
  std::string session = gui_shell_session_name(spec->project_id, agent_id);
  auto exists = tmux::tmux_has_session(spec->transport, session);
  if (exists && *exists) return;
  if (auto r = gui_shell_pane_create(st, *spec, session, 24, 80, tmux::run_to_completion); !r)
    kit::warn("gui.shell_prewarm").kv("agent", agent_id).text(" err=" + r.error());
}

}  // namespace quorrin::command_run
