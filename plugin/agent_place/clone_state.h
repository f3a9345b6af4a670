// The state of the agents' clones: the locks of clones, projects' base
// checkouts and seeds, the one-time work an agent's creation leaves
// (agent_background.h), the clones pending on hosts with their seed plans,
// and the spare refreshes under way.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "plugin/kernel/app_state.h"
#include "plugin/remote_seed/seed_cache.h"
#include "plugin/remote_seed/spares.h"

namespace quorrin::agents {

struct CloneState {
  KeyedMutexes clone_locks;
  // A project's base checkout: its sync with origin and its materialisation.
  KeyedMutexes project_sync_locks;
  // A project's clone folder: spare claims and builds, removal.
  KeyedMutexes project_locks;
  // One-time work after an agent was created (agent_background.h): a
  // claimed spare still to refresh, a trash sweep still to run, an eager
  // clone not yet taken up, a seeded-file restore running.
  InFlightRef spare_refresh_pending = std::make_shared<InFlightSet>();
  InFlightRef trash_sweep_pending = std::make_shared<InFlightSet>();
  InFlightRef eager_clone_pending = std::make_shared<InFlightSet>();
  InFlightRef restore_inflight = std::make_shared<InFlightSet>();
  // Agents whose sibling clones were searched for seeded files this run.
  InFlightRef sibling_scan_claimed = std::make_shared<InFlightSet>();
  std::shared_ptr<remote_seed::ClonePendingMap> clone_pending = std::make_shared<remote_seed::ClonePendingMap>();
  std::shared_ptr<remote_seed::SeedPlanCache> seed_plans = std::make_shared<remote_seed::SeedPlanCache>();
  KeyedMutexes seed_locks;
  // Branches a reopened agent's first clone on its host is to start on, by
  // agent id; the agent's first seed takes its entry once its clone is made.
  Poisonable<std::unordered_map<std::string, std::string>> pending_reopen_branches;
  Poisonable<std::unordered_set<std::string>> spare_refresh_hosts;
  // The spare refresh of a host and project ("<host>:<project>") that runs
  // now; `spare_refresh_hosts` holds the hosts whose pass this run started.
  InFlightRef spare_refresh_inflight = std::make_shared<InFlightSet>();
};

// The branch a reopened agent's first clone on its host is put on, kept
// until that clone's seed has run (which takes it) or the reopen is undone.
inline void history_pending_branch_set(AppState& st, const std::string& agent_id, std::string branch) {
  // poisoning ignored: one entry's write
  (*st.get<CloneState>().pending_reopen_branches.lock())[agent_id] = std::move(branch);
}
inline void history_pending_branch_clear(AppState& st, const std::string& agent_id) {
  st.get<CloneState>().pending_reopen_branches.lock()->erase(agent_id);
}

}  // namespace quorrin::agents
