/*
 * Runs the git commands that keep a project's spare clone ready and give an empty managed base its
 * first commit. A cold build holds a ClonePendingGuard, which raises a count for its project;
 * spare_build_local reads that count at its start and again from a callback during the deferred
 * restore, so it can give way. The counts have a mutex of their own, apart from the project and
 * base locks that callers pass in. Neither entry point returns a result, so a failure shows up as
 * a log line and an early return.
 */
#include "plugin/remote_seed/spares.h"

#include <chrono>
#include <fstream>

#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/agent_new.h"
#include "plugin/clone/background.h"
#include "plugin/clone/create.h"
#include "plugin/clone/deferred.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/clone/git.h"
#include "plugin/clone/sync.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using clone::clone_has_git;

namespace {

// 0: ran and exited 0; 1: exited non-zero; 2: not started or timed out.
int seed_git(const stdfs::path& folder, std::vector<std::string> args) {
  platform::Command c = transport::spawn_gate_check("git");
  c.args = {"-C", folder.string()};
  // The caller's arguments follow `-C <folder>`, because git takes its global options before the
  // subcommand.
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto r = kit::subprocess_run(c, std::nullopt, clone::kGitFetchRun);
  if (!r) return 2;
  return r->exit_code == 0 ? 0 : 1;
}

// Prefers the default branch recorded for origin and falls back to the branch checked out now. On
// a detached HEAD rev-parse prints the literal "HEAD", which names no branch, so that answer
// counts as none.
std::optional<std::string> branch_of(const stdfs::path& repo) {
  if (auto b = clone::origin_default_branch(repo)) return b;
  auto cur = clone::clone_git_run(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (cur && *cur != "HEAD") return cur;
  return std::nullopt;
}

// Brings the spare's remote-tracking base up to the project folder's.
void spare_ref_sync(const stdfs::path& project, const stdfs::path& spare) {
  auto branch = branch_of(spare);
  if (!branch) return;
  auto started = std::chrono::steady_clock::now();
  std::string ref = "refs/remotes/origin/" + *branch;
  // With branch main the refspec is `+refs/remotes/origin/main:refs/remotes/origin/main`: the
  // project's own view of origin is copied from disk, without asking origin. The leading `+` lets
  // the ref move even when the step is not a fast-forward.
  int rc = seed_git(spare, {"fetch", project.string(), "+" + ref + ":" + ref});
  if (rc == 2) {
    kit::warn("clone").text(" " + spare.string() + ": local ref sync from base timed out — leaving carried ref");
    return;
  }
  if (rc == 1) {
    kit::warn("clone").text(" " + spare.string() + ": local ref sync from base failed (base has no origin/" + *branch +
                            "?) — leaving carried ref");
    return;
  }
  // A linked worktree has a file here instead of a folder, and then no stamp is written. The stamp
  // is the Unix time in whole seconds and replaces the earlier one.
  if (stdfs::is_directory(spare / ".git")) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(spare / ".git" / "quorrin-last-fetch", std::ios::binary | std::ios::trunc) << now;
  }
  kit::info("clone_ref_synced").kv("clone", spare.string()).kv("branch", *branch).kv("dur_ms", time::ms_since(started));
}

}  // namespace

// Takes this guard's share off the count: 2 becomes 1, while 1 erases the entry, so finished
// projects don't pile up in the map. A guard without a map does nothing.
ClonePendingGuard::~ClonePendingGuard() {
  if (!map_) return;
  std::lock_guard lk(map_->mu);
  auto it = map_->counts.find(project_id_);
  if (it == map_->counts.end()) return;
  if (it->second >= 2) --it->second;
  else map_->counts.erase(it);
}

// Counts instead of setting a flag, so cold builds of one project may overlap: when the first of
// two guards goes, the project still reads as busy. The guard shares ownership of the map, which
// therefore outlives it.
std::unique_ptr<ClonePendingGuard> clone_pending_insert(const std::shared_ptr<ClonePendingMap>& map,
                                                        std::string_view project_id) {
  {
    std::lock_guard lk(map->mu);
    ++map->counts[std::string(project_id)];
  }
  return std::make_unique<ClonePendingGuard>(std::string(project_id), map);
}

uint64_t clone_pending_count(ClonePendingMap& map, std::string_view project_id) {
  std::lock_guard lk(map.mu);
  // Uses find and not operator[], so asking about an idle project adds no entry.
  auto it = map.counts.find(std::string(project_id));
  return it == map.counts.end() ? 0 : it->second;
}

void spare_build_local(std::mutex& project_lock, bool managed_base, std::string_view project_id,
                       const stdfs::path& project, ClonePendingMap& pending, const std::optional<stdfs::path>& spare) {
  if (!clone_has_git(project)) return;
  // A managed base can be a repository without a commit, and there is nothing to clone until
  // base_materialize has run.
  if (managed_base && !clone::git_has_head(project)) return;
  // During a cold build the project folder is still fetched, but this call neither builds nor
  // syncs the spare.
  if (clone_pending_count(pending, project_id) > 0) {
    kit::info("spare_build_deferred").kv("project", project_id).text(" reason=cold-build-in-flight");
    clone::base_fetch(project);
    return;
  }
  clone::base_fetch(project);
  if (!spare) return;
  {
    // The existence test sits under the lock as well, so two calls can't both find the spare
    // missing and build it. The slow fetch above and the ref sync below stay outside.
    std::lock_guard hold(project_lock);
    std::error_code ec;
    if (!stdfs::exists(*spare, ec)) {
      auto started = std::chrono::steady_clock::now();
      if (auto r = clone::clone_create(project, *spare, clone::CloneResetMode::NoFetch); !r) {
        kit::warn("spare").text(" build failed: " + r.error().chain());
      } else {
        clone::clone_origin_sync(project, *spare);
        kit::info("spare_built").kv("dst", spare->string()).kv("dur_ms", time::ms_since(started));
      }
    }
  }
  // Looked at again because the build may have failed, or an agent may have renamed the spare away
  // once the lock was free.
  if (clone_has_git(*spare) && clone_has_git(project)) spare_ref_sync(project, *spare);
  // Dependencies the first copy left out; cold builds of the project's
  // clones go first.
  (void)clone::clone_deferred_restore(*spare, clone::seed_ignored_list(project, {}), &project_lock,
                                      [&] { return clone_pending_count(pending, project_id) > 0; });
}

void base_materialize(std::mutex& base_lock, bool managed_base, bool clone_missing, const stdfs::path& project,
                      const std::vector<stdfs::path>& siblings) {
  // Decided before the lock is taken, so a call with nothing to do never waits.
  if (!managed_base || !clone_missing) return;
  std::lock_guard hold(base_lock);
  if (!clone_has_git(project)) return;
  clone::project_origin_adopt(project, siblings);
  // Asked under the lock, so a caller that waited behind another sees the commit made meanwhile
  // and stops here.
  if (clone::git_has_head(project)) return;
  auto started = std::chrono::steady_clock::now();
  // Takes all branches, since the default one may not be known yet. The set-head after it asks
  // origin which it is; its result is dropped because branch_of decides what can be used.
  int rc = seed_git(project, {"fetch", "origin", "+refs/heads/*:refs/remotes/origin/*"});
  if (rc == 2) {
    kit::warn("base").text(" materialize skipped for " + project.string() + ": `git fetch` timed out or could not be spawned");
    return;
  }
  if (rc == 1) {
    kit::warn("base").text(" materialize skipped for " + project.string() + ": `git fetch` exited non-zero (no remote or offline)");
    return;
  }
  (void)seed_git(project, {"remote", "set-head", "origin", "--auto"});
  auto branch = branch_of(project);
  if (!branch) {
    kit::warn("base").text(" materialize skipped for " + project.string() + ": no default branch resolved after fetch");
    return;
  }
  std::string start = "origin/" + *branch;
  // The name may come from branch_of's fallback, the local branch, which origin need not have.
  if (!clone::clone_git_ok(project, {"rev-parse", "--verify", start})) {
    kit::warn("base").text(" materialize skipped for " + project.string() + ": " + start + " missing after fetch");
    return;
  }
  // `-B` creates the branch or resets it to the start point. `--no-overwrite-ignore` makes git
  // give up when an ignored file is in the way, where it would otherwise replace it.
  if (!clone::clone_git_ok(project, {"checkout", "--no-overwrite-ignore", "-B", *branch, start})) {
    kit::warn("base").text(" materialize failed for " + project.string() + ": `git checkout -B " + *branch + " " + start + "`");
    return;
  }
  kit::info("base_materialize").kv("project", project.string()).kv("branch", *branch).kv("dur_ms", time::ms_since(started));
}

}  // namespace quorrin::remote_seed
