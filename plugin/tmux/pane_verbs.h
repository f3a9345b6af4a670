// Non-interactive verbs on one pane or window of the app's dedicated tmux
// server, for command runs in agents' panes: stop a pane's pipe, read a
// pane's text with its cursor row, kill a pane, select a window, send
// Ctrl-C. Every call names the server by "-L" and its socket name first, so
// none can reach the user's own tmux server.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "plugin/transport/transport.h"

namespace quorrin::tmux {

struct TmuxEndpoint {
  std::string socket_name;
  transport::HostTransport transport;
};

struct PaneCapture {
  std::string text;
  uint64_t cursor_row = 0;
  bool operator==(const PaneCapture&) const = default;
};

inline constexpr std::string_view kHostUnreachable = "hostUnreachable";

// "-L", the socket name, then the verb's words.
std::vector<std::string> tmux_base_args(std::string_view socket_name, const std::vector<std::string>& verb);

// Runs a prepared host command with 5 s and 8 MiB caps: stdout on status 0;
// status 255 (ssh could not reach the host) is hostUnreachable; any other
// "<label> failed (status N)"; a run past its time "<label> timed out".
std::expected<std::string, std::string> command_run_exec_capture(const platform::Command& cmd, std::string_view label);

void tmux_pipe_pane(const TmuxEndpoint& ep, std::string_view target);
std::expected<PaneCapture, std::string> tmux_capture_cursor_row(const TmuxEndpoint& ep, std::string_view target);
std::expected<void, std::string> tmux_kill_pane(const TmuxEndpoint& ep, std::string_view target);
std::expected<void, std::string> tmux_select_window(const TmuxEndpoint& ep, std::string_view target);
std::expected<void, std::string> tmux_send_ctrl_c(const TmuxEndpoint& ep, std::string_view target);

// The capture's answer: the pane's lines, then the cursor row.
std::expected<PaneCapture, std::string> capture_answer_parse(std::string_view out);

}  // namespace quorrin::tmux
