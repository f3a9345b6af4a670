// Stopping processes an engine recorded earlier, possibly an engine that is
// gone: a recorded process ("claim") is known by its pid and its start time
// text, so a pid that an unrelated process got since is never signalled.
// The rule that turns claims into signal targets (whole groups where the
// group's leader is claimed, single processes otherwise) and the terminate
// operation (SIGTERM, a grace, SIGKILL, 500 ms) over bounded ps snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/fleet/proctree.h"

namespace quorrin::fleet {

struct SignalTargets {
  std::vector<uint32_t> groups;  // ascending, no duplicates
  std::vector<uint32_t> pids;    // ascending, no duplicates
  bool empty() const { return groups.empty() && pids.empty(); }
};

// The group ids never signalled as a group: the engine's own pid and group,
// and with `single_only` the group of every row.
std::vector<uint32_t> signal_exclusions(const std::vector<ProcRow>& snapshot, bool single_only);

// The claims still running as the same process (pid and start text equal),
// pids 0 and 1 never: a group when its leader is claimed and not excluded,
// else the process alone.
SignalTargets signal_targets(const std::vector<ProcRow>& claims, const std::vector<ProcRow>& snapshot,
                             const std::vector<uint32_t>& excluded);

enum class TerminateOutcome : uint8_t { nothing = 0, sigterm = 1, sigkill = 2, survived = 3, unreadable = 4 };
std::string_view terminate_outcome_word(TerminateOutcome o);

struct TerminateReport {
  uint64_t groups = 0;  // signalled in the first pass
  uint64_t pids = 0;
  TerminateOutcome outcome = TerminateOutcome::nothing;
};

// SIGTERM to the targets of the claims, up to `grace` for them to go, then
// SIGKILL to what is left (recomputed from a fresh snapshot) and 500 ms.
// Blocks; run it on the blocking pool or a thread of its own.
TerminateReport proc_terminate_claimed(const std::vector<ProcRow>& claims, std::chrono::nanoseconds grace,
                                       bool single_only, const ProbeLimits& limits = {});

// (pid, start) of every row whose pid is listed, in snapshot order.
std::vector<std::pair<uint32_t, std::string>> proc_rows_for_pids(const std::vector<ProcRow>& snapshot,
                                                                 const std::vector<uint32_t>& pids);

}  // namespace quorrin::fleet
