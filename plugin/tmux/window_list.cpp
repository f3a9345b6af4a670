/*
 * Lists the windows of all sessions on the dedicated tmux server and folds them into one row per
 * session, in the order the sessions first appear. Both readers share the arguments and the
 * parser, which reads fields by position, so the format string and the field indexes must change
 * together. The plain reader waits without a limit of its own, while the bounded one adds a
 * timeout and output caps and tells an ssh failure from a tmux one.
 */
#include "plugin/tmux/window_list.h"

#include <charconv>
#include <unordered_map>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/master.h"
#include "plugin/transport/tmux_control.h"
#include "base/text/lines.h"

namespace quorrin::tmux {

namespace {

// std::from_chars does not accept a leading plus, so it is removed first: "+5" gives 5. Trailing
// characters ("12x") and values beyond 64 bits give no value instead of a partial one.
std::optional<int64_t> window_row_i64(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty() || w == "-") return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> tmux_list_windows_args() {
  return {"-L", "quorrin", "list-windows", "-a", "-F", std::string(kWindowListFormat)};
}

std::vector<TmuxWindowRow> tmux_parse_window_rows(std::string_view raw) {
  const std::string text = text::utf8_lossy(raw);
  std::vector<TmuxWindowRow> rows;
  std::unordered_map<std::string, size_t> at;
  for (auto line : text::lines(text)) {
    // Fields are separated by single spaces: an unset option is an empty field.
    std::vector<std::string_view> f;
    // Splitting at each single space keeps empty fields in place: a name, three spaces and 1700
    // give the name, two empty fields and 1700 at index 3. Collapsing runs of spaces would shift
    // the later fields.
    for (size_t start = 0;;) {
      size_t sp = line.find(' ', start);
      f.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    if (!f[0].starts_with(kSessionPrefix)) continue;
    // A line with too few fields reads the absent ones as empty, not out of range.
    auto field = [&](size_t i) { return i < f.size() ? text::trim_ascii(f[i]) : std::string_view{}; };
    TmuxWindowRow r;
    r.session = std::string(f[0]);
    r.claude_state = std::string(field(1));
    r.bg_running = field(2) == "1";
    r.activity = window_row_i64(field(3));
    auto att = window_row_i64(field(4));
    // tmux reports the number of attached clients, so 2 counts as attached just like 1.
    r.attached = att && *att > 0;
    r.monitor = field(5) == "1";
    if (!field(6).empty()) r.claude_session_id = std::string(field(6));
    // Stores an index, not a pointer, because push_back may move the rows.
    auto [it, fresh] = at.try_emplace(r.session, rows.size());
    if (fresh) {
      rows.push_back(std::move(r));
      continue;
    }
    auto& m = rows[it->second];
    // Activities of 1700 and 1750 merge to 1750; a window without a value never clears one already
    // found.
    if (r.activity && (!m.activity || *r.activity > *m.activity)) m.activity = r.activity;
    m.bg_running = m.bg_running || r.bg_running;
    m.attached = m.attached || r.attached;
    m.monitor = m.monitor || r.monitor;
    if (m.claude_state.empty()) m.claude_state = std::move(r.claude_state);
    if (!m.claude_session_id) m.claude_session_id = std::move(r.claude_session_id);
  }
  return rows;
}

std::expected<std::vector<TmuxWindowRow>, std::string> tmux_list_windows(const transport::HostTransport& t) {
  auto r = run_to_completion(transport::transport_tmux_command(t, tmux_list_windows_args()));
  if (!r) return std::unexpected("invoke tmux list-windows: " + r.error());
  if (r->code != 0) return std::vector<TmuxWindowRow>{};
  return tmux_parse_window_rows(r->out);
}

std::expected<WindowListing, std::string> tmux_list_windows_bounded(const transport::HostTransport& t,
                                                                    std::chrono::milliseconds timeout) {
  constexpr size_t kCap = 8u << 20;
  kit::SubprocessOptions opts{.timeout = timeout,
                              .grace = std::chrono::seconds(1),
                              .stdout_cap = kCap,
                              .stderr_cap = kCap,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  auto run = kit::subprocess_run(transport::transport_tmux_command(t, tmux_list_windows_args()), std::nullopt, opts);
  if (!run) return std::unexpected(std::string("tmux list-windows timed out or failed to start"));
  WindowListing l;
  const auto* ssh = std::get_if<transport::Ssh>(&t);
  // Without an ssh transport there is no control path, so an empty one is passed.
  l.mux_failure = transport::ssh_output_master_degraded(text::utf8_lossy(run->err.bytes), ssh ? ssh->control_path : "");
  // ssh uses 255 for its own errors and otherwise passes on the remote command's exit code. Any
  // other non-zero code leaves the rows empty but still returns `mux_failure`.
  if (run->exit_code == 255) return std::unexpected(std::string("ssh transport failure reaching host (exit 255)"));
  if (run->exit_code == 0) l.rows = tmux_parse_window_rows(run->out.bytes);
  return l;
}

}  // namespace quorrin::tmux
