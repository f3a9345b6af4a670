// The seed plans of projects, kept for a while: the spare refresh and the
// seeding of clones on hosts ask for the same plan often, and a plan walks
// the project and its siblings. A plan is computed once for concurrent
// callers (one mutex per project) and reused while it is fresh and was made
// for the same folder and the same local siblings.
//
// The seed plan cache (`plugin/remote_seed/seed_cache`,
// `CloneState::seed_plans`): one plan per project, computed once for concurrent
// callers (a per-project mutex; a plan stored while a caller waited is taken,
// an older one is not), valid for 600 s for the same folder and the same
// local siblings in the same order. `spare_refresh_spawn` (after `agent_add`,
// `project_add` and an agent's removal) drops the project's plan and, for a
// project that has an agent on a host or that a host has seeded, computes it
// again on a thread of its own; project removal drops it.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/clone/seed_plan.h"
#include "plugin/sync/keyed_locks.h"

namespace quorrin::remote_seed {

inline constexpr std::chrono::seconds kSeedPlanFresh{600};

struct SeedPlanCacheEntry {
  std::filesystem::path project_folder;
  std::vector<std::filesystem::path> siblings;
  std::chrono::steady_clock::time_point stamp;
  clone::SeedPlan plan;
};

struct SeedPlanCache {
  std::mutex mu;
  std::unordered_map<std::string, SeedPlanCacheEntry> entries;
  // Held while a project's plan is computed.
  agents::KeyedMutexes plan_locks;
};

// Younger than ten minutes (a stamp ahead of now counts as fresh), for the
// same folder, and the same siblings once those outside the local projects
// folder are left out, in the same order.
bool seed_plan_cache_valid(const SeedPlanCacheEntry* e, const std::filesystem::path& project,
                           const std::vector<std::filesystem::path>& siblings, std::chrono::steady_clock::time_point now);
void seed_plan_cache_store(SeedPlanCache& c, std::string_view project_id, const std::filesystem::path& project,
                           const std::vector<std::filesystem::path>& siblings, const clone::SeedPlan& plan);
void seed_plan_cache_evict(SeedPlanCache& c, std::string_view project_id);
std::optional<SeedPlanCacheEntry> seed_plan_cache_get(SeedPlanCache& c, std::string_view project_id);

struct SeedPlanRequest {
  std::string project_id;
  std::filesystem::path project_folder;
  std::vector<std::filesystem::path> siblings;
  std::vector<std::string> baseline_globs;
};

// The project's plan for spares and seeding: a plan stored while this call
// waited for the project's mutex is taken, else one is computed (without
// deferred folders) and stored. None when the folder is no git repository.
std::optional<clone::SeedPlan> spare_seed_plan(SeedPlanCache& c, const SeedPlanRequest& r);

}  // namespace quorrin::remote_seed
