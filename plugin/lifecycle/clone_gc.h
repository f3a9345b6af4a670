// The clone sweep of this PC's projects folder, run once at start-up off the
// UI's way: clone folders that no agent owns are listed as orphans (the
// page offers them for removal; nothing here deletes them), half-built
// warming folders and spares of projects that are gone are deleted, every
// available project's spare is topped up and the seed plans of projects
// with host clones are computed ahead.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// What the sweep knows of the document, taken once when it starts.
struct GcSweepPlan {
  std::filesystem::path root;  // app home / "projects"
  std::unordered_set<std::string> project_ids;
  std::unordered_set<std::string> local_clone_names;
  struct SpareBuild {
    std::string id, name;
    std::filesystem::path path;
    bool managed_base = false;
  };
  std::vector<SpareBuild> spare_builds;
};

// The plan from the document; none when HOME is unknown or the document's
// lock is poisoned (both logged).
std::optional<GcSweepPlan> gc_sweep_plan(AppState& st);

// The orphans found, in the order found; also stored as the app's orphan
// clone list (replacing it whole) and announced as "gc:sweep-complete".
std::vector<std::filesystem::path> clone_gc_sweep_task(AppState& st, GcSweepPlan plan, bool build_spares = true);

}  // namespace quorrin::agents
