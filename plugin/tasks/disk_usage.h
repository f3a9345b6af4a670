// The disk the agents' clones on this PC take beyond what they were cloned
// from: the size walk, the tracker's invalidations, the snapshot file
// shared by every app process ("disk-usage-snapshot.json", a cache), the
// background refresh and the page's `disk_usage_list`.
//
// Disk use (`disk_usage`): the walk opens each folder with
// `openat(O_DIRECTORY|O_NOFOLLOW)` and takes sizes and modification times
// from one `fstatat(AT_SYMLINK_NOFOLLOW)` per entry (the listing's type
// first), opening no file and following no link. A file counts as diverged
// when modified after the clone folder's `statx` birth time; caches are the
// build-cache folders outside ".git" and "node_modules". Where the file
// system keeps no birth time every file counts as diverged and a measurement
// is judged fresh by age and path alone and never stored, so a clone is not
// walked again on every `disk_usage_list` (which would loop with the page,
// which asks again on each "disk:usage-updated");
// `QUORRIN_TEST_NO_BIRTH_TIMES` makes the app behave so in tests. The
// snapshot "disk-usage-snapshot.json" in the app config folder is a cache
// shared by every app process: rewritten whole through
// "disk-usage-snapshot.tmp.<pid>" and a rename, a corrupt or other-version
// file replaced, unknown keys dropped; invalidations of one process reach the
// others through the file's counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/tasks/disk_usage_state.h"

namespace quorrin::agents {

struct SizeWalker {
  std::function<bool()> stop;
  // Files modified strictly after this (ns since the epoch) count as
  // diverged; none counts every file.
  std::optional<int64_t> threshold_ns;
  uint64_t diverged_bytes = 0;
  uint64_t cache_bytes = 0;
  uint64_t visited = 0;
};

// Folder names whose contents are build caches (inside neither ".git" nor
// "node_modules").
bool gc_is_build_cache_name(std::string_view name);

// Adds the sizes below `dir` to the walker, taking every figure from one
// lstat-like call per entry (no file opened, no link followed). Mode 0:
// ordinary; 1: inside ".git" or "node_modules"; 2: inside a build cache.
// True when the stop check ended the walk.
bool disk_walk_size(SizeWalker& w, const std::filesystem::path& dir, int mode = 0);

// The folder's creation time in ns since the epoch; none where the file
// system keeps none (or the tracker is told it keeps none), or it is before
// the epoch.
std::optional<uint64_t> folder_birth_ns(const DiskUsageTracker& t, const std::filesystem::path& dir);

// Sets where the snapshot lives (the app config folder) and restores what
// it holds that still counts.
void disk_usage_startup(DiskUsageTracker& t, const std::filesystem::path& config_dir);

void disk_usage_invalidate(DiskUsageTracker& t, const std::string& agent_id);
// Merges memory and file and rewrites the file; failures are logged.
void disk_usage_snapshot_update(DiskUsageTracker& t);

int64_t disk_usage_now(const DiskUsageTracker& t);

class Dispatcher;
// `disk_usage_list`.
void disk_usage_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
