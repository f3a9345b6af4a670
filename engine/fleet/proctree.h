// Process-table probes: rows read from the system ps (pid, parent, group,
// start time text), the live table without zombies, a single pid, the
// process trees below some pids, waiting until processes and groups have
// gone, and the free-memory share from /proc/meminfo. Every ps run goes
// through the bounded probe runner (probe.h). All of these block; callers
// on the asynchronous runtime run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fleet/probe.h"

namespace quorrin::fleet {

// One process as ps shows it. `lstart` is the start time exactly as ps
// prints it (trimmed, never parsed): with the pid it tells a process from
// a later one that reuses the pid.
struct ProcRow {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t pgid = 0;
  std::string lstart;

  bool same_process(const ProcRow& o) const { return pid == o.pid && lstart == o.lstart; }
  bool operator==(const ProcRow&) const = default;
};
using ProcEntry = ProcRow;

// Takes the next white-space-delimited field of `cursor` as an unsigned
// decimal number (one leading "+" allowed) and skips the white space after
// it. On failure the cursor is left where it was.
std::optional<uint32_t> proctree_next_u32(std::string_view& cursor);
std::optional<uint64_t> proctree_next_u64(std::string_view& cursor);

// Rows of a "pid=,ppid=,pgid=,lstart=" listing; unreadable lines are skipped.
std::vector<ProcRow> proctree_parse_rows(std::string_view listing);

// The whole table (ps -A -o pid=,ppid=,pgid=,lstart= with LC_ALL=C); none
// when ps cannot be run or fails. An empty listing is an empty table.
std::optional<std::vector<ProcRow>> proctree_snapshot(const ProbeLimits& limits = {});

// The one walk of a process tree: every process below the roots, found
// generation by generation through the parent links of one table, sorted
// by pid. The roots are never in it, and pids 0 and 1 are neither expanded
// nor collected. A pid is expanded once, so parent links that form a cycle
// end the walk; 64 generations bound it on a corrupt table.
inline constexpr size_t kProcWalkGenerations = 64;
std::vector<ProcRow> proc_descendants(const std::vector<uint32_t>& roots, const std::vector<ProcRow>& table);

// Appends the rows of `further` that denote a process (pid and start time)
// not yet in `target`, then sorts `target` by pid (stable): a recycled pid
// is another process and stays.
void proc_rows_merge(std::vector<ProcRow>& target, const std::vector<ProcRow>& further);

// The given processes and everything below them, from one table read now,
// sorted by pid. Empty when the table cannot be read.
std::vector<ProcRow> proctree_descendants(const std::vector<uint32_t>& pids, const ProbeLimits& limits = {});
// The same over a table already read: the roots' own rows and
// `proc_descendants`.
std::vector<ProcRow> proctree_with_descendants(const std::vector<uint32_t>& pids, const std::vector<ProcRow>& table);

// The row of one pid; none when ps fails or shows no such process.
std::optional<ProcRow> proctree_probe_pid(uint32_t pid, const ProbeLimits& limits = {});

// The table without zombies. When only the zombie probe fails, the table
// comes back unfiltered.
std::optional<std::vector<ProcRow>> proctree_table_live(const ProbeLimits& limits = {});
// The zombie pids of a "pid=,stat=" listing.
std::vector<uint32_t> proctree_parse_zombies(std::string_view listing);

// Waits until every listed group and process has gone (signal 0 answers
// ESRCH), probing every 50 ms; false when the time-out passes first.
bool proctree_wait_gone(const std::vector<uint32_t>& groups, const std::vector<uint32_t>& pids,
                        std::chrono::nanoseconds timeout);

// min(100, MemAvailable × 100 / MemTotal) from /proc/meminfo; none when the
// file or a field is missing or MemTotal is 0.
std::optional<uint32_t> limits_mem_free_pct();
std::optional<uint32_t> limits_mem_free_pct_of(std::string_view meminfo);

}  // namespace quorrin::fleet
