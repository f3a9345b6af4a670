// Build caches of idle clones: once an agent on this PC has been idle for
// more than three days, the build-cache folders of its clone (target,
// .next, __pycache__, ...) are deleted, under the agent's clone lock and
// only when no process of this machine has the clone open. The page hears
// of it as "gc:evict-complete".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

inline constexpr int64_t kGcEvictIdleSecs = 259200;

// The build-cache folders below the clone, depth first in listing order:
// real folders only, never inside ".git" or "node_modules" or a cache
// already listed.
std::vector<std::filesystem::path> clone_build_cache_dirs(const std::filesystem::path& clone);

// Whether some process of this machine works in, runs a program from, or
// holds a file open below `dir`; none when /proc cannot be read.
std::optional<bool> folder_open_by_process(const std::filesystem::path& dir);

struct GcEvictResult {
  std::vector<std::string> dirs;
  uint64_t est_bytes = 0;
};
// Evicts the clone's build caches. The caller holds the agent's clone lock.
// Never fails: every problem is logged and gives a shorter result.
GcEvictResult gc_evict(const std::filesystem::path& clone);

// Every idle agent's clone, re-checked under its clone lock (only tried,
// never waited for) just before its eviction.
void gc_evict_run(AppState& st);

}  // namespace quorrin::agents
