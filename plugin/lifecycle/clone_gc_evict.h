// Build caches of idle clones: once an agent on this PC has been idle for
// more than three days, the build-cache folders of its clone (target,
// .next, __pycache__, ...) are deleted, under the agent's clone lock and
// only when no process of this machine has the clone open. The page hears
// of it as "gc:evict-complete".
//
// Build-cache eviction (`plugin/lifecycle/clone_gc_evict`): `gc_evict_run`
// runs at the end of every clone sweep (before the spares are re-planned) and
// after each periodic reaper pass (every 6 hours). A local agent's clone is a
// candidate when its last activity (the record's `lastActiveAt`, raised by
// its tmux session's activity and by what its engine link knows; `createdAt`
// without any) is more than 259200 s ago; under the agent's clone lock, only
// tried (`guard-contended` otherwise) and with a fresh look at both
// activities (`activity-advanced-mid-sweep`), `gc_evict` deletes the clone's
// build caches (`target`, `.next`, `.nuxt`, `.build`, `.gradle`,
// `.dart_tool`, `.svelte-kit`, `__pycache__` at any depth, never inside
// `.git`, `node_modules` or through a link), only for a clone two folders
// below the tree it lies in ("$HOME/.quorrin/projects", or the
// distribution's ".quorrin/clones" where this PC's agents work, each its
// own scope root) and only when no process of this machine has its
// working folder or an open file below the clone (read from `/proc`;
// unreadable is `inUseUnknown`, nothing deleted). The page hears
// "gc:evict-complete" with `{evicted: [{agentId, dirs, estBytes}]}`;
// `agent_reclaim_caches` runs the same `gc_evict` for one agent under its
// clone lock and answers `{dirs, estBytes}`.
//
// `agent_reclaim_caches` runs its checks (the agent, a clone of its own on
// this PC, no tmux client attached to its session), then evicts the clone's
// caches through `gc_evict` under the agent's clone lock, invalidates the
// agent's disk use and emits "disk:usage-updated"; the start-up eviction
// sweep (`clone_gc_evict`) invalidates each agent whose caches it deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "base/json/fields.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

inline constexpr int64_t kGcEvictIdleSecs = 259200;

// The build-cache folders below the clone, depth first in listing order:
// real folders only, never inside ".git" or "node_modules" or a cache
// already listed.
std::vector<std::filesystem::path> clone_build_cache_dirs(const std::filesystem::path& clone);

// Whether some process of this machine other than this app works in, runs
// a program from, or holds a file open below `dir`; none when /proc cannot
// be read or a live process of this user cannot be looked into (another
// user's processes cannot hold our clone's files open through folders only
// we can enter).
std::optional<bool> folder_open_by_process(const std::filesystem::path& dir);

// What this machine's processes (this app's aside) work in, run or hold
// open below `scope`, read from /proc in one pass, so that a sweep over many
// clones reads the process table once.
struct OpenPathScan {
  std::string scope;              // canonical
  std::vector<std::string> held;  // targets below the scope, sorted
  std::vector<pid_t> pids;        // the processes looked at, sorted
  bool unknown = false;           // one of this user's could not be looked into
};
// None when /proc cannot be read.
std::optional<OpenPathScan> open_path_scan(const std::filesystem::path& scope);
// `folder_open_by_process` answered from the scan: what it saw below `dir`,
// and a fresh look at the processes that have started since.
std::optional<bool> open_path_scan_holds(const OpenPathScan& scan, const std::filesystem::path& dir);

struct GcEvictResult {
  std::vector<std::string> dirs;
  uint64_t est_bytes = 0;
};
constexpr auto json_record(std::type_identity<GcEvictResult>) {
  return json::record<GcEvictResult>("gc evict result", json::field("dirs", &GcEvictResult::dirs),
                                     json::field("estBytes", &GcEvictResult::est_bytes));
}
// Evicts the clone's build caches. The caller holds the agent's clone lock.
// Never fails: every problem is logged and gives a shorter result. With a
// scan, the open-path check is answered from it.
GcEvictResult gc_evict(const std::filesystem::path& clone, const OpenPathScan* scan = nullptr);

struct GcEvictTimings {
  int64_t idle_secs = kGcEvictIdleSecs;
  // Whole seconds since the epoch; the system clock when not set.
  std::function<int64_t()> clock;
  // Tests: called under a candidate's clone lock before its fresh look.
  std::function<void(const std::string& agent)> before_recheck;
};

// Every idle agent's clone, re-checked under its clone lock (only tried,
// never waited for) just before its eviction.
void gc_evict_run(AppState& st, const GcEvictTimings& t = {});

}  // namespace quorrin::agents
