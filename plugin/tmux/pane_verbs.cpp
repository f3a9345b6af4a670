/*
 * Runs single tmux commands against a named server socket and turns each result into a value or a
 * readable error. The verbs share one path: the socket arguments go in front, the transport makes
 * a command of the words, and the capture runner executes it under time and size limits and maps
 * the exit status to a message. Capturing a pane also splits the combined answer into text and
 * cursor row.
 */
#include "plugin/tmux/pane_verbs.h"

#include <chrono>
#include <charconv>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::tmux {

namespace {

constexpr auto kVerbTimeout = std::chrono::seconds(5);
// 8 MiB, applied to stdout and stderr separately.
constexpr size_t kVerbCap = 8u << 20;

std::expected<std::string, std::string> run_verb(const TmuxEndpoint& ep, std::string_view label,
                                                 const std::vector<std::string>& verb) {
  auto words = tmux_base_args(ep.socket_name, verb);
  return command_run_exec_capture(transport::transport_tmux_command(ep.transport, words), label);
}

std::expected<void, std::string> run_plain(const TmuxEndpoint& ep, std::string_view label,
                                           const std::vector<std::string>& verb) {
  auto r = run_verb(ep, label, verb);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// -L must stand before the verb, because tmux takes server options only ahead of the command name:
// socket s and kill-pane -t x give -L s kill-pane -t x.
std::vector<std::string> tmux_base_args(std::string_view socket_name, const std::vector<std::string>& verb) {
  std::vector<std::string> w{"-L", std::string(socket_name)};
  w.insert(w.end(), verb.begin(), verb.end());
  return w;
}

std::expected<std::string, std::string> command_run_exec_capture(const platform::Command& cmd,
                                                                 std::string_view label) {
  kit::SubprocessOptions opts{.timeout = kVerbTimeout,
                              .grace = std::chrono::seconds(2),
                              .stdout_cap = kVerbCap,
                              .stderr_cap = kVerbCap,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  // A command the app refused to make (an unsafe socket folder) says why;
  // it never ran, so it did not time out.
  if (cmd.refused) return std::unexpected(*cmd.refused);
  auto run = kit::subprocess_run(cmd, std::nullopt, opts);
  // A program that could not be run is answered as one that did not end.
  if (!run) return std::unexpected(std::string(label) + " timed out");
  if (run->exit_code == 0) return text::utf8_lossy(run->out.bytes);
  // Status 255, which ssh gives for its own errors, is answered as an unreachable host. It has to
  // be tested before the general failure below, which would report it as a plain status.
  if (run->exit_code == 255) return std::unexpected(std::string(kHostUnreachable));
  return std::unexpected(std::string(label) + " failed (status " + std::to_string(run->exit_code) + ")");
}

std::expected<PaneCapture, std::string> capture_answer_parse(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  // The cursor row is the last line, and the pane text may hold newlines itself, so the split is
  // at the last one: "a\nb\n7\n" gives pane "a\nb" and row 7. A lone "7" gives an empty pane.
  size_t nl = out.rfind('\n');
  std::string_view pane = nl == std::string_view::npos ? std::string_view{} : out.substr(0, nl);
  std::string_view row = nl == std::string_view::npos ? out : out.substr(nl + 1);
  row = text::trim_ascii(row);
  // from_chars accepts no plus sign, so one is skipped here.
  if (row.starts_with('+')) row.remove_prefix(1);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(row.data(), row.data() + row.size(), n);
  // The end check rejects a row such as "7x", where from_chars stops after the 7 without an error.
  if (row.empty() || ec != std::errc() || p != row.data() + row.size())
    return std::unexpected(std::string("capture-pane: no cursor row"));
  return PaneCapture{std::string(pane), n};
}

// Without a shell command, pipe-pane closes the pipe the pane has. The result is dropped, so
// callers do not learn of a failure.
void tmux_pipe_pane(const TmuxEndpoint& ep, std::string_view target) {
  (void)run_verb(ep, "pipe-pane", {"pipe-pane", "-t", std::string(target)});
}

std::expected<PaneCapture, std::string> tmux_capture_cursor_row(const TmuxEndpoint& ep, std::string_view target) {
  std::string t(target);
  // The lone ";" is tmux's own command separator: one run prints the pane and then the cursor row,
  // in the order the parser expects.
  auto out = run_verb(ep, "capture-pane", {"capture-pane", "-p", "-t", t, ";", "display", "-p", "-t", t, "#{cursor_y}"});
  if (!out) return std::unexpected(std::move(out.error()));
  return capture_answer_parse(*out);
}

std::expected<void, std::string> tmux_kill_pane(const TmuxEndpoint& ep, std::string_view target) {
  return run_plain(ep, "kill-pane", {"kill-pane", "-t", std::string(target)});
}

std::expected<void, std::string> tmux_select_window(const TmuxEndpoint& ep, std::string_view target) {
  return run_plain(ep, "select-window", {"select-window", "-t", std::string(target)});
}

std::expected<void, std::string> tmux_send_ctrl_c(const TmuxEndpoint& ep, std::string_view target) {
  // Success means that tmux took the key, not that the program in the pane has stopped.
  return run_plain(ep, "send-keys", {"send-keys", "-t", std::string(target), "C-c"});
}

}  // namespace quorrin::tmux
