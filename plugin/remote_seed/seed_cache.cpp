/*
 * Keeps one computed seed plan per project and shares it between callers that ask at the same
 * time. `spare_seed_plan` holds the project's own mutex throughout, but takes `mu` only for short
 * looks at the map, so a slow plan for one project does not hold up readers of the map. Store,
 * evict and get lock `mu` themselves; it is not recursive, so a caller must not hold it.
 */
#include "plugin/remote_seed/seed_cache.h"

#include "plugin/agents/agent_new.h"
#include "plugin/clone/git.h"
#include "plugin/clone/relpaths.h"

namespace quorrin::remote_seed {

namespace stdfs = std::filesystem;

namespace {

std::vector<stdfs::path> local_siblings(const std::vector<stdfs::path>& in) {
  auto out = clone::sibling_candidate_filter(in, std::nullopt);
  // Normalised by text alone, so "a/./b" and "a/b" compare equal.
  for (auto& s : out) s = s.lexically_normal();
  return out;
}

}  // namespace

bool seed_plan_cache_valid(const SeedPlanCacheEntry* e, const stdfs::path& project,
                           const std::vector<stdfs::path>& siblings, std::chrono::steady_clock::time_point now) {
  if (!e) return false;
  // The limit is exclusive: an entry aged 599 s passes, one aged exactly 600 s does not.
  if (now > e->stamp && now - e->stamp >= kSeedPlanFresh) return false;
  if (e->project_folder.lexically_normal() != project.lexically_normal()) return false;
  return local_siblings(e->siblings) == local_siblings(siblings);
}

void seed_plan_cache_store(SeedPlanCache& c, std::string_view project_id, const stdfs::path& project,
                           const std::vector<stdfs::path>& siblings, const clone::SeedPlan& plan) {
  std::lock_guard lk(c.mu);
  c.entries.insert_or_assign(std::string(project_id),
                             SeedPlanCacheEntry{project, siblings, std::chrono::steady_clock::now(), plan});
}

void seed_plan_cache_evict(SeedPlanCache& c, std::string_view project_id) {
  std::lock_guard lk(c.mu);
  c.entries.erase(std::string(project_id));
}

std::optional<SeedPlanCacheEntry> seed_plan_cache_get(SeedPlanCache& c, std::string_view project_id) {
  std::lock_guard lk(c.mu);
  auto it = c.entries.find(std::string(project_id));
  if (it == c.entries.end()) return std::nullopt;
  // A copy, still usable once the lock is released and the entry replaced or evicted.
  return it->second;
}

std::optional<clone::SeedPlan> spare_seed_plan(SeedPlanCache& c, const SeedPlanRequest& r) {
  if (!clone::clone_has_git(r.project_folder)) return std::nullopt;
  // Read before waiting for the project's mutex: taken after it, no plan stored during the wait
  // would qualify and each waiter would compute again.
  const auto start = std::chrono::steady_clock::now();
  auto lock = c.plan_locks.get(r.project_id);
  std::lock_guard hold(*lock);
  {
    std::lock_guard lk(c.mu);
    auto it = c.entries.find(r.project_id);
    // Only a plan made while this call waited: one older than the call may
    // predate the change that made the caller ask.
    if (it != c.entries.end() && it->second.stamp >= start &&
        seed_plan_cache_valid(&it->second, r.project_folder, r.siblings, std::chrono::steady_clock::now()))
      return it->second.plan;
  }
  auto plan = clone::seed_plan(r.project_folder, r.siblings, r.baseline_globs, true);
  seed_plan_cache_store(c, r.project_id, r.project_folder, r.siblings, plan);
  return plan;
}

}  // namespace quorrin::remote_seed
