// The window listing of the dedicated tmux server: one row per vuvudazid
// session with the state marks its hook scripts keep in window options.
// Plain (no bound, for this PC) and bounded (for SSH hosts, with the flag
// that ssh fell back from its shared master connection).
//
// The window listing (`plugin/tmux/window_list`: `tmux_list_windows`, plain,
// for this PC's distribution; `tmux_list_windows_bounded`, for SSH hosts,
// with the flag that ssh fell back from its master) gives one `TmuxWindowRow`
// per vuvudazid session, its windows merged (latest activity, any flag set,
// the first state and Claude session id); state polling and the reaper read
// it (`PolledSession` is that row). A host's listing thread of state polling
// is `state_poll_host_windows` (8 s); the restart gate's tmux thread is
// `restart_gate_windows_read` (asked to skip it answers an empty listing at
// once; the restart gate itself is not built, so nothing calls it yet).
// `server_verbs` also holds rename (`SessionOpOutcome`: exit 255 is a
// transport failure, any other non-zero an absent session), the state marks
// of a session (`tmux_show_claude_state`) and its pane pids
// (`tmux_list_pane_pids`, every window of the session, failures an empty
// list).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::tmux {

struct TmuxWindowRow {
  std::string session;  // "quorrin-<project id>-<agent id>"
  std::string claude_state;
  bool bg_running = false;
  std::optional<int64_t> activity;  // session_activity, seconds since the epoch
  bool attached = false;
  bool monitor = false;
  std::optional<std::string> claude_session_id;
  bool operator==(const TmuxWindowRow&) const = default;
};

struct WindowListing {
  std::vector<TmuxWindowRow> rows;
  bool mux_failure = false;
};

inline constexpr std::string_view kWindowListFormat =
    "#{session_name} #{@quorrin_claude_state} #{@quorrin_claude_bg_running} #{session_activity} "
    "#{session_attached} #{@quorrin_claude_monitor} #{@quorrin_claude_session_id}";

// "-L quorrin list-windows -a -F <format>".
std::vector<std::string> tmux_list_windows_args();
// One record per session (its windows merged), vuvudazid sessions only.
std::vector<TmuxWindowRow> tmux_parse_window_rows(std::string_view out);
// A non-zero exit (no server) is an empty list.
std::expected<std::vector<TmuxWindowRow>, std::string> tmux_list_windows(const transport::HostTransport& t);
std::expected<WindowListing, std::string> tmux_list_windows_bounded(const transport::HostTransport& t,
                                                                    std::chrono::milliseconds timeout);

}  // namespace quorrin::tmux
