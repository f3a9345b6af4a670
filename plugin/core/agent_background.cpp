/*
 * Prepares agents' clones on detached threads and stores what a launch has settled. Creation first
 * tries to rename the project's spare clone onto the new agent's folder, then hands a job to a
 * thread that completes the clone, restores deferred folders and starts on the next spare. The
 * tasks take no AppState: each job carries its own strings and paths plus the shared locks and
 * pending sets it needs. An agent is put in the eager set before its thread starts and taken out
 * under its clone lock, so whoever removes the entry first decides whether the clone is
 * provisioned.
 */
#include "plugin/core/agent_background.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "kit/log.h"
#include "plugin/clone/background.h"
#include "plugin/clone/create.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;

namespace {

// The steady clock keeps a wall-clock change from making the difference negative before the
// unsigned cast. The cast truncates, so 1.9 ms is reported as 1.
uint64_t ms_since_bgw(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// A thread the system refuses to start only leaves its work undone: the
// first launch makes the clone, the next add fetches again.
template <class F>
void detached_start(const char* what, F&& fn) {
  // Only the thread's construction is covered here. An exception that escapes fn is raised on the
  // new thread, where this handler cannot see it, and ends the process. Nothing joins the thread
  // either, so fn has to own what it uses.
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error& e) {
    kit::warn("background.thread_failed").kv("work", what).kv("err", e.what());
  }
}

}  // namespace

std::shared_ptr<std::mutex> project_base_lock_for(AppState& st, std::string_view project_id) {
  return st.project_sync_locks.get(project_id);
}
// Comes from a different registry than the base lock, so the two are separate mutexes for the same
// project id. This one is held while a spare is renamed away and is also handed to the spare
// build.
std::shared_ptr<std::mutex> clone_project_lock(AppState& st, std::string_view project_id) {
  return st.project_locks.get(project_id);
}

std::expected<stdfs::path, std::string> spare_clone_path(std::string_view project_name, std::string_view project_id) {
  // The id becomes part of a folder name below, so it is checked before any path is built. An id
  // "p1" ends in ".spare-p1" under the project's slug folder.
  if (!clone::internal_id_ok(project_id)) return std::unexpected(std::string("invalid internal project id"));
  auto home = clone::app_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "projects" / clone::clone_slug(project_name, project_id, "proj") /
         (".spare-" + std::string(project_id));
}

// Returns false for every reason not to use a spare, and the caller then goes on with an ordinary
// clone. True means the spare's folder now stands at the clone path.
bool agent_claim_spare_clone(AppState& st, std::string_view project_name, std::string_view project_id,
                             const stdfs::path& clone) {
  auto spare = spare_clone_path(project_name, project_id);
  if (!spare) return false;
  std::error_code ec;
  // A first look without the lock spares the common case, no spare at all, from waiting on a
  // build. symlink_status does not follow links, so a dangling link still counts as present.
  if (!stdfs::exists(stdfs::symlink_status(*spare, ec))) return false;
  auto lock = clone_project_lock(st, project_id);
  std::lock_guard hold(*lock);
  // Another claim, or the clone sweep, may have taken it meanwhile.
  if (!stdfs::exists(stdfs::symlink_status(*spare, ec))) return false;
  // Never onto a folder that is there already: that one would be lost.
  if (::renameat2(AT_FDCWD, spare->c_str(), AT_FDCWD, clone.c_str(), RENAME_NOREPLACE) != 0) {
    kit::warn("spare").text(std::string(" claim rename failed: ") + std::strerror(errno));
    return false;
  }
  kit::info("spare_claimed").kv("dst", clone.string()).kv("project", project_id);
  return true;
}

// Besides returning the plan it writes the chosen folder into the caller's agent record; saving
// that record is left to the caller. No plan is made for an in-place agent, nor for one that has
// no host and is not bare.
std::optional<EagerClonePlan> agent_eager_clone_path(std::string_view project_name, std::string_view project_id,
                                                     const stdfs::path& project_folder, vz::Agent& agent) {
  if (agent.in_place) return std::nullopt;
  if (!agent.host_id && !agent.bare) return std::nullopt;
  auto dir = clone::clone_dir_for_agent(project_name, project_id, agent.label, agent.id);
  if (!dir) {
    kit::warn("eager").text(" clone_path compute failed: " + dir.error());
    return std::nullopt;
  }
  agent.clone_path = *dir;
  return EagerClonePlan{project_folder, *dir};
}

std::vector<stdfs::path> project_sibling_clones(const vz::Project& p, std::string_view except_agent) {
  std::vector<stdfs::path> out;
  // A host agent's clone path names a folder on another machine, so it is of no use as a local
  // source.
  for (const auto& a : p.agents)
    if (a.id != except_agent && a.clone_path && !a.host_id) out.push_back(*a.clone_path);
  return out;
}

void agent_eager_clone_spawn(AppState& st, std::string_view project_id, std::string_view project_name,
                             const EagerClonePlan& plan, std::vector<stdfs::path> siblings, bool managed_base,
                             std::string_view agent_id, bool claimed) {
  EagerProvisionJob job;
  job.agent_id = std::string(agent_id);
  job.project_id = std::string(project_id);
  job.project_folder = plan.project_folder;
  job.clone_folder = plan.clone_folder;
  job.siblings = std::move(siblings);
  // If no spare path can be worked out, job.spare keeps its default and the rest of the job still
  // goes ahead.
  if (auto s = spare_clone_path(project_name, project_id)) job.spare = *s;
  job.managed_base = managed_base;
  job.claimed = claimed;
  job.clone_lock = st.clone_locks.get(agent_id);
  job.base_lock = project_base_lock_for(st, project_id);
  job.project_lock = clone_project_lock(st, project_id);
  job.eager_pending = st.eager_clone_pending;
  job.spare_config_pending = st.spare_refresh_pending;
  job.restore_inflight = st.restore_inflight;
  job.clone_pending = st.clone_pending;
  // atoll yields 0 for text that is not a number, and the task sleeps only for a delay above zero,
  // so a malformed value means no delay.
  if (const char* v = std::getenv("QUORRIN_TEST_EAGER_CLONE_DELAY_MS")) job.start_delay = std::chrono::milliseconds(std::atoll(v));
  // Marked before the thread exists, so a teardown that comes first still
  // cancels it.
  (void)locked_set_insert(*job.eager_pending, agent_id);
  detached_start("eager_clone", [job = std::move(job)]() mutable { clone_eager_provision_task(std::move(job)); });
}

void clone_eager_provision_task(EagerProvisionJob job) {
  if (job.start_delay.count() > 0) std::this_thread::sleep_for(job.start_delay);
  const auto started = std::chrono::steady_clock::now();
  {
    // Held from the check of the pending entry to the end of provisioning, so nobody else holding
    // this agent's clone lock can act between the two.
    std::lock_guard hold(*job.clone_lock);
    // The removal doubles as the test: false means the entry was already gone, and no clone is
    // created.
    if (!locked_set_remove(*job.eager_pending, job.agent_id)) {
      kit::info("eager_clone_aborted").kv("agent", job.agent_id).text(" reason=removed-before-publish");
    } else {
      // The entry is consumed only for a claimed spare, since && stops before the removal
      // otherwise. The refresh comes before clone_create because the folder was set up before this
      // agent existed.
      if (job.claimed && locked_set_remove(*job.spare_config_pending, job.agent_id))
        clone::spare_config_refresh(job.project_folder, job.clone_folder, clone::CloneResetMode::NoFetchNoNested);
      std::error_code ec;
      // Looked up before the base is materialized and again after it, because that step may wait
      // on the base lock while the folder's state changes.
      bool missing = !stdfs::exists(stdfs::symlink_status(job.clone_folder, ec));
      remote_seed::base_materialize(*job.base_lock, job.managed_base, missing, job.project_folder);
      // Declared outside the if so that the guard lives through clone_create. A folder that
      // already exists, such as a claimed spare, inserts no pending mark.
      std::unique_ptr<remote_seed::ClonePendingGuard> pending;
      if (!stdfs::exists(stdfs::symlink_status(job.clone_folder, ec)))
        pending = remote_seed::clone_pending_insert(job.clone_pending, job.project_id);
      if (auto r = clone::clone_create(job.project_folder, job.clone_folder, clone::CloneResetMode::NoFetchNoNested); !r)
        kit::warn("eager").text(" clone provision failed: " + r.error());
      else
        clone::clone_origin_sync(job.project_folder, job.clone_folder);
      kit::info("eager_clone_provisioned")
          .kv("agent", job.agent_id)
          .kv("claimed", job.claimed ? "true" : "false")
          .kv("dur_ms", ms_since_bgw(started));
    }
  }
  std::error_code ec;
  // Runs after the clone lock is released. The in-flight claim is keyed by agent, so if another
  // restore holds it this one is skipped, not queued.
  if (stdfs::exists(stdfs::symlink_status(job.clone_folder, ec)) &&
      remote_seed::seed_inflight_claim(*job.restore_inflight, job.agent_id)) {
    (void)clone::clone_deferred_restore(job.clone_folder, clone::seed_ignored_list(job.project_folder, job.siblings),
                                        nullptr, [] { return false; });
    remote_seed::seed_inflight_release(*job.restore_inflight, job.agent_id);
  }
  // Comes last so that the agent's own clone and restore do not wait for the next spare.
  remote_seed::spare_build_local(*job.project_lock, job.managed_base, job.project_id, job.project_folder,
                                 *job.clone_pending, job.spare);
}

void clone_seed_refresh_spawn(AppState& st, std::string_view agent_id, const stdfs::path& project,
                              const stdfs::path& clone, std::vector<stdfs::path> siblings,
                              std::optional<std::vector<clone::DeferredDir>> list) {
  DeferredRestoreJob job;
  job.agent_id = std::string(agent_id);
  job.project = project;
  job.clone = clone;
  job.restore_inflight = st.restore_inflight;
  job.sibling_scan_claimed = st.sibling_scan_claimed;
  const bool given = list.has_value();
  // A list passed in is used as it is, even when empty; only without one is the project scanned.
  // The parameter named clone does not hide the namespace here, because lookup before :: ignores
  // variables.
  job.list = given ? std::move(*list) : clone::seed_ignored_list(project, {});
  if (!given && job.list.empty()) {
    // The siblings test comes first, so an agent with none never takes the scan claim. A failed
    // insert means a scan is already claimed for this agent.
    if (siblings.empty() || !locked_set_insert(*job.sibling_scan_claimed, agent_id)) return;
    job.sibling_mode = true;
  } else {
    bool missing = false;
    std::error_code ec;
    for (const auto& d : job.list)
      if (!stdfs::exists(stdfs::symlink_status(clone / d.relpath, ec))) missing = true;
    // One missing folder is enough to start the thread; with all of them present, or an empty list
    // given, no work is started.
    if (!missing) return;
  }
  job.siblings = std::move(siblings);
  detached_start("seed_refresh", [job = std::move(job)]() mutable { clone_deferred_restore_task(std::move(job)); });
}

void clone_deferred_restore_task(DeferredRestoreJob job) {
  if (job.sibling_mode) {
    job.list.clear();
    std::error_code ec;
    for (const auto& sib : job.siblings) {
      // The first sibling with a folder this clone lacks settles it: the full list is then built
      // from the project and all siblings, and the loop stops.
      bool lacks = false;
      for (const auto& d : clone::seed_ignored_list(sib, {}))
        if (!stdfs::exists(stdfs::symlink_status(job.clone / d.relpath, ec))) lacks = true;
      if (lacks) {
        job.list = clone::seed_ignored_list(job.project, job.siblings);
        break;
      }
    }
  }
  // Nothing to restore: a sibling scan keeps its claim for this run.
  if (job.list.empty()) return;
  if (!remote_seed::seed_inflight_claim(*job.restore_inflight, job.agent_id)) {
    // Another restore is running, so the scan claim goes back and a later call can scan again.
    if (job.sibling_mode) (void)locked_set_remove(*job.sibling_scan_claimed, job.agent_id);
    return;
  }
  auto outcome = clone::clone_deferred_restore(job.clone, job.list, nullptr, [] { return false; });
  remote_seed::seed_inflight_release(*job.restore_inflight, job.agent_id);
  if (job.sibling_mode && outcome == clone::RestoreOutcome::Complete)
    (void)locked_set_remove(*job.sibling_scan_claimed, job.agent_id);
}

// The path is copied into the lambda because the caller's reference may be gone when the thread
// runs.
void base_fetch_spawn(const stdfs::path& project_folder) {
  detached_start("base_fetch", [folder = project_folder] { clone::base_fetch(folder); });
}

void agent_creation_background(AppState& st, const vz::Project& project, std::string_view agent_id,
                               const std::optional<EagerClonePlan>& plan) {
  if (!plan) return;
  bool claimed = agent_claim_spare_clone(st, project.name, project.id, plan->clone_folder);
  // The claim and both marks come before the spawn, since the task looks for the refresh mark and
  // would skip the refresh if it ran first.
  if (claimed) {
    (void)locked_set_insert(*st.spare_refresh_pending, agent_id);
    (void)locked_set_insert(*st.trash_sweep_pending, agent_id);
  }
  agent_eager_clone_spawn(st, project.id, project.name, *plan, project_sibling_clones(project, agent_id),
                          project.managed_base, agent_id, claimed);
}

std::expected<void, std::string> launch_slot_persist(AppState& st, const LaunchRecord& r) {
  auto access = vz::vuvudazid_locate(st.vuvudazid_context());
  if (!access) return std::unexpected(access.error().message);
  // Kept outside the block so that a failed commit does not return early: the edit must end before
  // the cached copy is read again.
  std::optional<std::string> err;
  {
    auto edit = access->read_locked();
    if (!edit) return std::unexpected(edit.error().message);
    auto& doc = edit->document();
    if (r.project_flags)
      for (auto& p : doc.projects)
        if (p.id == r.project_id) {
          p.base_behind_origin = r.project_flags->first;
          p.seed_no_local_source = r.project_flags->second;
        }
    for (auto& p : doc.projects)
      for (auto& a : p.agents) {
        if (a.id != r.agent_id) continue;
        // A slot already stored wins over the launched one. With 3 stored and 5 launched, the
        // record keeps 3 and the difference is only logged.
        if (!a.port_slot) {
          a.port_slot = r.port_slot;
        } else if (*a.port_slot != r.port_slot) {
          kit::warn("launch.slot_kept").kv("agent", a.id).kv("kept", *a.port_slot).kv("launched", r.port_slot);
        }
        if (r.clear_pending_preparation && a.preparation == "pending") a.preparation.reset();
        if (r.in_place) {
          a.in_place = true;
          a.clone_path.reset();
        } else {
          a.clone_path = r.clone_path;
          // Without a new baseline the stored fingerprint stays as it was.
          if (r.baseline) a.baseline_fingerprint = *r.baseline;
        }
      }
    if (auto c = vz::vuvudazid_commit(*edit); !c) err = c.error().message;
  }
  // The cached copy catches up with what is stored, saved or not.
  (void)access->read();
  if (err) return std::unexpected(*err);
  return {};
}

}  // namespace quorrin::agents
