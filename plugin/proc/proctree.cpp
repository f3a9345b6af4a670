/*
 * Runs ps once, turns its output into process rows and picks the descendants of given roots from
 * them. proctree_read gives a complete table or an error text, never a part of a table.
 * proctree_children answers a failed read with an empty list, so a caller that must tell failure
 * from no children has to use proctree_read.
 */
#include "plugin/proc/proctree.h"

#include <algorithm>
#include <chrono>

#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/transport/transport.h"

namespace quorrin::proc {

std::expected<std::vector<ProcessRecord>, std::string> proctree_read(const std::string& ps_program) {
  platform::Command cmd = transport::spawn_gate_check(ps_program);
  // The start time stands last because it contains spaces itself; the three numbers before it do
  // not.
  cmd.args = {"-A", "-o", "pid=,ppid=,pgid=,lstart="};
  // Keeps the weekday and month names in the start time the same whatever the user's locale.
  cmd.env.emplace_back("LC_ALL", "C");
  kit::SubprocessOptions opts{.timeout = std::chrono::seconds(10),
                              .grace = std::chrono::seconds(2),
                              .stdout_cap = 16u << 20,
                              .stderr_cap = 64u << 10,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = true};
  auto run = kit::subprocess_run(cmd, std::nullopt, opts);
  if (!run) return std::unexpected(run.error().text());
  if (run->exit_code != 0) return std::unexpected("ps exited with status " + std::to_string(run->exit_code));
  // A table cut at the cap would hide processes: not a table.
  if (run->out.truncated) return std::unexpected(std::string("ps output over its cap"));
  return fleet::proctree_parse_rows(text::utf8_lossy(run->out.bytes));
}

std::vector<ProcessRecord> proctree_children(const std::vector<uint32_t>& roots, const std::string& ps_program) {
  auto table = proctree_read(ps_program);
  if (!table) return {};
  return fleet::proc_descendants(roots, *table);
}

}  // namespace quorrin::proc
