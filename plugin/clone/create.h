// Where agents' clones live on this PC and how one is made: a full copy of
// the project folder with a git directory of its own, put onto the
// project's base branch and published by one rename of a staging folder.
// Nothing here writes into the project folder.
//
// Agent clones (`plugin/clone/create`): an agent of a repository on this PC
// works in its own clone at `$HOME/.quorrin/projects/<slug(project
// name)>-<project id>/<slug(agent label)>-<agent id>` (ids outside ASCII
// letters, digits, "-" and "_" are refused, so a replicated document cannot
// steer the path). `clone_create` copies the project with one `cp -R` (or,
// when a dependency or build folder lies below, `cp -R -P` of each entry
// along the way to it, leaving those folders out) into a
// ".building-<name>-<pid>-<n>" sibling, makes the
// copied git metadata its own (`clone_isolate`: copied worktree registrations
// and an outside `core.worktree` dropped, a `gitdir:` pointer replaced by a
// copy of its repository), removes copies of the project's linked worktrees,
// resets it onto the base branch (`checkout -f -B <base> origin/<base>` or
// the base itself, then `git clean -fd`; ignored files such as `.env` stay; a
// repository without commits is left as copied), and publishes it with one
// rename. Nothing is written to the project folder. The clone is made at the
// agent's first launch by `this_pc_clone_ensure`
// (`plugin/agent_place/chat_host`), under the agent's clone lock, from both
// `gui_spawn` and the terminal `agent_attach`, and its path is stored in the
// record's `clonePath`; a failure refuses the launch with its message and
// records nothing. In-place agents get none; a bare agent's is made ahead of
// its first launch or at its terminal attach, which first materialises a
// managed base without a commit; host agents get
// theirs on the host (remote seeding, below).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"

namespace quorrin::clone {

// How a clone is put onto its base after the copy.
enum class CloneResetMode : uint8_t {
  NoFetch = 0,          // no fetch; nested repositories refreshed
  FetchIfDue = 1,       // fetch origin's base first unless fetched in the last 90 s
  NoFetchNoNested = 2,  // neither
};

// Folders of build output and installed dependencies: heavy, gitignored,
// and left out of a clone's first copy.
inline bool is_heavy_dir_name(std::string_view name) {
  for (std::string_view h : {".next", ".nuxt", "target", ".build", ".gradle", ".dart_tool", ".svelte-kit", "__pycache__",
                             "node_modules"})
    if (name == h) return true;
  return false;
}

// $HOME/.quorrin, or "HOME environment variable is not set".
std::expected<std::filesystem::path, std::string> app_home_dir();

// The folder-name rule for projects and agents: the name lowered and cut
// to letters and digits with single "-" between runs, at most 32
// characters, the fallback when nothing is left, then "-" and the id.
std::string clone_slug(std::string_view name, std::string_view id, std::string_view fallback);

// Ids come from a document other processes write and become folder names:
// only ASCII letters, digits, "-" and "_" may pass.
bool internal_id_ok(std::string_view id);

// app home / "projects" / slug(project) / slug(agent).
std::expected<std::filesystem::path, std::string> clone_dir_for_agent(std::string_view project_name,
                                                                     std::string_view project_id,
                                                                     std::string_view agent_label,
                                                                     std::string_view agent_id);

// app home / "projects" / slug(project) / ".spare-" + project id: the
// project's spare clone. Fails as above; creates nothing.
std::expected<std::filesystem::path, std::string> clone_project_dir(std::string_view project_name,
                                                                   std::string_view project_id);

// A sibling of `target` named prefix + name + "-" + pid + "-" + n for the
// first n in 0..9999 that names nothing yet.
std::optional<std::filesystem::path> sibling_free_path(const std::filesystem::path& target, std::string_view prefix);

// Makes the copied git metadata the clone's own: registrations of linked
// worktrees dropped, a `core.worktree` pointing outside removed, a
// `gitdir:` pointer replaced by a copy of the repository it names.
std::expected<void, std::string> clone_isolate(const std::filesystem::path& clone);

// Whether git, run in `repo`, resolves its work tree, git dir and common
// dir inside `root` (all compared in canonical form): none when it does,
// else the word of the first that does not ("worktree", "gitdir",
// "commondir"). A repository git cannot describe is "gitdir".
std::optional<std::string> git_containment_probe(const std::filesystem::path& repo, const std::filesystem::path& root);
// The probe with the folder as its own root.
std::optional<std::string> git_path_outside(const std::filesystem::path& folder);
// The probe before git rewrites anything in a clone: success, or
// "cloneGitNotContained" after the "clone.git_containment_refused" warning
// (the agent named by the clone's folder, the one being built for a
// staging folder).
std::expected<void, std::string> clone_git_containment_check(const std::filesystem::path& repo,
                                                             const std::filesystem::path& root);
// `git clean -fd` in the clone: untracked files go, ignored ones stay.
void clone_clear_untracked(const std::filesystem::path& clone);

// Puts the clone onto its base branch: a forced checkout of origin/<base>
// (or the base itself), then untracked files cleared. Fails only when git
// would work outside the clone ("cloneGitNotContained").
std::expected<void, std::string> clone_reset(const std::filesystem::path& clone, CloneResetMode mode);

// The reset of a fresh copy: a containment refusal counts only while git
// still finds a repository in the folder.
std::expected<void, std::string> clone_reset_checked(const std::filesystem::path& clone, CloneResetMode mode);

// Brings the git repositories nested in the clone (one to three folders
// down, not in .git, node_modules, target or vendor) forward by a
// fast-forward pull each, bounded at 10 s; one whose git dirs lie outside
// the clone, or that cannot fast-forward, is left as it is.
void clone_nested_refresh(const std::filesystem::path& clone);

// Gives each repository nested in a fresh copy (found as the refresh finds
// them) whose git dir lies inside the clone its own work tree again: a
// copied `core.worktree` pointing outside the clone is removed. Problems
// are logged; never fails.
void clone_normalize_nested(const std::filesystem::path& clone);

// The git repositories nested one to three folders below `folder` (never
// through a link, nor into .git, node_modules, target or vendor, nor into a
// repository found), in walk order.
std::vector<std::filesystem::path> clone_nested_repos_scan(const std::filesystem::path& folder);
// The project's linked worktrees that lie inside its folder, relative.
std::vector<std::filesystem::path> source_worktrees_inside(const std::filesystem::path& project);

// Makes the clone when it is missing. An existing one is only isolated.
// A failed step of the file system carries its error as the code.
std::expected<void, Failure> clone_create(const std::filesystem::path& source, const std::filesystem::path& dest,
                                              CloneResetMode mode);

// Lines up the `origin` remotes of a project and a clone made of it: the
// side without one gets the other's; two different ones are both kept,
// with a warning. Failures are logged only.
void clone_origin_sync(const std::filesystem::path& project, const std::filesystem::path& clone);

}  // namespace quorrin::clone

namespace quorrin::clone {

// Gives a clone that never fetched origin's branches its first copy of
// them (all branches, origin's HEAD set), then puts it onto its base when
// it holds nothing of its own. Does nothing when the clone already has its
// remote-tracking base or has no origin; a failed fetch leaves it as it is.
// Logs its outcome only.
void clone_bootstrap(const std::filesystem::path& clone);

// Why a clone holds work of its own that a reset onto origin's base would
// lose: "changes" (tracked edits or new files), "commits" (HEAD or the base
// branch not in origin/<base>), "no-base" (nothing to compare with),
// "status-unknown"; none when the status is clean and HEAD is unborn or in
// origin/<base>.
std::optional<std::string> clone_own_work(const std::filesystem::path& clone);

// Fetches origin's base branch into the clone unless it fetched in the last
// 90 s (the stamp in its git dir); a failed fetch is logged and leaves the
// clone on what it carries.
void clone_fetch_if_due(const std::filesystem::path& clone);

// Fetches one branch of origin into origin/<branch> (bounded at 10 s) and
// writes the fetch stamp; false when git failed or ran out of time (logged).
bool clone_fetch(const std::filesystem::path& clone, const std::string& branch);

}  // namespace quorrin::clone
