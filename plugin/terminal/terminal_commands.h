// The terminal agents' commands: attaching an agent's terminal (its tmux
// session on the dedicated server, created with the harness in the left
// pane and two shells on the right, then a tmux client on a pseudo-terminal
// of the app), typing into it, its output events, resize with the
// remembered split ratio, and focus.
//
// `agent_attach` (`plugin/terminal/terminal_commands`): the session host from
// the document, the launch guard, the owner lease
// (`plugin/agent_place/owner_lease`, hold mode: a flock on
// "runtime/owners/<agent>.lock"), then a reattach of a live entry (resize,
// ratio re-assert, client refresh) or the fresh road: `attach_prepare` (the
// agent's recorded clone or, without one, a clone of its own made now when
// the project folder is a git repository, bare agents included
// (`this_pc_clone_ensure` with `bare_clone`; the chat road still leaves an
// older bare agent without a clone in the project folder), else the project
// folder in place; its port slot, stored; `tmux.conf` pushed to `<distro
// home>/.quorrin/support/`; the harness command line of
// `launch_claude_args`), then `pty_attach_session`: one chained tmux
// invocation builds the session with the harness at the left (its shell runs
// the environment, the harness, then the kill of "=<session>") and two shells
// at the right, and a tmux client is attached on a new pty. Sessions live in
// `TerminalSessions::sessions` by agent id; `pty_subscribers` counts the page's
// subscriptions. The commands that run tmux are on the blocking pool. The
// ratio of `resize_pty` and every state, split and capture verb run over the
// agent's own transport (`agent_resolve_pane_host`), never this machine's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/agent_place/session_env.h"
#include "plugin/lifecycle/pty_evict.h"
#include "plugin/pty/session.h"
#include "plugin/transport/terminal.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents {

class Dispatcher;

struct AttachRequest {
  std::string agent_id, project_id, session;
  std::filesystem::path cwd;
  std::vector<std::string> argv;
  std::optional<std::string> remote_conf_path;
  transport::HostTransport transport;
  uint16_t port_base = 0;
  uint16_t rows = 24, cols = 80;
  SessionExists session_exists = SessionExists::Unknown;
  std::optional<SpawnTimeline> timeline;
  // Over mosh to the host's mosh-server; none: ssh (or this PC).
  std::optional<transport::MoshServerSpec> mosh;
};



// The text the harness's pane shell runs: the environment, the harness,
// then the kill of its own session once the harness ends.
std::string attach_command_text(const std::vector<std::pair<std::string, std::string>>& env,
                                const std::vector<std::string>& argv, std::string_view session);
// What a harness's session notes when the harness ends: its exit status.
// The note's file name, beside the server's socket, and its reading.
constexpr size_t kExitNoteMax = 16384;
struct HarnessExit {
  std::optional<int32_t> status;
};
std::string exit_note_name(std::string_view session);
HarnessExit harness_exit_read(std::string_view note);
// The harness's session on the dedicated server (created when missing) with
// a tmux client attached on a new pseudo-terminal.
std::expected<std::shared_ptr<pty::PtySession>, std::string> pty_attach_session(AppState& st, const AttachRequest& r);
// "tmux is not installed (install it via your package manager)" for a
// missing program, else the error.
std::string spawn_session_error_text(std::string_view error);
std::string argv_value_after(const std::vector<std::string>& argv, std::string_view flag);
// Asks a terminal's mosh client to redraw its whole frame (SIGCONT); false
// for a terminal without one.
bool pty_repaint_mosh(const pty::PtySession& s);
// A mosh terminal that hung or gave up: the host stays on ssh for the run,
// is marked unreachable by mosh, the session goes and the page hears
// "pty:mosh-fallback:<agent>".
// With a watch, only the terminal it belongs to is evicted.
void host_mosh_watchdog(AppState& st, const std::string& agent, std::string_view reason,
                        const pty::MoshWatch* watch = nullptr);


void terminal_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
