// Verbs on sessions of the app's dedicated tmux server ("-L quorrin"):
// existence and probe, kill, checked runs, the three-pane layout, session
// creation, the remembered split ratio, client refreshes and the theme.
// A session is always named by the exact target "=<name>", so an agent's
// session never matches its chat shell's, whose name it is a prefix of.
//
// `plugin/tmux/server_verbs`: every verb begins "-L quorrin" and names a
// session only as "=<name>" (window "=<name>:", top-left pane
// "=<name>:^.{top-left}"), because an agent's session name is a prefix of its
// chat shell's and tmux matches plain targets by prefix (a pane listing
// takes even "=<name>" by prefix, so it names "=<name>:"). Words go to tmux one
// by one (`wsl.exe -e`, never a shell; over ssh each word quoted); a value
// tmux would expand or split goes through `transport::tmux_escape` (a final
// ";" as "\;", and in start folders, session and window names, which tmux
// expands as formats, "#" as "##"). On this machine the server's "-L quorrin"
// becomes "-S <folder>/quorrin" (`transport_tmux_local_words`): the folder is
// "<TMUX_TMPDIR>/tmux-<uid>" when TMUX_TMPDIR is set, else "<runtime
// folder>/tmux", never the shared temporary folder, and it must be a real
// folder of this user with mode 0700, or the command is refused
// ("tmuxSocketDirUnsafe: …") and starts nothing. `plugin/tmux/tmux_conf`: the
// dedicated server's `tmux.conf` (default text, migrations, keybindings
// block), rewritten through a temporary file and a rename under
// `CommandRunState::tmux_conf_lock` and the lock file "tmux.conf.lock", so a tmux
// started meanwhile never reads a torn file; reloaded into a running server
// once per launch. The chained layout build takes `tmux_layout_split_args`
// (no "-L"); a split of its own is `tmux_split_sized_args`, and the left-pane
// resize fragment of a chain `tmux_resize_left_args`.
//
// The theme: `claude_set_theme` ("dark" or "light", anything else "invalid
// theme") writes Claude Code's custom theme (`~/.claude/themes/quorrin.json`,
// the daltonized base) and points `~/.claude/settings.json` at it under the
// config lock, stores the flag later attaches and shells start with
// (`CommandRunState::claude_theme`), and answers; the pane borders, the theme
// environment and the nudge go to this machine's server afterwards, on the
// blocking pool (`theme_push_drain`: themes set meanwhile coalesce to the
// latest, and a theme the server already holds, known by its socket's inode
// and time, is not pushed again), as the `tmux.conf` reload pushes them; an
// attach pushes them over the session's transport. Claude Code's theme file
// is written only when its text changes. The push (`tmux::tmux_theme_push`)
// lists the sessions once and sends the borders and the environment of the
// server and of every vuvudazid session in one chained control call; a server
// not running or a step tmux refuses takes the step-by-step
// `tmux_pane_border_theme` and `tmux_theme_nudge`, whose log lines say which
// step. The nudge reads the process table only when the pane listing holds a
// pane it could nudge. The built-in browser has no theme step yet.
//
// The wsl.exe stand-in gives its distribution its own `TMUX_TMPDIR`
// (`<distro>/tmp`, or a short folder of the user's own that
// `<distro>/tmp/tmux-<uid>` links to, where the distribution lies too deep
// for a socket's address), so this machine's tmux server and this PC's
// distribution's are two servers, as on the desktop platform, and a verb sent
// to the wrong one fails in tests. A distribution home without a login
// profile gets a `.profile` that keeps `<distro>/usr/local/bin` first on
// PATH, since this machine's `/etc/profile` would drop it: the login-shell
// lookups of the probe, the sign-in check and the sign-in then find the CLI
// the engine runs, as in a real distribution. The app puts the build's
// stand-ins folder (`build/<preset>/standins`, beside its own `app/`) first
// on its PATH at start, before any thread, so `make run` reaches them as the
// real app reaches `wsl.exe`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "plugin/transport/transport.h"

namespace quorrin::tmux {

// The app's dedicated tmux server: its socket name ("-L quorrin").
inline constexpr std::string_view kServerSocket = "quorrin";
inline constexpr std::string_view kSessionPrefix = "quorrin-";

// A finished plain run.
struct RunResult {
  int32_t code = 0;
  std::string out;
  std::string err;
};
// Started and waited for, output captured, no time-out; the start error.
using Runner = std::function<std::expected<RunResult, std::string>(const platform::Command&)>;
std::expected<RunResult, std::string> run_to_completion(const platform::Command& cmd);

enum class SessionOpOutcome : uint8_t { Done, Absent, TransportFailure };
enum class SessionProbe : uint8_t { Alive, Gone, Unreachable };

// "=<session>", and the window and top-left pane targets of a session.
std::string exact(std::string_view session);
std::string exact_window(std::string_view session);
std::string exact_top_left(std::string_view session);

std::vector<std::string> tmux_has_session_args(std::string_view session);
std::expected<bool, std::string> tmux_has_session(const transport::HostTransport& t, std::string_view session);
std::expected<SessionProbe, std::string> tmux_probe_session(const Runner& run, const transport::HostTransport& t,
                                                            std::string_view session);
std::expected<SessionOpOutcome, std::string> tmux_kill_session(const transport::HostTransport& t,
                                                               std::string_view session);
std::expected<SessionOpOutcome, std::string> tmux_rename_session(const transport::HostTransport& t,
                                                                 std::string_view old_name, std::string_view new_name);

// The hook scripts' marks of a session's window; empty when tmux failed.
struct ClaudeWindowState {
  std::string state;
  bool bg_running = false;
  bool operator==(const ClaudeWindowState&) const = default;
};
std::vector<std::string> tmux_show_options_args(std::string_view session);
std::expected<ClaudeWindowState, std::string> tmux_show_claude_state(const transport::HostTransport& t,
                                                                     std::string_view session);
// The process ids (above 1) of every pane of the session's windows; empty
// when tmux cannot be run or fails.
std::vector<uint32_t> tmux_list_pane_pids(const transport::HostTransport& t, std::string_view session);
std::vector<uint32_t> pane_pids_parse(std::string_view out);
// A control call; "invoke tmux <label>: …" when it cannot run, "tmux
// <label> failed" on a non-zero exit.
std::expected<void, std::string> tmux_run_checked(const transport::HostTransport& t,
                                                  const std::vector<std::string>& args, std::string_view label);
// "split-window <direction> -l <percent>% -t <target> -c <dir>", for a chain
// whose "-L" the caller writes.
std::vector<std::string> tmux_layout_split_args(std::string_view direction, uint8_t percent, std::string_view target,
                                                std::string_view dir);
// The same split as a command of its own: "-L quorrin" and the eight words.
std::vector<std::string> tmux_split_sized_args(std::string_view target, std::string_view dir,
                                               std::string_view direction, uint8_t percent);
// "resize-pane -t <session>:^.{top-left} -x <percent>%", a fragment for a
// chain (no "-L"); the session is named exactly.
std::vector<std::string> tmux_resize_left_args(std::string_view session, uint16_t percent);
// QUORRIN_THEME and COLORFGBG for the theme.
std::vector<std::pair<std::string, std::string>> tmux_theme_env(bool dark);

// Creates a detached session running `program -c <command>`; its first
// pane's id.
struct NewSession {
  std::string conf_path, session, cwd, program, command;
  uint16_t cols = 80, rows = 24;
};
std::expected<std::string, std::string> tmux_new_session(const Runner& run, const transport::HostTransport& t,
                                                         const NewSession& n);

// The top-left pane's share of the window width (the pane at the left edge
// that stands highest: a title line puts it one row down), none for an
// unsplit window; refuses a name without the "quorrin-" prefix.
std::optional<float> split_ratio_parse(std::string_view listing);
std::expected<std::optional<float>, std::string> tmux_read_split_ratio(const transport::HostTransport& t,
                                                                       std::string_view session);
// The ratio as a whole percentage, clamped to 10..90.
uint16_t ratio_percent(float ratio);
// Resizes the top-left pane; tmux failures are only logged.
std::expected<void, std::string> tmux_apply_left_ratio(const transport::HostTransport& t, std::string_view session,
                                                       float ratio);
void reassert_ratio_and_refresh(const transport::HostTransport& t, std::string_view session,
                                std::optional<float> ratio, std::optional<std::string> client);
void tmux_refresh_remote_clients(const transport::HostTransport& t, std::string_view session,
                                 std::optional<std::string> client);

// Unsets the hook scripts' state marks of a session; an unreachable host
// and a missing session are only logged.
std::expected<void, std::string> clear_session_state(const transport::HostTransport& t, std::string_view session);
// Clears a busy mark that no background work holds; whether it did.
std::expected<bool, std::string> tmux_interrupt_clear(const transport::HostTransport& t, std::string_view session);
std::string tmux_option_value(std::string_view show_options, std::string_view name);
// The pane's text ("capture-pane({}) returned non-zero — session gone?").
std::expected<void, std::string> tmux_split_window(const transport::HostTransport& t, std::string_view target, bool down);
std::expected<std::string, std::string> tmux_capture_pane(const transport::HostTransport& t, std::string_view session);

std::expected<void, std::string> tmux_pane_border_theme(const transport::HostTransport& t, bool dark);
std::expected<void, std::string> tmux_theme_nudge(const transport::HostTransport& t, bool dark);
// Both of the above in as few tmux runs as the server allows: the borders
// and the environment of the server and every vuvudazid session in one
// control call, then the nudge. Each result is what its step-by-step
// counterpart would answer, for the caller's own WARN line.
struct ThemePush {
  std::expected<void, std::string> border;
  std::expected<void, std::string> nudge;
  bool batched = false;  // the one control call carried them (the server ran)
};
ThemePush tmux_theme_push(const transport::HostTransport& t, bool dark);
// A terminal's open inside a distribution or on a host in one shell run
// (every tmux step there a word list, shell-quoted): unless the session is
// known to exist, has-session and, when it is not there, the layout's
// chained build ("built" and its status), else "exists".
struct OpenAnswer {
  enum class Kind : uint8_t { Exists, Built, Unknown } kind = Kind::Unknown;
  int32_t rc = 0;  // the layout build's status, for Built
};
std::string tmux_open_script(std::string_view session, bool known_exists, const std::vector<std::string>& layout_words);
OpenAnswer tmux_open_answer(std::string_view out);
// What follows a fresh attach there, in one run: the theme's borders and
// environment for the server and every vuvudazid session (as
// `tmux_theme_push`'s one control call), a refresh of the session's
// clients, and, with `panes`, the session's panes for its split. The
// theme's status (none: the server was not running, or the run failed) and
// the panes' listing.
struct AfterAttach {
  std::optional<int32_t> theme_rc;
  std::optional<std::string> panes;
};
std::string tmux_after_attach_script(std::string_view session, bool dark, bool panes);
AfterAttach tmux_after_attach_answer(std::string_view out);

// The panes of a list-panes listing to nudge: idle opted-in shells.
std::vector<std::string> theme_nudge_panes(std::string_view listing, const std::vector<std::string>& parents);
inline constexpr std::string_view kPaneProbeFormat =
    "#{pane_id} #{pane_pid} #{pane_current_command} #{pane_in_mode} #{@quorrin_prompt_hook}";

// The first word (leading white space skipped) and the rest from the white
// space after it; none for a blank text.
std::optional<std::pair<std::string_view, std::string_view>> split_first_word(std::string_view text);

// The lines trimmed, blank ones dropped.
std::vector<std::string> trimmed_nonempty_lines(std::string_view text);

}  // namespace quorrin::tmux
