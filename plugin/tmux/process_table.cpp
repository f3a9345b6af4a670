/*
 * Turns the host's `ps` listing into an answer about which `claude` processes run below a given
 * process. `tmux_process_table` ties the steps together: it reads the raw listing, walks it down
 * from the root id, then sorts the ids found into none, one or several. The parsing and the walk
 * take plain text, so they run without a host. A failed read is passed up as an error and is not
 * reported as "none found".
 */
#include "plugin/tmux/process_table.h"

#include <algorithm>
#include <unordered_set>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/exec.h"
#include "base/text/digits.h"
#include "base/text/lines.h"

namespace quorrin::tmux {

namespace {

std::optional<uint32_t> process_row_id(std::string_view w) {
  auto v = text::decimal_value(w, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::vector<ProcessRow> process_table_rows(std::string_view raw) {
  const std::string text = text::utf8_lossy(raw);
  std::vector<ProcessRow> rows;
  for (auto line : text::lines(text)) {
    auto first = split_first_word(line);
    if (!first) continue;
    auto second = split_first_word(first->second);
    if (!second) continue;
    auto command = text::trim_ascii(second->second);
    auto pid = process_row_id(first->first), ppid = process_row_id(second->first);
    if (!pid || !ppid || command.empty()) continue;
    // The command is the whole rest of the line, blanks included, and only what follows its last
    // slash is kept: "812 1 /opt/my tools/claude" gives {812, 1, "claude"}.
    size_t slash = command.rfind('/');
    rows.push_back({*pid, *ppid, std::string(slash == std::string_view::npos ? command : command.substr(slash + 1))});
  }
  return rows;
}

std::vector<uint32_t> claude_descendant_pids(std::string_view ps_output, uint32_t root) {
  const auto rows = process_table_rows(ps_output);
  std::unordered_set<uint32_t> frontier{root}, visited{root};
  std::vector<uint32_t> found;
  // Each turn scans the whole table, so the order of the rows does not matter. With root 100 and
  // the chain 100, 200, 300, 400, 500, the three turns reach 200, 300 and 400, and 500 is left
  // out.
  for (int generation = 0; generation < 3 && !frontier.empty(); ++generation) {
    std::unordered_set<uint32_t> next;
    for (const auto& r : rows) {
      // The insert comes last on purpose: a row met before its parent is in the frontier must stay
      // unvisited for a later turn. It also stops loops and repeated rows, and keeps the root out
      // of the result.
      if (r.pid <= 1 || !frontier.contains(r.ppid) || !visited.insert(r.pid).second) continue;
      next.insert(r.pid);
      if (r.comm == "claude") found.push_back(r.pid);
    }
    frontier = std::move(next);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::expected<std::string, std::string> process_table_read(const transport::HostTransport& t) {
  if (std::holds_alternative<transport::Local>(t)) {
    platform::Command ps = transport::spawn_gate_check("ps");
    ps.args = {"-axo", "pid=,ppid=,comm="};
    auto r = run_to_completion(ps);
    if (!r) return std::unexpected("invoke ps for the reaper's process table: " + r.error());
    if (r->code != 0) return std::unexpected(std::string("ps -axo pid=,ppid=,comm= exited non-zero"));
    return std::move(r->out);
  }
  auto r = transport::transport_exec_bounded(t, {"ps", "-axo", "pid=,ppid=,comm="}, 15);
  if (!r) return std::unexpected("invoke ps over the transport for the reaper's process table: " + r.error());
  if (r->exit_code != 0) return std::unexpected(std::string("ps -axo pid=,ppid=,comm= exited non-zero over the transport"));
  return std::move(r->out.bytes);
}

ClaudeChild claude_child_of(const std::vector<uint32_t>& pids) {
  if (pids.empty()) return ClaudeNoneFound{};
  if (pids.size() == 1) return ClaudeSingle{pids[0]};
  return ClaudeSeveral{pids.size()};
}

std::expected<ClaudeChild, std::string> tmux_process_table(const transport::HostTransport& t, uint32_t root) {
  auto out = process_table_read(t);
  if (!out) return std::unexpected(out.error());
  return claude_child_of(claude_descendant_pids(*out, root));
}

}  // namespace quorrin::tmux
