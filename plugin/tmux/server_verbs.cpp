/*
 * Builds the command lines for the app's tmux server, runs them on this machine or over a
 * transport, and turns exit statuses and printed text into typed answers. Most verbs follow one
 * path: make the words with the server's name first, hand them to the transport, then read the
 * status, where 255 stands for an ssh failure and other non-zero values for a refusal by tmux.
 * Theme, ratio and refresh work is chained into fewer calls where it can be, as each call over ssh
 * costs a round trip. Two scripts go further and do a whole open or after-attach step in one shell
 * run, each with a parser that finds its marked lines. Text from a host is untidy, so the parsers
 * skip lines they cannot read.
 */
#include "plugin/tmux/server_verbs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::tmux {

namespace {

using transport::HostTransport;

// Puts the server's socket name before the verb's words. `L({})` gives just the two leading words,
// as a start for callers that append the rest themselves.
std::vector<std::string> L(std::initializer_list<std::string_view> words) {
  std::vector<std::string> v{"-L", "quorrin"};
  for (auto w : words) v.emplace_back(w);
  return v;
}

// Accepts a whole word or nothing: "+3" gives 3, while "12x" fails because the parse stops before
// the end. For `uint16_t`, "70000" is out of range and fails too, so a value is not cut down to
// fit.
template <class T>
std::optional<T> parse_uint(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty()) return std::nullopt;
  return v;
}

// Splits on runs of blanks and gives no empty words. The views point into `s`, so the text must
// outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string control_error(std::string_view label, const transport::TmuxControlError& e) {
  return "invoke tmux " + std::string(label) + ": " + e.message;
}

}  // namespace

// An error here means the run itself failed. A program that ran and exited non-zero is still a
// result, so callers have to look at `code` themselves.
std::expected<RunResult, std::string> run_to_completion(const platform::Command& cmd) {
  // A plain run has no real bound: a year, and no cap a tmux answer reaches.
  kit::SubprocessOptions opts{.timeout = std::chrono::hours(24 * 365),
                              .grace = std::chrono::seconds(1),
                              .stdout_cap = SIZE_MAX / 2,
                              .stderr_cap = SIZE_MAX / 2,
                              .stderr_keep_tail = false,
                              .stop_on_stdout_overflow = false};
  auto r = kit::subprocess_run(cmd, std::nullopt, opts);
  if (!r) return std::unexpected(r.error().text());
  return RunResult{static_cast<int32_t>(r->exit_code), std::move(r->out.bytes), std::move(r->err.bytes)};
}

// The "=" makes tmux match the whole session name. Without it, "work" could also find "work2" by
// prefix, and a kill or rename could hit the wrong session.
std::string exact(std::string_view session) { return "=" + std::string(session); }
// The ":" after the name makes this a window or pane target within the exact session; with no
// window named, tmux takes the session's current one. For "s1" it gives "=s1:".
std::string exact_window(std::string_view session) { return exact(session) + ":"; }
// Names the top left pane of the session's first window: "=s1:^.{top-left}" for "s1". It does not
// depend on which window or pane is active.
std::string exact_top_left(std::string_view session) { return exact(session) + ":^.{top-left}"; }

std::vector<std::string> tmux_has_session_args(std::string_view session) {
  return L({"has-session", "-t", exact(session)});
}

std::expected<bool, std::string> tmux_has_session(const HostTransport& t, std::string_view session) {
  auto r = run_to_completion(transport::transport_tmux_command(t, tmux_has_session_args(session)));
  if (!r) return std::unexpected("invoke tmux has-session: " + r.error());
  // Any non-zero status reads as false here, an ssh failure included. A caller that must tell a
  // lost host from a missing session needs `tmux_probe_session`.
  return r->code == 0;
}

std::expected<SessionProbe, std::string> tmux_probe_session(const Runner& run, const HostTransport& t,
                                                            std::string_view session) {
  auto r = run(transport::transport_tmux_command(t, tmux_has_session_args(session)));
  if (!r) return std::unexpected("invoke tmux has-session (probe): " + r.error());
  if (r->code == 0) return SessionProbe::Alive;
  // Status 255 says nothing about the session, only that ssh did not get through, so it must not
  // be reported as Gone.
  return r->code == 255 ? SessionProbe::Unreachable : SessionProbe::Gone;
}

std::expected<SessionOpOutcome, std::string> tmux_kill_session(const HostTransport& t, std::string_view session) {
  auto r = transport::transport_tmux_control(t, L({"kill-session", "-t", exact(session)}));
  if (!r) return std::unexpected(control_error("kill-session", r.error()));
  if (*r == 0) return SessionOpOutcome::Done;
  // The session may still be running when ssh fails. This case has to be tested before the general
  // non-zero one, or a lost connection would be answered as Absent.
  if (*r == 255) {
    kit::warn("kill_session(" + std::string(session) + ")")
        .text(" transport failure (ssh 255) — session NOT confirmed gone");
    return SessionOpOutcome::TransportFailure;
  }
  kit::debug("kill_session(" + std::string(session) + ")").text(" returned non-zero — likely already gone");
  return SessionOpOutcome::Absent;
}

std::expected<SessionOpOutcome, std::string> tmux_rename_session(const HostTransport& t, std::string_view old_name,
                                                                 std::string_view new_name) {
  // tmux expands formats in the new name, so that one is escaped as a format word; the old name is
  // only looked up, as an exact target.
  auto r = transport::transport_tmux_control(t, L({"rename-session", "-t", exact(old_name), transport::tmux_escape(new_name, transport::TmuxWord::Format)}));
  if (!r) return std::unexpected(control_error("rename-session", r.error()));
  if (*r == 0) return SessionOpOutcome::Done;
  if (*r == 255) {
    kit::warn("rename_session(" + std::string(old_name) + " -> " + std::string(new_name) + ")")
        .text(" transport failure (ssh 255) — session NOT renamed");
    return SessionOpOutcome::TransportFailure;
  }
  kit::debug("rename_session(" + std::string(old_name) + ")").text(" found no such session");
  return SessionOpOutcome::Absent;
}

// Names no option, so tmux lists all the options set on the window and one call can answer for
// several of them through `tmux_option_value`.
std::vector<std::string> tmux_show_options_args(std::string_view session) {
  return L({"show-options", "-w", "-t", exact_window(session)});
}

std::expected<ClaudeWindowState, std::string> tmux_show_claude_state(const HostTransport& t, std::string_view session) {
  auto r = run_to_completion(transport::transport_tmux_command(t, tmux_show_options_args(session)));
  if (!r) return std::unexpected("invoke tmux show-options -w: " + r.error());
  // A non-zero status gives the empty state and no error, so a session that is gone looks the same
  // as one with no state set.
  if (r->code != 0) return ClaudeWindowState{};
  auto out = text::utf8_lossy(r->out);
  return ClaudeWindowState{tmux_option_value(out, "@quorrin_claude_state"),
                           !tmux_option_value(out, "@quorrin_claude_bg_running").empty()};
}

// Lines that are not a number are dropped, and so are ids 0 and 1: "0\n1\n812\nx" gives {812}.
// Process 1 is the system's first process, and a walk from it could reach programs that have
// nothing to do with a pane.
std::vector<uint32_t> pane_pids_parse(std::string_view raw) {
  std::vector<uint32_t> out;
  for (const auto& line : trimmed_nonempty_lines(text::utf8_lossy(raw)))
    if (auto v = parse_uint<uint32_t>(line); v && *v > 1) out.push_back(*v);
  return out;
}

// `-s` takes in the panes of all the session's windows. Failures come back as an empty list, so
// the caller cannot tell them from a session without usable ids.
std::vector<uint32_t> tmux_list_pane_pids(const HostTransport& t, std::string_view session) {
  // A pane listing takes "=<name>" by prefix too: only "=<name>:" is exact.
  auto r = run_to_completion(
      transport::transport_tmux_command(t, L({"list-panes", "-s", "-t", exact_window(session), "-F", "#{pane_pid}"})));
  if (!r || r->code != 0) return {};
  return pane_pids_parse(r->out);
}

// Gives the first word and the untouched rest, whose leading blank is left in place; a second call
// on the rest skips it. " 812  1 sh" gives "812" and "  1 sh". A text of blanks alone gives
// nothing. Both views point into `s`.
std::optional<std::pair<std::string_view, std::string_view>> split_first_word(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  if (i == s.size()) return std::nullopt;
  size_t j = i;
  while (j < s.size() && !space(s[j])) ++j;
  return std::pair{s.substr(i, j - i), s.substr(j)};
}

// For calls where only success counts. `args` is passed on as it is, so it must already begin with
// the server's words; `label` only shapes the message.
std::expected<void, std::string> tmux_run_checked(const HostTransport& t, const std::vector<std::string>& args,
                                                  std::string_view label) {
  auto r = transport::transport_tmux_control(t, args);
  if (!r) return std::unexpected(control_error(label, r.error()));
  if (*r != 0) return std::unexpected("tmux " + std::string(label) + " failed");
  return {};
}

// Leaves out the server's words so that the split can also be one step in a longer chain;
// `tmux_split_sized_args` is the form that stands alone. The folder is escaped because tmux
// expands formats in `-c`.
std::vector<std::string> tmux_layout_split_args(std::string_view direction, uint8_t percent, std::string_view target,
                                                std::string_view dir) {
  return {"split-window", std::string(direction), "-l", std::to_string(percent) + "%", "-t", std::string(target),
          "-c", transport::tmux_escape(dir, transport::TmuxWord::Format)};
}

std::vector<std::string> tmux_split_sized_args(std::string_view target, std::string_view dir,
                                               std::string_view direction, uint8_t percent) {
  auto w = L({});
  for (auto& x : tmux_layout_split_args(direction, percent, target, dir)) w.push_back(std::move(x));
  return w;
}

// Carries no server words, since callers add it either after `L({})` or after a ";" in a chain.
std::vector<std::string> tmux_resize_left_args(std::string_view session, uint16_t percent) {
  return {"resize-pane", "-t", exact_top_left(session), "-x", std::to_string(percent) + "%"};
}

// COLORFGBG is the common "foreground;background" pair of colour numbers: "15;0" is light text on
// black, "0;15" the reverse. Programs that read it can pick fitting colours.
std::vector<std::pair<std::string, std::string>> tmux_theme_env(bool dark) {
  return {kit::kit_env_pair("THEME", dark ? "dark" : "light"), {"COLORFGBG", dark ? "15;0" : "0;15"}};
}

std::expected<std::string, std::string> tmux_new_session(const Runner& run, const HostTransport& t,
                                                         const NewSession& n) {
  using transport::tmux_escape, transport::TmuxWord;
  // The two "-c" words differ. The first belongs to tmux and sets the start folder; the second
  // comes after the program and is that program's own flag, with the command as its argument. `-P
  // -F` makes tmux print the new pane's id, which is the answer read below.
  std::vector<std::string> w{"-L", "quorrin", "-f", n.conf_path, "new-session", "-d", "-x", std::to_string(n.cols),
                             "-y", std::to_string(n.rows), "-s", tmux_escape(n.session, TmuxWord::Format), "-c",
                             tmux_escape(n.cwd, TmuxWord::Format), "-P", "-F", "#{pane_id}", tmux_escape(n.program),
                             "-c", tmux_escape(n.command)};
  auto r = run(transport::transport_tmux_command(t, w));
  if (!r) return std::unexpected("invoke tmux new-session -d: " + r.error());
  if (r->code != 0) {
    // Over ssh the text may come from ssh or the host's shell as well as
    // tmux: it goes through the log-safe form, as every remote output does.
    return std::unexpected("tmux new-session -d for " + n.session +
                           " failed: " + transport::transport_redact_text(text::utf8_lossy(r->err)));
  }
  std::string id = std::string(text::trim_ascii(text::utf8_lossy(r->out)));
  // tmux reported success, but without an id the caller could not address the pane, so this counts
  // as a failure.
  if (id.empty()) return std::unexpected("tmux new-session -d for " + n.session + " returned no pane id");
  return id;
}

// Finds the share of the window's width held by the upper left pane. For "%1 0 0 60 120" and "%2
// 61 0 59 120" it is 60 / 120 = 0.5. Fewer than two readable panes means there is no split and so
// no ratio.
std::optional<float> split_ratio_parse(std::string_view listing) {
  struct Pane {
    uint16_t left, top, width, window_width;
  };
  std::vector<Pane> panes;
  std::string text = text::utf8_lossy(listing);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    auto words = split_ws(line);
    // The first word is the pane's id and is not read; the next four are left, top, width and
    // window width. A line with fewer words, or with one of the four that does not parse, is left
    // out of the count.
    if (words.size() >= 5) {
      auto a = parse_uint<uint16_t>(words[1]), b = parse_uint<uint16_t>(words[2]), c = parse_uint<uint16_t>(words[3]),
           d = parse_uint<uint16_t>(words[4]);
      if (a && b && c && d) panes.push_back({*a, *b, *c, *d});
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (panes.size() < 2) return std::nullopt;
  const Pane* top_left = nullptr;
  // Among the panes at the left edge the one with the smallest top wins, whatever order they are
  // listed in.
  for (const auto& p : panes)
    if (p.left == 0 && (!top_left || p.top < top_left->top)) top_left = &p;
  if (top_left) {
    if (top_left->window_width == 0) return std::nullopt;
    return static_cast<float>(top_left->width) / static_cast<float>(top_left->window_width);
  }
  return std::nullopt;
}

std::expected<std::optional<float>, std::string> tmux_read_split_ratio(const HostTransport& t,
                                                                       std::string_view session) {
  // Only sessions with the app's prefix may be read, and the check comes before any run, so a
  // refusal costs no call to the host.
  if (!session.starts_with(kSessionPrefix))
    return std::unexpected("refusing to read split ratio on non-vuvudazid session " + log::quoted(session));
  auto r = run_to_completion(transport::transport_tmux_command(
      t, L({"list-panes", "-t", exact_window(session), "-F",
            "#{pane_id} #{pane_left} #{pane_top} #{pane_width} #{window_width}"})));
  if (!r) return std::unexpected("invoke tmux list-panes: " + r.error());
  // An empty value inside a success means "no ratio known"; an error is kept for a refused name or
  // a call that did not run.
  if (r->code != 0) return std::optional<float>{};
  return split_ratio_parse(r->out);
}

// Rounds to a whole percent and holds it between 10 and 90, so neither side of the split is
// squeezed away: 0.333 gives 33, 0.02 gives 10 and 0.97 gives 90.
uint16_t ratio_percent(float ratio) {
  double pct = std::round(static_cast<double>(ratio) * 100.0);
  return static_cast<uint16_t>(std::clamp(pct, 10.0, 90.0));
}

std::expected<void, std::string> tmux_apply_left_ratio(const HostTransport& t, std::string_view session, float ratio) {
  if (!session.starts_with(kSessionPrefix))
    return std::unexpected("refusing to apply split ratio on non-vuvudazid session " + log::quoted(session));
  auto words = L({});
  for (auto& w : tmux_resize_left_args(session, ratio_percent(ratio))) words.push_back(std::move(w));
  auto r = tmux_run_checked(t, words, "resize-pane apply left ratio");
  // A resize that fails is logged and still answered as success. The only error a caller sees is
  // the refused session name.
  if (!r) kit::warn("apply_left_ratio(" + std::string(session) + ")").text(" failed: " + r.error());
  return {};
}

// Puts the left pane's width back and makes clients redraw. On this machine only the given
// `client` is refreshed; over a transport `client` is not used, and the clients that tmux lists
// for the session are refreshed instead.
void reassert_ratio_and_refresh(const HostTransport& t, std::string_view session, std::optional<float> ratio,
                                std::optional<std::string> client) {
  if (std::holds_alternative<transport::Local>(t)) {
    if (ratio) (void)tmux_apply_left_ratio(t, session, *ratio);
    if (client) (void)run_to_completion(transport::transport_tmux_command(t, L({"refresh-client", "-t", *client})));
    return;
  }
  // The listing stands first in the chain because tmux drops the later commands once one fails. In
  // this order a failed resize still leaves the client names on stdout.
  auto words = L({"list-clients", "-t", exact(session), "-F", "#{client_tty}"});
  if (ratio && session.starts_with(kSessionPrefix)) {
    // A ";" that is a word by itself separates commands within one tmux call.
    words.emplace_back(";");
    for (auto& w : tmux_resize_left_args(session, ratio_percent(*ratio))) words.push_back(std::move(w));
  }
  auto r = run_to_completion(transport::transport_tmux_command(t, words));
  if (!r) {
    kit::warn("reassert_ratio_and_refresh").text(" list-clients failed session=" + std::string(session) + ": " + r.error());
    return;
  }
  // Logs and goes on: names that were printed before the failing step can still be refreshed.
  if (r->code != 0)
    kit::warn("reassert_ratio_and_refresh")
        .text(" chain exited non-zero session=" + std::string(session) + " rc=" + std::to_string(r->code) +
              " — ratio re-assert may have failed");
  auto ttys = trimmed_nonempty_lines(text::utf8_lossy(r->out));
  if (ttys.empty()) return;
  std::vector<std::string> refresh{"-L", "quorrin"};
  // Two clients become one call: "refresh-client -t /dev/pts/1 ; refresh-client -t /dev/pts/2".
  // The ";" goes between commands only, hence the test on `i`.
  for (size_t i = 0; i < ttys.size(); ++i) {
    if (i > 0) refresh.emplace_back(";");
    for (const auto& w : {std::string("refresh-client"), std::string("-t"), ttys[i]}) refresh.push_back(w);
  }
  (void)run_to_completion(transport::transport_tmux_command(t, refresh));
}

// Takes the same local and remote paths as `reassert_ratio_and_refresh` but leaves the ratio
// alone. Each listed client gets a call of its own, so one that has gone does not stop the others.
void tmux_refresh_remote_clients(const HostTransport& t, std::string_view session, std::optional<std::string> client) {
  if (std::holds_alternative<transport::Local>(t)) {
    if (client) (void)run_to_completion(transport::transport_tmux_command(t, L({"refresh-client", "-t", *client})));
    return;
  }
  auto r = run_to_completion(
      transport::transport_tmux_command(t, L({"list-clients", "-t", exact(session), "-F", "#{client_tty}"})));
  if (!r) {
    kit::warn("refresh_remote_clients").text(" list-clients failed session=" + std::string(session) + ": " + r.error());
    return;
  }
  for (const auto& tty : trimmed_nonempty_lines(text::utf8_lossy(r->out)))
    (void)transport::transport_tmux_control(t, L({"refresh-client", "-t", tty}));
}

// Reads one "name value" line from an option listing and returns the value trimmed, or an empty
// string if no line fits. An option set to nothing and one that is not set therefore look alike.
std::string tmux_option_value(std::string_view out, std::string_view name) {
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    // The whole name up to the first blank must match, so a search for "@quorrin_claude_bg" does
    // not stop at "@quorrin_claude_bg_running 1".
    if (sp != std::string_view::npos && line.substr(0, sp) == name) return std::string(text::trim_ascii(line.substr(sp + 1)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

std::expected<void, std::string> clear_session_state(const HostTransport& t, std::string_view session) {
  if (!session.starts_with(kSessionPrefix))
    return std::unexpected("refusing to clear state on non-vuvudazid session " + log::quoted(session));
  // `-u` unsets an option, as opposed to setting it empty. Both options go in one call, so a
  // remote host is contacted once.
  auto words = L({"set-option", "-w", "-t", exact_window(session), "-u", "@quorrin_claude_state", ";", "set-option",
                  "-w", "-t", exact_window(session), "-u", "@quorrin_claude_bg"});
  auto r = transport::transport_tmux_control(t, words);
  if (!r) return std::unexpected("invoke tmux set-option -u (chained): " + r.error().message);
  if (*r == 255)
    kit::warn("clear_session_state(" + std::string(session) + ")")
        .text(" transport failure (ssh 255) — state NOT confirmed cleared");
  else if (*r != 0)
    kit::debug("clear_session_state(" + std::string(session) + ")").text(" returned non-zero — likely already gone");
  // Statuses other than 0 are only logged. Success here means that the call was made, not that the
  // options are known to be gone.
  return {};
}

// Clears the state only for a session that shows "busy" and whose background option is not "1".
// False means that nothing was changed; true means that the clear was sent, with the limits
// `clear_session_state` has.
std::expected<bool, std::string> tmux_interrupt_clear(const HostTransport& t, std::string_view session) {
  if (!session.starts_with(kSessionPrefix))
    return std::unexpected("refusing to clear state on non-vuvudazid session " + log::quoted(session));
  auto r = run_to_completion(transport::transport_tmux_command(t, tmux_show_options_args(session)));
  if (!r) return std::unexpected("invoke tmux show-options -w: " + r.error());
  if (r->code != 0) return false;
  auto out = text::utf8_lossy(r->out);
  if (tmux_option_value(out, "@quorrin_claude_state") != "busy" || tmux_option_value(out, "@quorrin_claude_bg") == "1")
    return false;
  if (auto c = clear_session_state(t, session); !c) return std::unexpected(c.error());
  return true;
}

// `-v` puts the new pane below and `-h` beside the old one. The path is left unescaped because
// tmux itself must expand it to the target pane's current folder.
std::expected<void, std::string> tmux_split_window(const HostTransport& t, std::string_view target, bool down) {
  auto r = transport::transport_tmux_control(
      t, L({"split-window", down ? "-v" : "-h", "-t", target, "-c", "#{pane_current_path}"}));
  if (!r) return std::unexpected(control_error("split-window", r.error()));
  if (*r != 0) return std::unexpected("tmux split-window -t " + std::string(target) + " failed");
  return {};
}

std::expected<std::string, std::string> tmux_capture_pane(const HostTransport& t, std::string_view session) {
  auto r = run_to_completion(transport::transport_tmux_command(t, L({"capture-pane", "-p", "-t", exact_window(session)})));
  if (!r) return std::unexpected("invoke tmux capture-pane: " + r.error());
  if (r->code != 0) return std::unexpected("capture-pane(" + std::string(session) + ") returned non-zero — session gone?");
  return text::utf8_lossy(r->out);
}

// Sets the border colours for the whole server. The same two colours are written out in
// `tmux_theme_push` and `tmux_after_attach_script`, so a change here has to be made there as well.
std::expected<void, std::string> tmux_pane_border_theme(const HostTransport& t, bool dark) {
  const char* colour = dark ? "fg=#252525" : "fg=#e5e5e5";
  for (const char* opt : {"pane-border-style", "pane-active-border-style"}) {
    auto r = transport::transport_tmux_control(t, L({"set-option", "-g", opt, colour}));
    if (!r) return std::unexpected("invoke tmux set-option -g " + std::string(opt) + ": " + r.error().message);
    if (*r != 0)
      kit::debug("set-option").text(" -g " + std::string(opt) + " returned non-zero — tmux server likely not running yet");
  }
  return {};
}

// Picks the ids of panes that run a plain shell with nothing below it. "%3 812 zsh 0 1" gives "%3"
// unless "812" is among the parents, in which case that shell has a child and may not be at its
// prompt. With no parents given, that test is left out and the result is a first, wider choice.
std::vector<std::string> theme_nudge_panes(std::string_view listing, const std::vector<std::string>& parents) {
  static const std::set<std::string_view> shells{"sh", "zsh", "ksh", "bash", "fish", "dash"};
  std::set<std::string_view> parent_set(parents.begin(), parents.end());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t nl = listing.find('\n', start);
    std::string_view line = listing.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto w = split_ws(line);
    if (w.size() >= 5 && w[0].starts_with('%') && w[3] == "0" && (parent_set.empty() || !parent_set.contains(w[1])) &&
        w[4] == "1" && shells.contains(w[2]))
      out.emplace_back(w[0]);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

namespace {

// The nudge itself: the keys go to idle opted-in shells of this machine.
// The process table is read only when the listing holds a pane that could
// be nudged, which no pane is unless the user opted it in.
std::expected<void, std::string> theme_nudge_keys(const HostTransport& t) {
  auto nudge = kit::kit_env_var("THEME_NUDGE");
  if (nudge) {
    // Only "0" and "false" in any case, such as "False", turn the nudge off. An unset variable or
    // any other value leaves it on.
    std::string lower = *nudge;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (*nudge == "0" || lower == "false") return {};
  }
  if (!std::holds_alternative<transport::Local>(t)) {
    kit::debug("theme_nudge").text(" skipped for remote transport");
    return {};
  }
  auto panes = run_to_completion(
      transport::transport_tmux_command(t, L({"list-panes", "-a", "-F", std::string(kPaneProbeFormat)})));
  if (!panes) {
    kit::debug("list-panes").text(" for theme nudge failed: " + panes.error());
    return {};
  }
  if (panes->code != 0) return {};
  const std::string listing = text::utf8_lossy(panes->out);
  // First pass without parents: if no pane could qualify, the process table need not be read.
  if (theme_nudge_panes(listing, {}).empty()) return {};
  platform::Command ps = transport::spawn_gate_check("ps");
  ps.args = {"-axo", "ppid="};
  auto pr = run_to_completion(ps);
  if (!pr || pr->code != 0) {
    kit::debug("theme_nudge").text(" skipped — could not read process table");
    return {};
  }
  std::vector<std::string> parents;
  // `ps` prints one parent id per line, and each one is a process that has a child. Leading zeros
  // are stripped because `theme_nudge_panes` compares ids as text; an id of 0 ends up empty and is
  // dropped.
  for (auto w : split_ws(pr->out)) {
    if (!std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    while (!w.empty() && w.front() == '0') w.remove_prefix(1);
    if (!w.empty()) parents.emplace_back(w);
  }
  auto chosen = theme_nudge_panes(listing, parents);
  if (chosen.empty()) return {};
  kit::info("theme_nudge").kv("panes", chosen.size());
  for (const auto& p : chosen) {
    // With `-H`, tmux takes the words as hexadecimal character codes and not as key names. A
    // failure for one pane is logged and the loop goes on to the next.
    auto r = transport::transport_tmux_control(t, L({"send-keys", "-t", p, "-H", "1b", "5b", "39", "39", "3b", "39", "39", "7e"}));
    if (!r)
      kit::debug("theme").text(" nudge send-keys " + p + " failed: " + r.error().message);
    else if (*r != 0)
      kit::debug("theme").text(" nudge send-keys " + p + " returned non-zero");
  }
  return {};
}

}  // namespace

// Sets the theme variables for the server, then for each of the app's sessions, and nudges the
// idle shells last, when the new values are in place. New panes get these values; programs already
// running keep the environment they started with.
std::expected<void, std::string> tmux_theme_nudge(const HostTransport& t, bool dark) {
  auto env = tmux_theme_env(dark);
  for (const auto& [name, value] : env) {
    auto r = transport::transport_tmux_control(t, L({"set-environment", "-g", name, transport::tmux_escape(value)}));
    if (!r) return std::unexpected("invoke tmux set-environment -g " + name + ": " + r.error().message);
    if (*r != 0) {
      kit::debug("set-environment").text(" -g " + name + " returned non-zero — tmux server likely not running yet");
      // Ends as a success: if tmux refuses the global setting there is most likely no server, and
      // so no sessions or panes to go on to.
      return {};
    }
  }
  auto listing = run_to_completion(transport::transport_tmux_command(
      t, L({"list-sessions", "-F", "#{session_name}"})));
  if (!listing) {
    kit::debug("list").text(" sessions for theme env failed: " + listing.error());
  } else if (listing->code == 0) {
    for (const auto& s : trimmed_nonempty_lines(text::utf8_lossy(listing->out))) {
      // The listing covers all sessions of the server; those without the app's prefix keep their
      // own environment.
      if (!s.starts_with(kSessionPrefix)) continue;
      for (const auto& [name, value] : env) {
        auto r = transport::transport_tmux_control(t, L({"set-environment", "-t", exact(s), name, transport::tmux_escape(value)}));
        if (!r)
          kit::debug("set-environment").text(" -t " + s + " " + name + " failed: " + r.error().message);
        else if (*r != 0)
          kit::debug("set-environment").text(" -t " + s + " " + name + " returned non-zero");
      }
    }
  }
  return theme_nudge_keys(t);
}

namespace {

// Appends one tmux command to a chained control call's words, which begin
// with the server's name.
void theme_chain(std::vector<std::string>& words, std::initializer_list<std::string_view> step) {
  // The words begin with "-L" and the socket name, so a size of 2 means that no command has been
  // added yet and no separator is wanted. A list that starts empty works too, as its first step
  // adds more than two words.
  if (words.size() > 2) words.emplace_back(";");
  for (auto w : step) words.emplace_back(w);
}

}  // namespace

ThemePush tmux_theme_push(const HostTransport& t, bool dark) {
  // One listing and one control call carry the borders and the theme
  // environment of the server and of every vuvudazid session, however many
  // there are. A server that is not running, or a step tmux refused (a
  // session gone since the listing), goes the step-by-step way, which
  // carries on past each failure and says which one it was.
  auto listing = run_to_completion(transport::transport_tmux_command(t, L({"list-sessions", "-F", "#{session_name}"})));
  if (listing && listing->code == 0) {
    const char* colour = dark ? "fg=#252525" : "fg=#e5e5e5";
    auto env = tmux_theme_env(dark);
    std::vector<std::string> words = L({});
    for (const char* opt : {"pane-border-style", "pane-active-border-style"})
      theme_chain(words, {"set-option", "-g", opt, colour});
    for (const auto& [name, value] : env)
      theme_chain(words, {"set-environment", "-g", name, transport::tmux_escape(value)});
    // Keeps a name that is listed twice from adding its steps twice.
    std::set<std::string> seen;
    for (const auto& s : trimmed_nonempty_lines(text::utf8_lossy(listing->out))) {
      if (!s.starts_with(kSessionPrefix) || !seen.insert(s).second) continue;
      for (const auto& [name, value] : env)
        theme_chain(words, {"set-environment", "-t", transport::tmux_escape(exact(s)), name, transport::tmux_escape(value)});
    }
    auto r = transport::transport_tmux_control(t, words);
    // The whole chain went through, so only the nudge is left. Any other outcome falls to the
    // separate calls below, which set again whatever the chain had already set; setting the same
    // value twice does no harm.
    if (r && *r == 0) return ThemePush{{}, theme_nudge_keys(t), true};
  }
  ThemePush out;
  out.border = tmux_pane_border_theme(t, dark);
  out.nudge = tmux_theme_nudge(t, dark);
  return out;
}

namespace {

// Joins words into text for a shell script, each one quoted, so blanks and a ";" inside a word
// reach tmux as they are.
std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += transport::transport_shell_quote(w);
  }
  return out;
}

constexpr std::string_view kOpenMark = "QUORRIN_OPEN=";
constexpr std::string_view kThemeMark = "QUORRIN_THEME=";
constexpr std::string_view kPanesMark = "QUORRIN_PANES";

}  // namespace

// Writes a script that checks for the session and builds it if it is missing, in one shell run.
// `layout_words` follow a bare "tmux", so they must bring their own "-L" and socket name. The
// build's stdout is thrown away, which leaves the marked line as the answer.
std::string tmux_open_script(std::string_view session, bool known_exists, const std::vector<std::string>& layout_words) {
  std::string s = "set -u\n";
  if (known_exists) return s + "echo " + std::string(kOpenMark) + "exists\n";
  s += "if tmux " + shell_words(tmux_has_session_args(session)) + " >/dev/null 2>&1; then echo " + std::string(kOpenMark) +
       "exists; exit 0; fi\n";
  // `$?` must stay on the line right after the tmux call, since any command between them would
  // replace the status. A good build prints "QUORRIN_OPEN=built:0".
  s += "tmux " + shell_words(layout_words) + " >/dev/null\necho \"" + std::string(kOpenMark) + "built:$?\"\n";
  return s;
}

// Looks for marked lines and skips the rest, such as text a login shell prints. If there are
// several, the last readable one counts; with none, the answer keeps its starting value.
OpenAnswer tmux_open_answer(std::string_view out) {
  OpenAnswer a;
  for (const auto& line : trimmed_nonempty_lines(out)) {
    std::string_view v(line);
    if (!v.starts_with(kOpenMark)) continue;
    v.remove_prefix(kOpenMark.size());
    if (v == "exists") a.kind = OpenAnswer::Kind::Exists;
    else if (v.starts_with("built:")) {
      int32_t rc = 0;
      auto digits = v.substr(6);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rc);
      // The digits must fill the rest of the line. "built:1" gives Built with status 1, while
      // "built:" or "built:1x" changes nothing.
      if (ec == std::errc{} && p == digits.data() + digits.size()) a = {OpenAnswer::Kind::Built, rc};
    }
  }
  return a;
}

// Writes one script that sets the theme, refreshes the session's clients and, if asked, lists its
// panes. `tmux_after_attach_answer` reads its output, so the marks and their order have to match
// there.
std::string tmux_after_attach_script(std::string_view session, bool dark, bool panes) {
  const char* colour = dark ? "fg=#252525" : "fg=#e5e5e5";
  auto env = tmux_theme_env(dark);
  std::vector<std::string> words;
  for (const char* opt : {"pane-border-style", "pane-active-border-style"}) theme_chain(words, {"set-option", "-g", opt, colour});
  for (const auto& [name, value] : env) theme_chain(words, {"set-environment", "-g", name, transport::tmux_escape(value)});
  // This piece is pasted into the script as text, so names and values are quoted here, while "$t"
  // stays open for the shell to fill in at each turn of the loop. The "\;" hands tmux a ";" word.
  std::string per_session;
  for (const auto& [name, value] : env)
    per_session += " \\; set-environment -t \"$t\" " + transport::transport_shell_quote(name) + " " +
                   transport::transport_shell_quote(transport::tmux_escape(value));
  const std::string T = "tmux " + shell_words(L({}));
  std::string s = "set -u\n";
  // The session names come from the server: each one is only ever a
  // shell word in double quotes, a target ending in ";" escaped as tmux
  // wants it.
  s += "if L=$(" + T + " list-sessions -F '#{session_name}' 2>/dev/null); then\n";
  // The positional parameters serve as the word list: the server's steps go in first, and each
  // session adds its own at the end. Blanks in names survive because the list is used as "$@".
  s += "  set -- " + shell_words(words) + "\n";
  s += "  seen=\n";
  s += "  while IFS= read -r n; do\n";
  s += "    case $n in " + std::string(kSessionPrefix) + "*) ;; *) continue ;; esac\n";
  // Skips names already handled. The bars on both sides make the match exact, so "ab" in the list
  // does not hide "a".
  s += "    case \"$seen\" in *\"|$n|\"*) continue ;; esac\n";
  s += "    seen=\"$seen|$n|\"\n";
  s += "    t=\"=$n\"\n";
  // tmux reads a ";" at the end of a word as a command separator, so the target "=a;" is turned
  // into "=a\;".
  s += "    case $t in *\\;) t=\"${t%?}\\\\;\" ;; esac\n";
  s += "    set -- \"$@\"" + per_session + "\n";
  // The names come from a here-document and not a pipe. A piped loop may run in a subshell, and
  // the parameters it collected would then be lost at `done`.
  s += "  done <<QUORRIN_SESSIONS_EOF\n$L\nQUORRIN_SESSIONS_EOF\n";
  s += "  " + T + " \"$@\" >/dev/null 2>&1\n";
  // Printed only when the session listing worked, so an answer without this line means that the
  // theme step was not run.
  s += "  echo \"" + std::string(kThemeMark) + "$?\"\n";
  s += "fi\n";
  const std::string S = transport::transport_shell_quote(exact(session));
  // The refresh comes after the theme step, so the clients redraw with the new borders.
  s += T + " list-clients -t " + S + " -F '#{client_tty}' 2>/dev/null | while IFS= read -r c; do\n";
  s += "  [ -n \"$c\" ] && " + T + " refresh-client -t \"$c\" >/dev/null 2>&1\n";
  s += "done\n";
  // The pane listing goes last because the parser takes all that follows its mark as the listing.
  // Its five fields are those `split_ratio_parse` reads.
  if (panes && session.starts_with(kSessionPrefix)) {
    s += "echo " + std::string(kPanesMark) + "\n";
    s += T + " list-panes -t " + transport::transport_shell_quote(exact_window(session)) +
         " -F '#{pane_id} #{pane_left} #{pane_top} #{pane_width} #{window_width}' 2>/dev/null\n";
  }
  // Without this the script would end with the status of its last command, and a session with no
  // clients could look like a failed run.
  s += "exit 0\n";
  return s;
}

AfterAttach tmux_after_attach_answer(std::string_view out) {
  AfterAttach a;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Worked out before the line is trimmed, so that it stays an offset into `out`. After the
    // panes mark it is where the listing starts, or the end of the text if nothing follows.
    size_t next = nl == std::string_view::npos ? out.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kThemeMark)) {
      int32_t rc = 0;
      auto d = line.substr(kThemeMark.size());
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), rc);
      // A status that is not a whole number is ignored and the field keeps its starting value.
      if (ec == std::errc{} && p == d.data() + d.size()) a.theme_rc = rc;
    } else if (line == kPanesMark) {
      a.panes = std::string(out.substr(next));
      break;
    }
    pos = next;
  }
  return a;
}

// Returns copies and not views, so callers may pass a temporary string, as many here do. Trimming
// also takes off the "\r" of a "\r\n" ending: " a \r\n\nb" gives "a" and "b".
std::vector<std::string> trimmed_nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    auto line = std::string(text::trim_ascii(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace quorrin::tmux
