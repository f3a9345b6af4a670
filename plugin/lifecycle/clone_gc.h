// The clone sweep of this PC's projects folder, run once at start-up off the
// UI's way: clone folders that no agent owns are listed as orphans (the
// page offers them for removal; nothing here deletes them), half-built
// warming folders, staging folders whose builder has ended and spares of
// projects that are gone are deleted, build caches of spares whose source
// is gone are pruned, idle clones are evicted, every available project's
// spare is topped up and the seed plans of projects with host clones are
// computed ahead.
//
// The start-up clone sweep (`plugin/lifecycle/clone_gc`, one thread of
// `plugin_startup_second`): in each clone group folder under
// "$HOME/.quorrin/projects", and under the distribution's ".quorrin/clones"
// where this PC's agents work (each tree its own scope), a folder no local
// agent's `clonePath` names, or a staging folder whose builder is gone (by
// the maker's record beside it, `plugin/clone/staging_maker`: another boot,
// or its pid ended, a zombie, or taken since by another process; without a
// record, its pid ended or a zombie), is an orphan (logged, listed by
// `orphan_clones_list`, never deleted here); a spare of a project no longer
// in the document (checked again under the document lock) and a name whose
// first ".quorrin-warming" ends it (no staging prefix before it) are deleted
// through `clone_remove_dir`, only below
// the projects folder; links are never entered or deleted; a group folder
// left empty goes. Then every available project's spare is topped up
// (`spare_build_local`) and the plans of projects with host clones computed
// ahead. `QUORRIN_TEST_ORPHAN_CLONES` names the orphans in tests and stands
// the sweep down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// What the sweep knows of the document, taken once when it starts.
struct GcSweepPlan {
  std::filesystem::path root;  // app home / "projects"
  std::unordered_set<std::string> project_ids;
  std::unordered_map<std::string, std::filesystem::path> project_paths;
  std::unordered_set<std::string> local_clone_names;
  // The same clones' whole paths (lexically normal): the distribution's
  // clones are named by agent id alone, so there a name says too little.
  std::unordered_set<std::string> local_clone_paths;
  // The distribution's ".quorrin/clones"; asked of the distribution by the
  // sweep itself when not set.
  std::optional<std::filesystem::path> distro_root;
  struct SpareBuild {
    std::string id, name;
    std::filesystem::path path;
    bool managed_base = false;
  };
  std::vector<SpareBuild> spare_builds;
};

// The plan from the document the store decision settles on (waiting for a
// pending one); none when HOME is unknown or the document's lock is
// poisoned (both logged).
std::optional<GcSweepPlan> gc_sweep_plan(AppState& st);

// The orphans found, in the order found; also stored as the app's orphan
// clone list (replacing it whole, less what an agent owns meanwhile) and
// announced as "gc:sweep-complete".
std::vector<std::filesystem::path> clone_gc_sweep_task(AppState& st, GcSweepPlan plan, bool build_spares = true);

// How the sweep reads a folder name. `plain`: no staging prefix, no warming
// marker; `discard`: a bare warming marker at the end; `in_use`: a staging
// or numbered warming name whose builder lives or cannot be told; `gone`:
// one whose builder is known to have ended.
enum class GcClass : uint8_t { plain, discard, in_use, gone };
// `can_test_pids` false is the desktop build on Windows, which cannot ask
// whether a process id lives: every staging name is then in use, and the
// first such answer is reported once as an unsupported operation.
// With the folder, its maker's record beside it decides (a live process of
// that number that started at another tick is not its builder).
GcClass gc_pid_alive(std::string_view name, bool can_test_pids = true, const std::filesystem::path* entry = nullptr);

// Deletes `target` (moved aside first) when it lies under `scope`; logs and
// answers false otherwise, or when the deletion fails.
bool gc_delete_path(const std::filesystem::path& scope, const std::filesystem::path& target);

// Inside a live clone or spare: half-built warming folders and staging
// folders of builders that have ended are deleted (each success counted);
// those in use are left whole; .git, dependencies and build caches are not
// entered. Unlistable folders and links are left alone.
void gc_delete_tree(const std::filesystem::path& dir, const std::filesystem::path& scope, uint64_t& deleted);

// Every build-cache folder below `dir` (not entering .git, node_modules,
// links or the caches themselves), appended to `out`.
void gc_collect_build_caches(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The candidates less those a local agent owns (each logged
// "orphan_suppressed_live"), in their order, repeats kept; unchanged when no
// agent owns a clone here. Paths compare by component, so another separator
// or a trailing one still names the owned clone.
std::vector<std::filesystem::path> orphan_clones_scan(AppState& st, std::vector<std::filesystem::path> listed);
// Whether one of this PC's agents owns `p` as its clone folder.
bool orphan_owned_by_agent(AppState& st, const std::filesystem::path& p);

}  // namespace quorrin::agents
