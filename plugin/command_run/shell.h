// The shell beside a chat agent: a tmux session "quorrin-<p>-<a>-shell" on
// the app's dedicated server of the agent's host (a login shell above a
// second shell), shown through a tmux client on a pseudo-terminal of the
// app whose session key, events and session lock are "gui-shell:<agent>".
// Command runs open their windows in the same session.
//
// A chat agent's shell is the tmux session "quorrin-<project>-<agent>-shell"
// on the app's dedicated server of the agent's host: a bare agent's on this
// machine's own tmux in its project folder (`SHELL`, else "/bin/zsh"), a host
// agent's in its recorded clone over ssh (the host needs its
// `remoteBaseRoot`, where the dedicated `tmux.conf` is written under
// "support/"), every other agent's in this PC's distribution, in place or in
// its clone (`tmux.conf` in "support/" of the app's root the clone lies
// under, else of "$HOME/.quorrin"), with bash as a login shell there. Two panes: the login shell above, a second shell below; the
// session's environment (agent, project, port base, theme) is in the pane's
// command and set on the session, so run windows inherit it. A failed
// set-environment, split or focus step is logged and tolerated; tmux's stderr
// reaches messages redacted.
//
// Its terminal is a raw pseudo-terminal session (`pty_spawn_raw_session`)
// under the key "gui-shell:<agent>" in `TerminalSessions::sessions`: the page
// subscribes, types and resizes with the terminal commands and that key, and
// its events are "pty:data:gui-shell:<agent>". The same key names the shell's
// session lock, which open, reattach, prewarm and the run launcher take, so a
// session is made once. Open and prewarm take the agent's lifecycle lock
// shared, the launch guard, the owner lease (keep mode) and the cleanup gate;
// reattach tells "shellEnded", "hostUnreachable" and, from the distribution's
// process 1 being younger than the last attach, "distroRestarted".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/transport.h"

namespace quorrin::command_run {

using agents::AppState;

// This machine's dedicated tmux configuration written or brought up to
// date (`tmux_conf_write_default`); the first call of a launch reloads it
// into a running server and pushes the theme again. Its path, or
// "resolve data dir: …" / "write default tmux.conf: …".
std::expected<std::filesystem::path, std::string> this_pc_tmux_conf_write(AppState& st);

std::string chat_shell_session_name(std::string_view project_id, std::string_view agent_id);
// The terminal's key: event names allow only [A-Za-z0-9-/:_], so no
// control character may lead it.
std::string chat_shell_key(std::string_view agent_id);

// Where and how the agent's shell runs.
struct ShellSpec {
  std::string project_id, agent_id;
  transport::HostTransport transport;
  std::string cwd;
  bool login = false;   // through the distribution or ssh: a login shell builds PATH
  bool remote = false;  // an SSH host
  std::string shell_program;
  uint32_t port_slot = 0;
  bool has_port_slot = false;
  std::optional<std::string> host_label;
  // The app's root on the host or in the distribution, where its tmux.conf
  // goes, and that file's path as the host sees it (written by the plan on
  // this machine and in the distribution, by the session's creation on an
  // SSH host).
  std::string conf_root;
  std::string tmux_conf;
};

// An SSH host's agent works in its clone (the host needs the app's root);
// a bare one on this machine's own tmux in its project folder; others in
// this PC's distribution, in place or in their clone. Refusals:
// "remoteHostNotReady", "cloneNotReady", "projectFolderMissing",
// "unmappablePath", "shell path is not valid UTF-8", "project not found",
// "agent not found", "vuvudazid mutex poisoned".
std::expected<ShellSpec, std::string> chat_shell_command_build(AppState& st, std::string_view project_id,
                                                              std::string_view agent_id);
// Stores the agent's port slot the first time (`port_slot_reserve`), so its
// later launches, runs and prewarms use the same one; the spec then names
// the slot as stored, not the one its build proposed.
std::expected<void, std::string> chat_shell_pane_reserve_slot(AppState& st, ShellSpec& spec);

// The pane's command: the environment as NAME='value' words, then exec of
// the shell as a login shell, every value one quoted word.
std::string shell_pane_command(const std::vector<std::pair<std::string, std::string>>& env,
                               std::string_view shell_program);

// Creates the session (a failed environment, split or focus step is only
// logged); the tmux commands go through `run`.
std::expected<void, std::string> chat_shell_pane_create(AppState& st, const ShellSpec& spec, std::string_view session,
                                                       uint16_t rows, uint16_t cols, const tmux::Runner& run);

// The key, after attaching a terminal to the session (made when missing).
// A second open while the terminal lives answers at once.
std::expected<std::string, std::string> chat_shell_open(AppState& st, std::string_view project_id,
                                                       std::string_view agent_id, uint16_t rows, uint16_t cols);
// Attaches a terminal to the session that is there: the key, or
// "hostUnreachable", "distroRestarted" (the distribution started after the
// last attach), "shellEnded".
std::expected<std::string, std::string> chat_shell_reattach(AppState& st, std::string_view project_id,
                                                           std::string_view agent_id, uint16_t rows, uint16_t cols);
// Makes the session without a terminal, for an agent that has its port
// slot; outcomes are only logged.
void chat_shell_prewarm(AppState& st, std::string_view project_id, std::string_view agent_id);

}  // namespace quorrin::command_run
