// The process table the idle reaper reads to find the Claude Code process
// below an agent's tmux pane: `ps -axo pid=,ppid=,comm=` on the host, and a
// walk of at most three generations below the pane's process.
//
// The process table (`plugin/tmux/process_table`): `ps -axo pid=,ppid=,comm=`
// (a plain run here, a 15 s bounded run over a transport), the command's base
// name, and `claude_descendant_pids`, a walk of at most three generations
// below a pane's process; the reaper ends the one `claude` that
// `tmux_process_table` finds below the agent's panes (`ambiguous-children`
// for more than one). The reaper's three threads are `reaper_first_pass`
// (after the page's first focus report, which may name no agent, or 15 s),
// `reaper_gc_loop` (a pass, then the GC eviction, every six hours) and
// `reaper_sweep_loop` (only for a `QUORRIN_REAP_SWEEP_SECS` above 0). The
// tmux and pty suites carry their module's name in ctest (`ctest -R
// 'tmux|pty'`).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::tmux {

struct ProcessRow {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string comm;  // the base name of the command field
  bool operator==(const ProcessRow&) const = default;
};

// The lines that parse, in order.
std::vector<ProcessRow> process_table_rows(std::string_view ps_output);
// The ids named "claude" at most three generations below `root`, sorted.
std::vector<uint32_t> claude_descendant_pids(std::string_view ps_output, uint32_t root);

// The host's `ps -axo pid=,ppid=,comm=` output: a plain run on this machine,
// a bounded run (15 s) over any other transport.
std::expected<std::string, std::string> process_table_read(const transport::HostTransport& t);

struct ClaudeSingle {
  uint32_t pid;
  bool operator==(const ClaudeSingle&) const = default;
};
struct ClaudeNoneFound {
  bool operator==(const ClaudeNoneFound&) const = default;
};
struct ClaudeSeveral {
  size_t count;
  bool operator==(const ClaudeSeveral&) const = default;
};
using ClaudeChild = std::variant<ClaudeSingle, ClaudeNoneFound, ClaudeSeveral>;
ClaudeChild claude_child_of(const std::vector<uint32_t>& pids);
std::expected<ClaudeChild, std::string> tmux_process_table(const transport::HostTransport& t, uint32_t root);

}  // namespace quorrin::tmux
