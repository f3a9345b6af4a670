/*
 * Works out where an agent's side shell runs, makes its tmux session there and joins a
 * pseudo-terminal to it. Open, prewarm and reattach each build a ShellSpec from the stored
 * document; the first two must pass admission and make a session that is missing, while reattach
 * joins one that still exists. Open takes its locks in a fixed order: lifecycle, launch guard,
 * session lock, then the map of terminals. That map holds at most one terminal per key, and a
 * separate table of attach times lets reattach explain why a session is gone.
 */
#include "plugin/command_run/shell.h"

#include <charconv>
#include <chrono>
#include <map>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/command_run/host_scripts.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/agent_place/port_slot_guard.h"
#include "plugin/agent_place/pty_emitter.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/agent_place/session_env.h"
#include "plugin/pty/session.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/pty/session.h"
#include "plugin/tmux/tmux_conf.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/terminal.h"
#include "plugin/transport/this_pc_distro.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/command_run/command_run_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::command_run {

namespace vz = vuvudazid;
using transport::HostTransport;

std::expected<std::filesystem::path, std::string> this_pc_tmux_conf_write(AppState& st) {
  if (!st.folders) return std::unexpected(std::string("resolve data dir: no app folders"));
  auto dir = st.folders->data_dir();
  if (!dir) return std::unexpected("resolve data dir: " + dir.error().message);
  auto& state = st.get<agents::CommandRunState>();
  tmux::TmuxConfContext ctx;
  ctx.config_dir = *dir;
  // The flag lives in the shared state, not in this short-lived context, so what one call records
  // about the reload is seen by the next.
  ctx.reloaded = &state.tmux_conf_reloaded;
  ctx.reload = [&st](std::filesystem::path p) {
    tmux::tmux_conf_live_reload(p, [&st] {
      // The file sets the light borders: the theme in force goes back on.
      bool dark = st.get<agents::CommandRunState>().claude_theme_dark();
      transport::HostTransport local = transport::Local{};
      auto r = tmux::tmux_theme_push(local, dark);
      if (!r.border) kit::warn("re-push").text(" pane border theme after tmux.conf reload failed: " + r.border.error());
      if (!r.nudge) kit::warn("re-push").text(" theme environment after tmux.conf reload failed: " + r.nudge.error());
    });
  };
  // Held until the return, so two callers in this process cannot write the file at the same time.
  auto guard = state.tmux_conf_lock.lock();
  return tmux::tmux_conf_write_default(ctx);
}

namespace {

// Both callbacks keep their own copy of the events handle and do not refer back to `st`. Without a
// handle they answer with an error instead of dereferencing null.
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

// The dedicated tmux configuration where the shell's session starts: this
// machine's file, or one written on the host (into the app's root there, or
// the app's home folder in the distribution) through a temporary name and a
// rename; its path as the host sees it.
std::expected<std::string, std::string> shell_conf_push(AppState& st, const ShellSpec& spec) {
  if (std::holds_alternative<transport::Local>(spec.transport)) {
    auto path = this_pc_tmux_conf_write(st);
    if (!path) return std::unexpected(path.error());
    if (!text::utf8_valid(path->string())) return std::unexpected(std::string("shell path is not valid UTF-8"));
    return path->string();
  }
  // The steps are chained with `&&`, so the path is printed only after the rename worked, and a
  // failed write leaves the old file in place. `$$` is the shell's process id, which keeps two
  // simultaneous pushes off the same temporary file. With "/srv/app" as the argument, the result
  // is "/srv/app/support/tmux.conf".
  static constexpr std::string_view script =
      "umask 077; d=\"${1:-$HOME/.quorrin}/support\"; mkdir -p \"$d\" && cat > \"$d/.tmux.conf.$$\" && "
      "mv -f \"$d/.tmux.conf.$$\" \"$d/tmux.conf\" && printf '%s' \"$d/tmux.conf\"";
  std::string text = tmux::tmux_conf_sync_keybindings(tmux::tmux_conf_default_text());
  StartContext ctx{nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(20)};
  std::vector<std::string> args;
  // With no argument, `${1:-…}` in the script falls back to the folder under `$HOME`.
  if (!spec.conf_root.empty()) args.push_back(spec.conf_root);
  auto r = command_run_start_step(ctx, command_run_script_command(spec.transport, script, args), text, "push tmux.conf");
  if (!r) return std::unexpected("push tmux.conf: " + r.error());
  // The script's output is the path itself, which tmux is given later, so empty output counts as a
  // failure even though the step succeeded.
  if (r->empty() || !text::utf8_valid(*r)) return std::unexpected(std::string("push tmux.conf: no path"));
  return *r;
}

// A poisoned lock reads as the light theme, so a session can still be created.
bool theme_is_dark(AppState& st) {
  auto g = st.get<agents::CommandRunState>().claude_theme.lock();
  return !g.poisoned() && *g;
}

// One tmux step of the creation: "invoke tmux <label>" when it cannot run,
// "tmux <label> failed: <redacted stderr>" on a non-zero exit.
std::expected<void, std::string> chat_shell_tmux_step(const tmux::Runner& run, const HostTransport& t,
                                                     const std::vector<std::string>& words, std::string_view label) {
  auto r = run(transport::transport_tmux_command(t, words));
  if (!r) return std::unexpected("invoke tmux " + std::string(label) + ": " + r.error());
  // The stderr bytes are first made valid UTF-8 and then redacted, since this message travels up
  // to logs and callers.
  if (r->code != 0)
    return std::unexpected("tmux " + std::string(label) + " failed: " + transport::transport_redact_text(text::utf8_lossy(r->err)));
  return {};
}

}  // namespace

// The suffix keeps the shell's session apart from the one that carries the agent's own session
// name.
std::string chat_shell_session_name(std::string_view project_id, std::string_view agent_id) {
  return vz::agent_session_name(project_id, agent_id) + "-shell";
}

std::string chat_shell_key(std::string_view agent_id) { return "gui-shell:" + std::string(agent_id); }

// Works in two phases. Under the document lock it copies what it needs and picks the kind of
// place; the slower work, such as checking folders and writing the configuration, starts once that
// lock is released.
std::expected<ShellSpec, std::string> chat_shell_command_build(AppState& st, std::string_view project_id,
                                                              std::string_view agent_id) {
  enum class Kind : uint8_t { Local, Ssh, Wsl };
  // The starting value stands for in-place and clone agents: their branches below set only the
  // folder.
  Kind kind = Kind::Wsl;
  ShellSpec s;
  // A copy, not a pointer into the document, because it is used after the document lock is
  // released.
  std::optional<vz::Host> host;
  std::filesystem::path cwd;
  // The agent's stored slot, else only a proposal: the pane's creation
  // stores one first (`chat_shell_pane_reserve_slot`).
  auto context = agents::chat::chat_agent_context_load(st, project_id, agent_id);
  if (!context) return std::unexpected(context.error());
  s.port_slot = context->port_slot;
  s.has_port_slot = !context->slot_missing;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(agents::kDocumentPoisoned));
    const vz::Project* project = nullptr;
    // The pointers found here are good only while the lock is held. The loop does not stop at a
    // match, so with duplicate ids the last one wins.
    for (const auto& p : cell.doc.projects)
      if (p.id == project_id) project = &p;
    if (!project) return std::unexpected(std::string("project not found"));
    const vz::Agent* agent = nullptr;
    for (const auto& a : project->agents)
      if (a.id == agent_id) agent = &a;
    if (!agent) return std::unexpected(std::string("agent not found"));
    s.project_id = project->id;
    s.agent_id = agent->id;
    // The order of these tests decides the place: a host id wins over `bare`, and `bare` wins over
    // `in_place`.
    if (agent->host_id) {
      kind = Kind::Ssh;
      for (const auto& h : cell.doc.hosts)
        if (h.id == *agent->host_id) host = h;
      // The Ssh case below needs the app's root on the host to name the configuration file, so a
      // host without one is refused before anything is contacted.
      if (!host || !host->remote_base_root) return std::unexpected(std::string("remoteHostNotReady"));
      if (!agent->clone_path) return std::unexpected(std::string("cloneNotReady"));
      cwd = *agent->clone_path;
    } else if (agent->bare) {
      kind = Kind::Local;
      // The folder check takes a chat context, so a small one is filled with just the agent and
      // the project's folder.
      agents::chat::ChatAgentContext ctx;
      ctx.agent = *agent;
      ctx.project_folder = project->path;
      auto folder = agents::chat::chat_check_project_folder(ctx);
      if (!folder) return std::unexpected(folder.error());
      cwd = *folder;
    } else if (agent->in_place) {
      // Tested here as well as below, so that an in-place project gets its own refusal word
      // instead of the general message.
      if (!text::utf8_valid(project->path.string())) return std::unexpected(std::string("unmappablePath"));
      cwd = project->path;
    } else {
      if (!agent->clone_path) return std::unexpected(std::string("cloneNotReady"));
      cwd = *agent->clone_path;
    }
  }
  s.cwd = cwd.string();
  if (!text::utf8_valid(s.cwd)) return std::unexpected(std::string("shell path is not valid UTF-8"));
  switch (kind) {
    case Kind::Local: {
      // With an error code passed in, a folder that is missing or cannot be read gives false
      // instead of an exception.
      std::error_code ec;
      if (!std::filesystem::is_directory(cwd, ec)) return std::unexpected(std::string("cloneNotReady"));
      s.transport = transport::Local{};
      // The transport must be set before this call, which chooses between the local file and the
      // script by it.
      auto conf = shell_conf_push(st, s);
      if (!conf) return std::unexpected(conf.error());
      s.tmux_conf = *conf;
      const char* sh = std::getenv("SHELL");
      // An unset, empty or non-UTF-8 `SHELL` ends in the fallback.
      s.shell_program = sh && *sh && text::utf8_valid(sh) ? sh : "/bin/zsh";
      break;
    }
    case Kind::Ssh: {
      auto t = transport::host_target_resolve(*host);
      if (!t) return std::unexpected(t.error());
      s.transport = t->ssh;
      // Trailing slashes are cut so that joining gives a single one: "/srv/app//" becomes
      // "/srv/app". The length test stops at one character, so a root of "/" is not cut down to
      // nothing.
      s.conf_root = *t->remote_base_root;
      while (s.conf_root.size() > 1 && s.conf_root.back() == '/') s.conf_root.pop_back();
      if (!text::utf8_valid(s.conf_root)) return std::unexpected(std::string("shell path is not valid UTF-8"));
      // Named here, written when the session is made.
      s.tmux_conf = s.conf_root + "/support/tmux.conf";
      s.shell_program = "/bin/bash";
      s.host_label = host->label;
      break;
    }
    case Kind::Wsl: {
      s.transport = transport::transport_this_pc_wsl();
      // The configuration lies in the app's root the clone is under, else
      // in the app's folder of the distribution's home.
      auto root = transport::transport_clone_subpath(s.cwd);
      if (!root) {
        auto home_root = transport::this_pc_distro_app_root();
        if (!home_root) return std::unexpected(home_root.error());
        root = *home_root;
      }
      // Set ahead of the push below, which hands this root to the script as its argument.
      s.conf_root = *root;
      s.shell_program = "/bin/bash";
      // Written into the distribution on every plan, so the session finds
      // it wherever the plan leads.
      const auto pushed = std::chrono::steady_clock::now();
      auto conf = shell_conf_push(st, s);
      // Logged before the result is tested, so a failed push leaves its duration in the log too.
      kit::info("host.box_tmux_conf").kv("outcome", conf ? "ok" : "failed").kv("dur_ms", time::ms_since(pushed));
      if (!conf) return std::unexpected(conf.error());
      s.tmux_conf = *conf;
      break;
    }
  }
  // Through the distribution or ssh the shell is a login shell, which
  // builds PATH itself.
  s.login = kind != Kind::Local;
  s.remote = kind != Kind::Local;
  return s;
}

// With FOO set to "a b" and the shell "/bin/bash", this gives FOO='a b' exec '/bin/bash' '-l'.
// Assignments in front of `exec` reach the program's environment, and `exec` makes the shell
// replace the one that parsed the line. Names are written unquoted, so they must be valid shell
// variable names; an empty list leaves just the `exec` part.
std::string shell_pane_command(const std::vector<std::pair<std::string, std::string>>& env,
                               std::string_view shell_program) {
  std::string s;
  for (const auto& [k, v] : env) s += k + "=" + transport::transport_shell_quote(v) + " ";
  s += "exec " + transport::transport_shell_quote(shell_program) + " " + transport::transport_shell_quote("-l");
  return s;
}

// Only two failures end the creation: a configuration that cannot be written and a session that
// cannot be made. Once the session exists the remaining steps add comfort, and their errors go to
// the log. The caller holds the session lock, so no other open or prewarm makes the same session
// meanwhile.
std::expected<void, std::string> chat_shell_pane_create(AppState& st, const ShellSpec& spec, std::string_view session,
                                                       uint16_t rows, uint16_t cols, const tmux::Runner& run) {
  bool dark = theme_is_dark(st);
  // The port base is derived from the slot in the spec, so a slot has to be reserved before this
  // point; a mere proposal would be fixed into the session's environment.
  auto env = agents::tmux_session_env(spec.agent_id, spec.project_id, agents::port_base_for_slot(spec.port_slot), dark);
  // The plan wrote this machine's and the distribution's configuration;
  // a host's goes there now.
  std::expected<std::string, std::string> conf = spec.tmux_conf;
  // For an ssh host, the path the script printed replaces the one the plan had composed.
  if (std::holds_alternative<transport::Ssh>(spec.transport)) conf = shell_conf_push(st, spec);
  if (!conf) return std::unexpected(conf.error());
  // A terminal not yet laid out may report zero rows or columns; each is raised to at least one.
  tmux::NewSession n{*conf, std::string(session), spec.cwd, spec.shell_program,
                     shell_pane_command(env, spec.shell_program), std::max<uint16_t>(cols, 1),
                     std::max<uint16_t>(rows, 1)};
  auto pane = tmux::tmux_new_session(run, spec.transport, n);
  if (!pane) return std::unexpected(transport::transport_redact_text(pane.error()));
  // tmux gives the session's environment to panes started later, not to one already running. The
  // first pane therefore got these values through its command, and this loop has to come before
  // the split so that the second pane inherits them.
  for (const auto& [k, v] : env)
    if (auto r = chat_shell_tmux_step(run, spec.transport,
                                     {"-L", "quorrin", "set-environment", "-t", tmux::exact(session), k, transport::tmux_escape(v)},
                                     "set-environment");
        !r)
      kit::warn("gui.shell_env").kv("agent", spec.agent_id).text(" err=" + r.error());
  // `-v` puts the new pane below the first. tmux also makes the new pane the active one, which is
  // why the focus step follows.
  auto split = tmux::tmux_split_sized_args(tmux::exact_window(session), spec.cwd, "-v", 50);
  if (auto r = chat_shell_tmux_step(run, spec.transport, split, "split-window initial bottom"); !r) {
    kit::warn("gui.shell_split").kv("agent", spec.agent_id).text(" err=" + r.error());
  } else if (auto f = chat_shell_tmux_step(run, spec.transport, {"-L", "quorrin", "select-pane", "-t", *pane},
                                          "select-pane");
             !f) {
    kit::warn("gui.shell_focus").kv("agent", spec.agent_id).text(" err=" + f.error());
  }
  kit::info("gui.shell_created").kv("agent", spec.agent_id);
  return {};
}

// Declared ahead because the attach function below calls it, while its definition stands further
// down beside the table it fills.
void chat_shell_attach_noted(const ShellSpec& spec, const std::string& key);

namespace {

// Attaches a tmux client on a new pseudo-terminal; whether this call
// registered it (another attach may have won).
std::expected<bool, std::string> chat_shell_attach_pty(AppState& st, const std::string& key, const ShellSpec& spec,
                                                      std::string_view session, uint16_t rows, uint16_t cols,
                                                      bool fresh) {
  // `-u` tells the tmux client that the terminal takes UTF-8, whatever the locale variables say.
  auto made = transport::transport_ssh_tmux_command(
      spec.transport, {"-L", "quorrin", "-u", "attach-session", "-t", tmux::exact(session)});
  if (!made) return std::unexpected(made.error());
  auto& cmd = *made;
  platform::PtySpawn spawn{cmd.program, cmd.args, cmd.env_set, cmd.env_remove, std::nullopt};
  // tmux refuses to attach from inside another tmux, which it recognises by this variable. The app
  // may itself have been started from a tmux pane.
  spawn.env_remove.emplace_back("TMUX");
  auto s = pty::pty_spawn_raw_session(key, spawn, std::max<uint16_t>(rows, 1), std::max<uint16_t>(cols, 1),
                                      shell_emitter(st));
  if (!s) return std::unexpected(s.error());
  agents::pty_spawn_log(spec.transport, session, fresh);
  // The client was started before the map is locked, so a slow start does not block other
  // terminals. In return, each exit below that does not register the new terminal must close it.
  auto g = st.get<agents::TerminalSessions>().sessions.lock();
  if (g.poisoned()) {
    pty::pty_session_close(**s);
    return std::unexpected(std::string(agents::kSessionsPoisoned));
  }
  // Another attach registered this key first. Its terminal stays, and false tells the caller that
  // the key is usable but not by this call's doing.
  if (g->contains(key)) {
    pty::pty_session_close(**s);
    return false;
  }
  g->emplace(key, *s);
  // The map is still locked here, so the order is the map first, then the mutex of the attach
  // times. Code that takes both must keep that order.
  chat_shell_attach_noted(spec, key);
  return true;
}

// The checks every open and prewarm passes: ownership (kept) and the
// cleanup gate; a claim this call made is given back on a gate refusal.
std::optional<std::string> shell_admit(AppState& st, std::string_view project_id, std::string_view agent_id) {
  // Read before the claim, since afterwards a lease held all along looks the same as one just
  // taken.
  bool held_before = agents::agent_owner_lease_held(st, agent_id);
  if (auto refusal = agents::agent_check_owner(
          agents::agent_owner_claim(st, agents::agent_owners_dir(st), agent_id, agents::ClaimMode::Keep)))
    return refusal;
  std::optional<std::string> gate;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    // A poisoned document yields no gate here; the spec build that both callers run next refuses
    // it with its own message.
    if (!cell.poisoned.load()) gate = agents::agent_launch_cleanup_check(cell.doc, project_id, agent_id);
  }
  if (gate) {
    if (!held_before) (void)agents::agent_owner_lease_remove(st, agent_id);
    // Only the word before the first colon is logged: "busy: two tasks" gives "busy". Without a
    // colon `find` returns npos and the whole text is kept.
    kit::info("thread.launch_abandoned").kv("agent", agent_id).kv("reason", gate->substr(0, gate->find(':')));
    return gate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> chat_shell_pane_reserve_slot(AppState& st, ShellSpec& spec) {
  // A slot already stored is left alone, so a second call on the same spec reserves nothing.
  if (spec.has_port_slot) return {};
  auto reserved = agents::chat::port_slot_reserve(st, spec.project_id, spec.agent_id,
                                                      agents::chat::SlotPreparation::keep);
  if (!reserved) return std::unexpected(reserved.error());
  spec.port_slot = reserved->slot;
  spec.has_port_slot = true;
  return {};
}

std::expected<std::string, std::string> chat_shell_open(AppState& st, std::string_view project_id,
                                                       std::string_view agent_id, uint16_t rows, uint16_t cols) {
  auto t0 = std::chrono::steady_clock::now();
  // A trial run without locks, so that an agent that cannot have a shell is refused without
  // waiting. Its result is dropped: the document may change while the locks below are awaited, so
  // the spec is built again once they are held.
  if (auto first = chat_shell_command_build(st, project_id, agent_id); !first) return std::unexpected(first.error());
  auto life = st.get<agents::PlaceState>().lifecycle_locks.get(agent_id);
  // Shared, so opens and prewarms do not shut each other out here, while an exclusive holder of
  // this lock and a running open exclude one another.
  std::shared_lock life_held(*life);
  auto guard = engine_link::launch_guard_acquire(st.launch_guards, std::string(agent_id));
  if (auto refusal = shell_admit(st, project_id, agent_id)) return std::unexpected(*refusal);
  auto spec = chat_shell_command_build(st, project_id, agent_id);
  if (!spec) return std::unexpected(spec.error());
  // Must come before the session is made, because the ports go into its environment.
  if (auto r = chat_shell_pane_reserve_slot(st, *spec); !r) return std::unexpected(r.error());
  std::string key = chat_shell_key(agent_id);
  auto lock = st.get<agents::PlaceState>().session_locks.get(key);
  // From here to the return, looking for the session, making it and attaching to it are one step
  // for everyone who takes this key's lock.
  std::lock_guard session_held(*lock);
  std::shared_ptr<pty::PtySession> stale;
  {
    auto g = st.get<agents::TerminalSessions>().sessions.lock();
    if (g.poisoned()) return std::unexpected(std::string(agents::kSessionsPoisoned));
    if (auto it = g->find(key); it != g->end()) {
      // The living terminal keeps its size: `rows` and `cols` are not applied to it.
      if (it->second->alive->load()) return key;
      stale = it->second;
      // A dead entry has to leave the map, or the attach below would take it for a winner and
      // close the new terminal. It is closed after the map's lock is released, so that other
      // terminals need not wait.
      g->erase(it);
    }
  }
  if (stale) pty::pty_session_close(*stale);
  std::string session = chat_shell_session_name(spec->project_id, agent_id);
  auto exists = tmux::tmux_has_session(spec->transport, session);
  // A check that failed counts as no session. Creation is then tried, and its error is the one the
  // caller sees.
  bool warm = exists && *exists;
  if (!warm)
    if (auto r = chat_shell_pane_create(st, *spec, session, rows, cols, tmux::run_to_completion); !r)
      return std::unexpected(r.error());
  auto attached = chat_shell_attach_pty(st, key, *spec, session, rows, cols, !warm);
  if (!attached) return std::unexpected(attached.error());
  // When another attach won, the key is still returned but the opening is not logged twice.
  if (*attached)
    kit::info("gui.shell_opened")
        .kv("agent", agent_id)
        .kv("project", spec->project_id)
        .kv("remote", spec->remote ? "true" : "false")
        .kv("warm", warm ? "true" : "false")
        .kv("took_ms", time::ms_since(t0));
  return key;
}

void chat_shell_prewarm(AppState& st, std::string_view project_id, std::string_view agent_id) {
  auto life = st.get<agents::PlaceState>().lifecycle_locks.get(agent_id);
  std::shared_lock life_held(*life);
  auto guard = engine_link::launch_guard_acquire(st.launch_guards, std::string(agent_id));
  if (auto refusal = shell_admit(st, project_id, agent_id)) {
    kit::debug("gui.shell_prewarm").kv("agent", agent_id).kv("outcome", "skipped").kv("reason", refusal->substr(0, refusal->find(':')));
    return;
  }
  // The prewarm never takes a port slot: opening the pane does.
  auto spec = chat_shell_command_build(st, project_id, agent_id);
  // An agent without a stored slot is left alone, and so is one whose spec cannot be built;
  // neither is logged here.
  if (!spec || !spec->has_port_slot) return;
  std::string session = chat_shell_session_name(spec->project_id, agent_id);
  // The first look spares the wait for the session lock in the common case. It is repeated under
  // the lock, because an open may have made the session in between.
  if (auto e = tmux::tmux_has_session(spec->transport, session); e && *e) return;
  auto lock = st.get<agents::PlaceState>().session_locks.get(chat_shell_key(agent_id));
  std::lock_guard session_held(*lock);
  if (auto e = tmux::tmux_has_session(spec->transport, session); e && *e) return;
  auto t0 = std::chrono::steady_clock::now();
  // No page has given a size yet, so a plain 24 by 80 is used.
  if (auto r = chat_shell_pane_create(st, *spec, session, 24, 80, tmux::run_to_completion); !r) {
    kit::warn("gui.shell_prewarm")
        .kv("agent", agent_id)
        .kv("project", spec->project_id)
        .kv("outcome", "failed")
        .text(" err=" + r.error());
    return;
  }
  kit::info("gui.shell_prewarm")
      .kv("agent", agent_id)
      .kv("project", spec->project_id)
      .kv("remote", spec->remote ? "true" : "false")
      .kv("outcome", "ready")
      .kv("took_ms", time::ms_since(t0));
}

namespace {

// When each shell of this PC's distribution was last attached: a session
// gone since a restart of the distribution is told from one that ended.
struct AttachTimes {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> at;
};
AttachTimes& attach_times() {
  // Built on first use and kept until the process ends. The table is empty after the app restarts,
  // so a session lost before then is reported as ended.
  static AttachTimes t;
  return t;
}

// Whether the distribution started after `since`, from its first process's age.
bool distro_restarted_since(const HostTransport& t, std::chrono::steady_clock::time_point since) {
  // `etimes` is the process's age in seconds, and the `=` after it drops the header line, leaving
  // a bare number.
  auto cmd = transport::transport_ssh_command(t, {"ps", "-o", "etimes=", "-p", "1"});
  if (!cmd) return false;
  kit::SubprocessOptions o{std::chrono::seconds(10), std::chrono::seconds(1), 8u << 20, 8u << 20, true, false};
  auto run = kit::subprocess_run(*cmd, std::nullopt, o);
  if (!run || run->exit_code != 0) return false;
  std::string out = text::utf8_lossy(run->out.bytes);
  std::string_view v = out;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  // `from_chars` accepts no plus sign, so one is removed first.
  if (v.starts_with('+')) v.remove_prefix(1);
  uint64_t up = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), up);
  // The whole remainder must be a number: "345" passes, while "345 7" or "12x" is refused.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return false;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
  // If the last attach was 600 seconds ago and process 1 is 120 seconds old, 120 < 600 means a
  // restart since then. An age of 900 means the distribution was up all along, and equal values
  // count as no restart.
  return static_cast<int64_t>(up) < elapsed;
}

}  // namespace

void chat_shell_attach_noted(const ShellSpec& spec, const std::string& key) {
  if (!std::holds_alternative<transport::Wsl>(spec.transport)) return;
  std::lock_guard lk(attach_times().mu);
  attach_times().at[key] = std::chrono::steady_clock::now();
}

// Creates no session and skips the lifecycle lock, launch guard and admission that open goes
// through; it relies on the session lock alone. Building the spec may still write the tmux
// configuration.
std::expected<std::string, std::string> chat_shell_reattach(AppState& st, std::string_view project_id,
                                                           std::string_view agent_id, uint16_t rows, uint16_t cols) {
  auto t0 = std::chrono::steady_clock::now();
  auto spec = chat_shell_command_build(st, project_id, agent_id);
  if (!spec) return std::unexpected(spec.error());
  auto outcome = [&](std::string_view word) {
    kit::info("gui.shell_reattached")
        .kv("agent", agent_id)
        .kv("project", spec->project_id)
        .kv("remote", spec->remote ? "true" : "false")
        .kv("outcome", word)
        .kv("took_ms", time::ms_since(t0));
  };
  std::string key = chat_shell_key(agent_id);
  auto lock = st.get<agents::PlaceState>().session_locks.get(key);
  std::lock_guard session_held(*lock);
  std::shared_ptr<pty::PtySession> stale;
  {
    auto g = st.get<agents::TerminalSessions>().sessions.lock();
    if (g.poisoned()) return std::unexpected(std::string(agents::kSessionsPoisoned));
    if (auto it = g->find(key); it != g->end()) {
      if (it->second->alive->load()) {
        outcome("attached");
        return key;
      }
      stale = it->second;
      g->erase(it);
    }
  }
  if (stale) pty::pty_session_close(*stale);
  std::string session = chat_shell_session_name(spec->project_id, agent_id);
  // The probe tells a host that does not answer from a session that is gone, which a plain yes or
  // no could not.
  auto probe = tmux::tmux_probe_session(tmux::run_to_completion, spec->transport, session);
  if (!probe) return std::unexpected(probe.error());
  if (*probe == tmux::SessionProbe::Alive) {
    auto attached = chat_shell_attach_pty(st, key, *spec, session, rows, cols, false);
    if (!attached) return std::unexpected(attached.error());
    outcome("attached");
    return key;
  }
  if (*probe == tmux::SessionProbe::Unreachable) {
    outcome("unreachable");
    return std::unexpected(std::string("hostUnreachable"));
  }
  if (std::holds_alternative<transport::Wsl>(spec->transport)) {
    std::optional<std::chrono::steady_clock::time_point> last;
    {
      // The time is copied out and the mutex released before the distribution is asked, since that
      // command may take ten seconds or more.
      std::lock_guard lk(attach_times().mu);
      if (auto it = attach_times().at.find(key); it != attach_times().at.end()) last = it->second;
    }
    // Without a recorded attach there is nothing to compare with, and the shell counts as ended.
    if (last && distro_restarted_since(spec->transport, *last)) {
      outcome("distroRestarted");
      return std::unexpected(std::string("distroRestarted"));
    }
  }
  outcome("ended");
  return std::unexpected(std::string("shellEnded"));
}

}  // namespace quorrin::command_run
