// Which gitignored files a new clone gets, and from where. A clone is a git
// copy, so it lacks the project's environment files, local settings and
// editor state; the plan picks them, file by file, from the project folder
// or a sibling clone (the first source to offer a path keeps it), inside a
// budget of files and bytes that whole first-level folders are dropped to
// meet. Dependency folders are never planned file by file: they are listed
// as deferred folders for the restore.
//
// The seed plan (`plugin/clone/seed_plan`): which gitignored files a new
// clone gets and from where. The project's and up to six local siblings'
// ignored files (git's listing with whole ignored folders walked, build
// output, `.DS_Store`, logs, temporary folders and Claude Code worktrees left
// out; a nested repository is one "dir/" entry that the unsafe-path rule
// refuses); the first source to offer a path keeps it; a budget of 200 files
// and 8 MiB drops whole first-level folders (the heaviest by bytes when over
// the byte limit, else by count; files matching a baseline glob are kept and
// never counted); `husk` (the project folder's branch strictly behind origin)
// and `no_local_source` (nothing but editor state while every sibling is
// elsewhere) become the project's `baseBehindOrigin` and `seedNoLocalSource`.
// A project folder without origin is given the first local sibling's.
// `seed_apply` writes the entries through promotion's contained write (a link
// in the clone is never written through; a tracked project file is skipped).
// `this_pc_clone_ensure` applies a fresh plan to every clone it creates, and
// to a clone made ahead (a bare agent's eager clone) at its agent's first
// launch, and bootstraps it (`clone_bootstrap`: a clone without origin's base
// branch fetches all of origin's branches, sets origin's HEAD and is reset
// onto its base).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/clone/contained.h"
#include "plugin/clone/deferred.h"

namespace quorrin::clone {

struct SeedEntry {
  std::string relpath;           // "/"-separated, the same below source and clone
  std::filesystem::path source;  // the project folder or a sibling clone
  bool from_sibling = false;
};

struct SeedPlan {
  std::vector<SeedEntry> entries;
  std::vector<DeferredDir> deferred;
  std::string top = "-";  // the first-level folder with the most bytes
  uint64_t bytes = 0;
  uint64_t scratch_dropped = 0;
  uint64_t siblings_scanned = 0;
  uint64_t siblings_local = 0;
  std::optional<std::string> origin;
  bool husk = false;             // the project folder's branch is behind origin
  bool no_local_source = false;  // nothing but editor state, every sibling elsewhere
};

inline constexpr uint64_t seed_budget_files = 200;
inline constexpr uint64_t seed_budget_bytes = 8u << 20;
inline constexpr size_t kSeedListedSiblings = 6;

// Plans the seeding of a clone of `project`. Never fails: a git command
// that fails offers nothing. Its one write: a project folder without origin
// is given the first local sibling's.
SeedPlan seed_plan(const std::filesystem::path& project, const std::vector<std::filesystem::path>& siblings,
                   const std::vector<std::string>& baseline_globs, bool skip_deferred);

// The last "/"-piece of the path against the last piece of each glob; a
// trailing "*" matches by prefix. Folders play no part.
bool baseline_glob_match(std::string_view relpath, const std::vector<std::string>& globs);

// An ignored-file listing of a repository: each ignored file, and a whole
// ignored folder holding a repository of its own as "dir/"; build output and
// desktop junk left out. None when git cannot list. A folder below an
// ignored one that could not be read sets `incomplete`.
std::optional<std::vector<std::string>> ignored_paths_collect(const std::filesystem::path& repo,
                                                              bool* incomplete = nullptr);

// The ignored files of a clone as its baseline lists them: each ignored
// file git prints, a whole ignored folder expanded as the walk above does
// (a repository of its own as "dir/") unless the walk skips its name
// (".git" or a build-output name); no other filter. Sorted; none when git
// cannot list them.
std::optional<std::vector<std::string>> clone_ignored_files(const std::filesystem::path& clone, bool* incomplete = nullptr);

// Drops logs, temporary folders and Claude Code worktrees; counts them.
std::vector<std::string> drop_volatile_paths(std::vector<std::string> paths, uint64_t& dropped);

// Whether the project folder's branch is strictly behind origin's; the
// fallback for a folder without a commit yet.
bool default_branch_behind_origin(const std::filesystem::path& project, bool fallback);

// Whether the project folder's base branch is behind origin, from its
// origin URL and its sibling clones with theirs (a sibling's origin stands
// in when the project has none): what a clone made after the base was
// materialised stores as the project's `baseBehindOrigin`.
bool clone_base_behind_origin(const std::filesystem::path& project, const std::optional<std::string>& project_origin,
                              const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>& siblings);

// Gives a project folder without origin the first sibling's that has one.
void project_origin_adopt(const std::filesystem::path& project, const std::vector<std::filesystem::path>& siblings);

// Not under "$HOME/.quorrin/projects" (false when HOME is unknown).
bool path_outside_local_projects(const std::filesystem::path& p);

struct SeedSourceGroup {
  std::filesystem::path source;
  bool from_sibling = false;
  std::vector<std::string> relpaths;
};
// The entries by source folder, in plan order, leaving out those at or below
// an excluded prefix.
std::vector<SeedSourceGroup> seed_plan_group_by_source(const std::vector<SeedEntry>& entries,
                                                       const std::vector<std::string>& excluded);

// Copies the planned files into the clone through the contained write
// (never through a link, never into .git), each with its source's mode: a
// project file git tracks in the clone, and a source that is not a regular
// file, are skipped. One outcome per entry, in order.
std::vector<RelpathOutcome> seed_apply(const std::filesystem::path& clone, const std::vector<SeedEntry>& entries);

}  // namespace quorrin::clone
