/*
 * Does the clone and spare work that follows a saved document change, and writes what launches and
 * seed plans settled back through `document_edit`. A new agent's path is planned first, then
 * `agent_creation_background` tries to rename the project's spare into place and hands the rest to
 * a detached thread. Threads get copies and shared references taken from `CloneState` on the
 * caller's thread, not the `AppState` itself. Sets of ids held in that state decide who does a
 * piece of work: whoever inserts or removes the mark first does it, and the others skip. The
 * remote half follows the same pattern for spares on hosts, copying what it needs under the
 * document's mutex before any SSH work.
 */
#include "plugin/agent_place/agent_background.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/clone/background.h"
#include "plugin/clone/create.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/remote_seed/base_seed.h"
#include "plugin/remote_seed/seed_cache.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/script.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/transport.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/vuvudazid/find.h"
#include <algorithm>

namespace quorrin::agents {

namespace stdfs = std::filesystem;

namespace {

// A thread the system refuses to start only leaves its work undone: the
// first launch makes the clone, the next add fetches again.
template <class F>
void detached_start(const char* what, F&& fn) {
  try {
    // The callable is moved into the thread, so whatever it captured lives until the work ends;
    // nothing joins or waits for it.
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error& e) {
    kit::warn("background.thread_failed").kv("work", what).kv("err", e.what());
  }
}

}  // namespace

std::shared_ptr<std::mutex> project_base_lock_for(AppState& st, std::string_view project_id) {
  return st.get<CloneState>().project_sync_locks.get(project_id);
}
std::shared_ptr<std::mutex> clone_project_lock(AppState& st, std::string_view project_id) {
  return st.get<CloneState>().project_locks.get(project_id);
}

bool agent_claim_spare_clone(AppState& st, std::string_view project_name, std::string_view project_id,
                             const stdfs::path& clone) {
  auto spare = clone::clone_project_dir(project_name, project_id);
  if (!spare) return false;
  std::error_code ec;
  // Looked at before the lock, so a project without a spare returns without waiting for it.
  // `symlink_status` does not follow links, so a dangling link counts as present.
  if (!stdfs::exists(stdfs::symlink_status(*spare, ec))) return false;
  auto lock = clone_project_lock(st, project_id);
  std::lock_guard hold(*lock);
  // Another claim, or the clone sweep, may have taken it meanwhile.
  if (!stdfs::exists(stdfs::symlink_status(*spare, ec))) return false;
  // Never onto a folder that is there already: that one would be lost.
  if (::renameat2(AT_FDCWD, spare->c_str(), AT_FDCWD, clone.c_str(), RENAME_NOREPLACE) != 0) {
    kit::warn("spare").text(std::string(" claim rename failed: ") + std::strerror(errno));
    // Reached for instance with EEXIST when the agent's folder is already there. The caller then
    // goes on with an unclaimed clone, which the eager thread creates itself.
    return false;
  }
  kit::info("spare_claimed").kv("dst", clone.string()).kv("project", project_id);
  return true;
}

// The in-place test comes first, so an in-place agent gets no plan even when it is bare or bound
// to a host. The path is written into the caller's record here and reaches the document only when
// the caller saves that record.
std::optional<EagerClonePlan> agent_eager_clone_path(std::string_view project_name, std::string_view project_id,
                                                     const stdfs::path& project_folder, vz::Agent& agent) {
  if (agent.in_place) return std::nullopt;
  if (!agent.host_id && !agent.bare) return std::nullopt;
  auto dir = clone::clone_dir_for_agent(project_name, project_id, agent.label, agent.id);
  if (!dir) {
    // The record's `clone_path` is left as it was, and without a plan `agent_creation_background`
    // does nothing.
    kit::warn("eager").text(" clone_path compute failed: " + dir.error());
    return std::nullopt;
  }
  agent.clone_path = *dir;
  return EagerClonePlan{project_folder, *dir};
}

std::vector<stdfs::path> project_sibling_clones(const vz::Project& p, std::string_view except_agent) {
  std::vector<stdfs::path> out;
  // An agent bound to a host is left out because its `clone_path` names a folder on that host,
  // which cannot serve as a local source for seeding.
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
  // With no computable spare path the field stays empty and the rest of the job still runs.
  if (auto s = clone::clone_project_dir(project_name, project_id)) job.spare = *s;
  job.managed_base = managed_base;
  job.claimed = claimed;
  // Locks and marks are fetched here, on the caller's thread, because the task has no `AppState`
  // to ask. Being shared pointers, they stay valid for as long as the job does.
  job.clone_lock = st.get<CloneState>().clone_locks.get(agent_id);
  job.base_lock = project_base_lock_for(st, project_id);
  job.project_lock = clone_project_lock(st, project_id);
  job.eager_pending = st.get<CloneState>().eager_clone_pending;
  job.spare_config_pending = st.get<CloneState>().spare_refresh_pending;
  job.restore_inflight = st.get<CloneState>().restore_inflight;
  job.clone_pending = st.get<CloneState>().clone_pending;
  // `atoll` gives 0 for text that is not a number, and the task sleeps only for a positive count,
  // so such a value means no delay.
  if (const char* v = std::getenv("QUORRIN_TEST_EAGER_CLONE_DELAY_MS")) job.start_delay = std::chrono::milliseconds(std::atoll(v));
  if (const char* v = std::getenv("QUORRIN_TEST_EAGER_CLONE_GATE"); v && *v) job.start_gate = v;
  // Marked before the thread exists, so a teardown that comes first still
  // cancels it.
  (void)locked_set_insert(*job.eager_pending, agent_id);
  // The job is moved away here, so the mark, which is reached through `job.eager_pending`, has to
  // be set before this line.
  detached_start("eager_clone", [job = std::move(job)]() mutable { clone_eager_provision_task(std::move(job)); });
}

// Runs in three stages: creation of the clone under its lock, restore of its dependency folders,
// then the project's next spare. A cancelled or failed creation does not stop the later stages;
// the restore merely needs the folder to exist.
void clone_eager_provision_task(EagerProvisionJob job) {
  if (job.start_delay.count() > 0) std::this_thread::sleep_for(job.start_delay);
  if (!job.start_gate.empty()) {
    std::error_code ec;
    // Polls every 10 ms. When the minute runs out the task carries on as if the file had appeared.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !stdfs::exists(job.start_gate, ec) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken after the test holds but before the clone lock, so the logged `dur_ms` includes time
  // spent waiting for that lock and leaves the holds out.
  const auto started = std::chrono::steady_clock::now();
  {
    // Held until the clone is complete, so a launch or removal that takes the same lock does not
    // meet a half-made folder.
    std::lock_guard hold(*job.clone_lock);
    // Taken by a removal or a launch first: no clone is made here, but the
    // restore check and the project's next spare still follow.
    if (!locked_set_remove(*job.eager_pending, job.agent_id)) {
      kit::info("eager_clone_aborted").kv("agent", job.agent_id).text(" reason=removed-before-publish");
    } else {
      // `claimed` is tested first, so a job without a claim leaves the mark alone. Removing the
      // mark is what assigns the check: if a launch has already taken it, the check is not
      // repeated here.
      if (job.claimed && locked_set_remove(*job.spare_config_pending, job.agent_id))
        clone::spare_config_refresh(job.project_folder, job.clone_folder, clone::CloneResetMode::NoFetchNoNested);
      std::error_code ec;
      // Asked after the refresh above, which may have discarded the claimed folder; an earlier
      // answer would hide that the clone now has to be made from nothing.
      bool missing = !stdfs::exists(stdfs::symlink_status(job.clone_folder, ec));
      remote_seed::base_materialize(*job.base_lock, job.managed_base, missing, job.project_folder, job.siblings);
      std::unique_ptr<remote_seed::ClonePendingGuard> pending;
      // Asked again because materializing the base took time. The guard is taken only for a clone
      // made from nothing and lives to the end of this branch, so it covers both the creation and
      // the origin sync.
      if (!stdfs::exists(stdfs::symlink_status(job.clone_folder, ec)))
        pending = remote_seed::clone_pending_insert(job.clone_pending, job.project_id);
      // Also called when the folder exists, to complete a claimed spare. A failure is logged and
      // skips the origin sync, since there may be no repository to sync.
      if (auto r = clone::clone_create(job.project_folder, job.clone_folder, clone::CloneResetMode::NoFetchNoNested); !r)
        kit::warn("eager").text(" clone provision failed: " + r.error().chain());
      else
        clone::clone_origin_sync(job.project_folder, job.clone_folder);
      kit::info("eager_clone_provisioned")
          .kv("agent", job.agent_id)
          .kv("claimed", job.claimed ? "true" : "false")
          .kv("dur_ms", time::ms_since(started));
    }
  }
  std::error_code ec;
  // The clone lock is released by now, so a launch need not wait for the copying. Existence is
  // tested before the claim, so a missing clone takes no claim that would then need releasing.
  if (stdfs::exists(stdfs::symlink_status(job.clone_folder, ec)) &&
      remote_seed::seed_inflight_claim(*job.restore_inflight, job.agent_id)) {
    (void)clone::clone_deferred_restore(job.clone_folder, clone::seed_ignored_list(job.project_folder, job.siblings),
                                        nullptr, [] { return false; });
    // Without this release, later restores for the agent would find the claim taken and skip.
    remote_seed::seed_inflight_release(*job.restore_inflight, job.agent_id);
  }
  // Comes after the scope that held `pending`, so this job's own cold build no longer makes the
  // spare build stand back.
  remote_seed::spare_build_local(*job.project_lock, job.managed_base, job.project_id, job.project_folder,
                                 *job.clone_pending, job.spare);
}

// Decides on the caller's thread whether a restore is worth a thread. The test is cheap for a
// known list, one `symlink_status` per folder, while searching the siblings is left to the thread.
void clone_seed_refresh_spawn(AppState& st, std::string_view agent_id, const stdfs::path& project,
                              const stdfs::path& clone, std::vector<stdfs::path> siblings,
                              std::optional<std::vector<clone::DeferredDir>> list) {
  DeferredRestoreJob job;
  job.agent_id = std::string(agent_id);
  job.project = project;
  job.clone = clone;
  job.restore_inflight = st.get<CloneState>().restore_inflight;
  job.sibling_scan_claimed = st.get<CloneState>().sibling_scan_claimed;
  const bool given = list.has_value();
  // The siblings are deliberately not passed here: only the project is asked, and an empty answer
  // is what leads to the sibling scan below.
  job.list = given ? std::move(*list) : clone::seed_ignored_list(project, {});
  // A list that was given but is empty does not start a sibling scan; it falls to the other
  // branch, finds nothing missing and returns.
  if (!given && job.list.empty()) {
    // The empty test comes first, so an agent without siblings does not use up its scan claim. A
    // failed insert means that an earlier scan still holds it.
    if (siblings.empty() || !locked_set_insert(*job.sibling_scan_claimed, agent_id)) return;
    job.sibling_mode = true;
  } else {
    bool missing = false;
    std::error_code ec;
    // One missing folder is enough to hand over the whole list. With "node_modules" present and
    // "web/node_modules" absent, both entries go to the thread.
    for (const auto& d : job.list)
      if (!stdfs::exists(stdfs::symlink_status(clone / d.relpath, ec))) missing = true;
    if (!missing) return;
  }
  job.siblings = std::move(siblings);
  detached_start("seed_refresh", [job = std::move(job)]() mutable { clone_deferred_restore_task(std::move(job)); });
}

// In sibling mode the list is worked out here first; otherwise it arrives filled. Both ways then
// share one restore, guarded by the agent's in-flight claim.
void clone_deferred_restore_task(DeferredRestoreJob job) {
  if (job.sibling_mode) {
    job.list.clear();
    std::error_code ec;
    // Each sibling is asked on its own until one has a folder the clone lacks. Only then is the
    // combined list built, from the project and all the siblings, so the restore is not limited to
    // the sibling that matched.
    for (const auto& sib : job.siblings) {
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
    // Another restore is running, so this scan achieved nothing; its claim is given back and a
    // later call may scan again.
    if (job.sibling_mode) (void)locked_set_remove(*job.sibling_scan_claimed, job.agent_id);
    return;
  }
  auto outcome = clone::clone_deferred_restore(job.clone, job.list, nullptr, [] { return false; });
  remote_seed::seed_inflight_release(*job.restore_inflight, job.agent_id);
  // After a complete restore the agent may be scanned again. Any other outcome keeps the claim,
  // and `clone_seed_refresh_spawn` then starts no further sibling scan for this agent while it is
  // held.
  if (job.sibling_mode && outcome == clone::RestoreOutcome::Complete)
    (void)locked_set_remove(*job.sibling_scan_claimed, job.agent_id);
}

// The path is copied into the thread, so the caller's reference may end at once.
void base_fetch_spawn(const stdfs::path& project_folder) {
  detached_start("base_fetch", [folder = project_folder] { clone::base_fetch(folder); });
}

void agent_creation_background(AppState& st, const vz::Project& project, std::string_view agent_id,
                               const std::optional<EagerClonePlan>& plan) {
  if (!plan) return;
  // The rename has to come before the thread starts: once that thread creates the clone folder,
  // RENAME_NOREPLACE would refuse the spare.
  bool claimed = agent_claim_spare_clone(st, project.name, project.id, plan->clone_folder);
  // Both marks are set before the spawn below, because the task looks for the refresh mark and
  // would skip the claimed spare's check if it came later.
  if (claimed) {
    (void)locked_set_insert(*st.get<CloneState>().spare_refresh_pending, agent_id);
    (void)locked_set_insert(*st.get<CloneState>().trash_sweep_pending, agent_id);
  }
  agent_eager_clone_spawn(st, project.id, project.name, *plan, project_sibling_clones(project, agent_id),
                          project.managed_base, agent_id, claimed);
}

// Applies everything in one edit, so the flags, slot and clone path are saved together. A project
// or agent that has gone from the document meanwhile is passed over, and the edit still succeeds.
std::expected<void, std::string> launch_slot_persist(AppState& st, const LaunchRecord& r) {
  return document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    if (r.project_flags)
      for (auto& p : doc.projects)
        if (p.id == r.project_id) {
          p.base_behind_origin = r.project_flags->first;
          p.seed_no_local_source = r.project_flags->second;
        }
    if (auto* found = vz::agent_find(doc, r.agent_id)) {
      auto& a = *found;
      // The first stored slot wins. With slot 3 stored and 5 launched, the record stays at 3 and
      // the warning names both; with none stored, 5 is taken.
      if (!a.port_slot) {
        a.port_slot = r.port_slot;
      } else if (*a.port_slot != r.port_slot) {
        kit::warn("launch.slot_kept").kv("agent", a.id).kv("kept", *a.port_slot).kv("launched", r.port_slot);
      }
      // Only the "pending" state is cleared; any other preparation state stays as it is.
      if (r.clear_pending_preparation && a.preparation == "pending") a.preparation.reset();
      if (r.in_place) {
        a.in_place = true;
        // An in-place agent has no clone of its own, so a path from an earlier plan must not stay
        // in the record.
        a.clone_path.reset();
      } else {
        a.clone_path = r.clone_path;
        // A launch without a new fingerprint keeps the stored one.
        if (r.baseline) a.baseline_fingerprint = *r.baseline;
      }
    }
    return {};
  });
}

}  // namespace quorrin::agents

namespace quorrin::agents {

namespace {

// A copy of the document under its mutex; none when it is poisoned.
std::optional<vz::Vuvudazid> bgw_document_copy(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  // Copied so that callers can walk the records and start slow work after the mutex is released.
  return cell.doc;
}

}  // namespace

// Works on the text alone, since the folders are on a host. With root "/srv/q/" and clone
// "/srv/q/clones/p-1/a", the base becomes "/srv/q/clones/", the parts "p-1" and "a" pass, and the
// answer is true.
bool remote_clone_path(const stdfs::path& clone, const stdfs::path& root) {
  std::string r = root.generic_string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  const std::string base = r + "/clones/";
  std::string c = clone.generic_string();
  // The base ends in "/", so "/srv/q/clones-old/a" does not match it; the size test refuses the
  // clones folder itself.
  if (!c.starts_with(base) || c.size() == base.size()) return false;
  std::string_view rest(c);
  rest.remove_prefix(base.size());
  size_t a = 0;
  // Runs one step past the last character so that the final part is checked too. For "p//a" the
  // part ending at index 2 is empty and not last, so the path is refused.
  for (size_t i = 0; i <= rest.size(); ++i)
    if (i == rest.size() || rest[i] == '/') {
      auto part = rest.substr(a, i - a);
      // A trailing "/" leaves an empty last part, which names the same folder.
      if (part.empty() && i != rest.size()) return false;
      if (part == "." || part == ".." || part.find('\\') != std::string_view::npos) return false;
      a = i + 1;
    }
  return !rest.starts_with('/');
}

// Seeds the ignored files first, then lets `clone_bootstrap` do its fetch, and stores the plan's
// flags last. The heavy folders are not copied here but returned for the caller to restore.
std::vector<clone::DeferredDir> clone_seed_new(AppState& st, std::string_view project_id, const stdfs::path& project,
                                               const stdfs::path& clone, const std::vector<stdfs::path>& siblings,
                                               const std::vector<std::string>& baseline_globs) {
  auto plan = clone::seed_plan(project, siblings, baseline_globs, false);
  (void)clone::seed_apply(clone, plan.entries);
  clone::clone_bootstrap(clone);
  seed_flags_store(st, project_id, plan.husk, plan.no_local_source);
  // A member of a local is not moved by a plain return, so the explicit move saves copying the
  // list.
  return std::move(plan.deferred);
}

void seed_flags_store(AppState& st, std::string_view project_id, bool base_behind_origin, bool no_local_source) {
  // Set once the edit's callback runs, which separates a document that could not be opened from
  // one that could not be saved; only the latter is logged below.
  bool opened = false;
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    opened = true;
    // Starts as false so that flags equal to the stored ones cause no write of the document.
    persist = false;
    for (auto& p : doc.projects)
      if (p.id == project_id && (p.base_behind_origin != base_behind_origin || p.seed_no_local_source != no_local_source)) {
        p.base_behind_origin = base_behind_origin;
        p.seed_no_local_source = no_local_source;
        persist = true;
      }
    return {};
  });
  if (!r && opened) kit::warn("seed_flags").text(" save failed: " + r.error());
}

void seed_plan_cache_evict(AppState& st, std::string_view project_id) {
  remote_seed::seed_plan_cache_evict(*st.get<CloneState>().seed_plans, project_id);
}

std::vector<SpareRefreshItem> spare_refresh_items(const vz::Vuvudazid& doc, std::optional<std::string_view> project_id) {
  std::vector<SpareRefreshItem> out;
  for (const auto& p : doc.projects) {
    // With no project id given, every project in the document is considered.
    if (project_id && p.id != *project_id) continue;
    if (!p.available) continue;
    bool remote = false;
    // Either sign is enough: a host may still hold a project's seed after its last agent there is
    // gone, and that project's plan stays worth keeping ready.
    for (const auto& a : p.agents) remote = remote || a.host_id.has_value();
    for (const auto& h : doc.hosts)
      for (const auto& s : h.seeded_projects) remote = remote || s == p.id;
    if (!remote) continue;
    out.push_back(SpareRefreshItem{p.id, p.path, project_sibling_agents(p.agents, ""), p.baseline_globs});
  }
  return out;
}

void spare_refresh_spawn(AppState& st, std::string_view project_id) {
  // Evicted before anything can return early, so a stale plan is dropped even when the document is
  // poisoned or no host uses the project.
  seed_plan_cache_evict(st, project_id);
  auto doc = bgw_document_copy(st);
  if (!doc) return;
  auto items = spare_refresh_items(*doc, project_id);
  if (items.empty()) return;
  // Captures the shared cache and the items by value; the plans land in the cache, which is why
  // the results are ignored.
  detached_start("spare_refresh", [cache = st.get<CloneState>().seed_plans, items = std::move(items)] {
    for (const auto& it : items)
      (void)remote_seed::spare_seed_plan(*cache, {it.project_id, it.project_folder, it.siblings, it.baseline_globs});
  });
}

}  // namespace quorrin::agents

namespace quorrin::agents {

namespace {

// What one refresh needs of the app's state, held by the refresh's thread
// so it never outlives what it uses.
struct SpareRefreshCtx {
  // Shared, so the document and its mutex outlast the thread; the thread reads the current records
  // through it rather than a snapshot.
  std::shared_ptr<vz::VuvudazidState> vz;
  std::shared_ptr<remote_seed::SeedPlanCache> cache;
  InFlightRef inflight;
  // One mutex per host and project pair, held while the host's base is changed.
  std::shared_ptr<std::mutex> lock;
};

SpareRefreshCtx spare_refresh_ctx(AppState& st, std::string_view host_id, std::string_view project_id) {
  // The key joins both ids as "host:project", the same form `spare_refresh_run` uses for its
  // in-flight claim.
  return {st.vuvudazid, st.get<CloneState>().seed_plans, st.get<CloneState>().spare_refresh_inflight,
          st.get<CloneState>().seed_locks.get(std::string(host_id) + ":" + std::string(project_id))};
}

// Matches whole error texts, so rewording one in `spare_refresh_work` without changing it here
// turns its logged reason into "remoteError".
std::string_view spare_refresh_reason(std::string_view err) {
  if (err == "project not found") return "projectGone";
  if (err == "host not found for remote agent") return "hostGone";
  if (err == "host is unreachable over SSH") return "unreachable";
  if (err == "remote base git clone failed") return "cloneFailed";
  if (err == transport::transport_remote_path_not_utf8) return "pathNotUtf8";
  return "remoteError";
}

// The order matters: `spare_refresh_run` uses the value as an index into its `words` table, so a
// new or moved entry needs the same change there.
enum class SpareOutcome : uint8_t { refreshed, stocked, project_gone, unprovisioned };

std::expected<SpareOutcome, std::string> spare_refresh_work(const SpareRefreshCtx& c, const std::string& host_id,
                                                            const std::string& project_id) {
  remote_seed::SeedPlanRequest req;
  transport::HostTarget target;
  {
    auto& cell = c.vz->document;
    // Held only for this block. The `host` and `project` pointers point into the live document and
    // must not leave it, so the request and target are filled with copies.
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    const vz::Host* host = nullptr;
    for (const auto& h : cell.doc.hosts)
      if (h.id == host_id) host = &h;
    if (!host) return std::unexpected(std::string("host not found for remote agent"));
    const vz::Project* project = nullptr;
    for (const auto& p : cell.doc.projects)
      if (p.id == project_id && p.available) project = &p;
    if (!project) return std::unexpected(std::string("project not found"));
    req = {project->id, project->path, project_sibling_agents(project->agents, ""), project->baseline_globs};
    auto t = transport::host_target_resolve(*host);
    if (!t) return std::unexpected(t.error());
    target = *t;
  }
  // An unprovisioned host is an outcome, not an error, so it is logged as skipped rather than
  // failed.
  if (!target.remote_base_root || target.remote_base_root->empty()) return SpareOutcome::unprovisioned;
  // Both ids become folder names on the host.
  if (!clone::internal_id_ok(project_id)) return std::unexpected(std::string("invalid internal project id"));
  const std::string root = *target.remote_base_root;
  if (!text::utf8_valid(root)) return std::unexpected(std::string(transport::transport_remote_path_not_utf8));
  std::optional<clone::SeedPlan> plan;
  // A cached plan is used only if it is still valid for this folder and these siblings; otherwise
  // a new one is computed, which also refills the cache.
  if (auto e = remote_seed::seed_plan_cache_get(*c.cache, project_id);
      e && remote_seed::seed_plan_cache_valid(&*e, req.project_folder, req.siblings, std::chrono::steady_clock::now()))
    plan = e->plan;
  if (!plan) plan = remote_seed::spare_seed_plan(*c.cache, req);
  if (!plan) return std::unexpected(std::string("project not found"));
  // Only a remote the host can reach on its own is cloned there; a project
  // whose origin is a path on this PC has its tree sent instead.
  const auto origin = plan->origin ? transport::transport_git_remote_parse(*plan->origin) : std::nullopt;
  const auto l = remote_seed::host_layout(root, project_id, "spare");
  const remote_seed::RemoteSeedRunner runner(target.ssh);
  std::string state = "unknown";
  bool unchanged = false;
  {
    // The base is brought up to this PC's seed first; a spare built from an
    // older seed than the base's is then thrown away before the build, so
    // the next agent never claims stale files.
    std::lock_guard hold(*c.lock);
    // Asked again under the lock, because the project may have been dropped from the host while
    // this thread waited or planned. Going on would recreate the base that a removal had just
    // cleared.
    if (!seeded_on_host(*c.vz, project_id, host_id)) return SpareOutcome::project_gone;
    auto base = remote_seed::remote_seed_base(runner, l, *plan, req.project_folder, origin);
    if (!base) return std::unexpected(base.error());
    unchanged = base->unchanged;
    // The manifest is written in a subshell with its output discarded, so the probe's answer is
    // all that `spare_state_parse` gets to read, and an `exit` in that part would not end the
    // probe.
    auto out = runner.run_script("BASE=" + transport::transport_shell_quote(l.base) + "\n(\n" +
                                 remote_seed::seed_manifest_write_script(base->manifest_text) +
                                 "\n) >/dev/null 2>&1 </dev/null\n" + remote_seed::remote_spare_probe_script(l));
    if (!out) return std::unexpected(out.error());
    state = remote_seed::spare_state_parse(out->out);
  }
  // The build runs detached on the host; the refresh does not wait for it.
  auto built = runner.run_script(remote_seed::remote_spare_build_start_script(l, origin));
  if (!built) return std::unexpected(built.error());
  // "Stocked" needs both a spare that was already there and a base that did not change. A present
  // spare over an updated base counts as refreshed.
  return state == "present" && unchanged ? SpareOutcome::stocked : SpareOutcome::refreshed;
}

void spare_refresh_run(const SpareRefreshCtx& c, const std::string& host_id, const std::string& project_id) {
  const std::string key = host_id + ":" + project_id;
  // A second refresh of the same pair is skipped, not queued; the claim is tried before any work,
  // hence the fixed duration of 0 in the log.
  if (!remote_seed::seed_inflight_claim(*c.inflight, key)) {
    kit::info("remote_spare.refresh")
        .kv("host_id", host_id)
        .kv("project", project_id)
        .text(" outcome=skipped reason=inFlight dur_ms=0");
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto r = spare_refresh_work(c, host_id, project_id);
  // Released before the result is looked at, so the failing and the succeeding path both give the
  // claim back.
  remote_seed::seed_inflight_release(*c.inflight, key);
  if (!r) {
    kit::warn("remote_spare.refresh")
        .kv("host_id", host_id)
        .kv("project", project_id)
        .text(" outcome=failed")
        .kv("reason", spare_refresh_reason(r.error()))
        .kv("dur_ms", time::ms_since(started));
    return;
  }
  const char* words[] = {"refreshed", "stocked", "skipped reason=projectGone", "skipped reason=unprovisioned"};
  kit::info("remote_spare.refresh")
      .kv("host_id", host_id)
      .kv("project", project_id)
      .text(std::string(" outcome=") + words[static_cast<int>(*r)])
      .kv("dur_ms", time::ms_since(started));
}

}  // namespace

// Runs on the calling thread and returns when the refresh is done, SSH work included, so a caller
// that must not wait uses the spawning form.
void remote_spare_refresh(AppState& st, std::string_view host_id, std::string_view project_id) {
  spare_refresh_run(spare_refresh_ctx(st, host_id, project_id), std::string(host_id), std::string(project_id));
}

void remote_spare_refresh_spawn(AppState& st, std::string_view host_id, std::string_view project_id) {
  // The context is built while the captures are initialized, on the calling thread, so `st` is not
  // used once the thread runs.
  detached_start("remote_spare_refresh", [c = spare_refresh_ctx(st, host_id, project_id), h = std::string(host_id),
                                          p = std::string(project_id)] { spare_refresh_run(c, h, p); });
}

void remote_spare_refresh_start(AppState& st, std::string_view host_id) {
  // A quick way out that saves copying the document. The set's lock lasts for this statement only,
  // so two callers can both get past; the insert further down decides between them.
  if (st.get<CloneState>().spare_refresh_hosts.lock()->contains(std::string(host_id))) return;
  auto doc = bgw_document_copy(st);
  if (!doc) return;
  std::optional<vz::Host> host;
  for (const auto& h : doc->hosts)
    if (h.id == host_id) host = h;
  if (!host) return;
  // Not claimed: once the host is provisioned, a later attach refreshes it.
  if (!host->remote_base_root) {
    kit::info("remote_spare.refresh")
        .kv("host_id", host_id)
        .text(" project=- outcome=skipped reason=unprovisioned dur_ms=0");
    return;
  }
  // Returns before the host is claimed, so a later attach can still refresh it once something has
  // been seeded there.
  if (host->seeded_projects.empty()) return;
  // Once per host and run.
  if (!st.get<CloneState>().spare_refresh_hosts.lock()->insert(std::string(host_id)).second) return;
  std::vector<std::pair<std::string, SpareRefreshCtx>> items;
  // One context per project, each with its own pair lock, gathered now because the thread does not
  // get the `AppState`.
  for (const auto& p : host->seeded_projects) items.emplace_back(p, spare_refresh_ctx(st, host_id, p));
  detached_start("remote_spare_refresh", [h = std::string(host_id), items = std::move(items)] {
    for (const auto& [p, c] : items) spare_refresh_run(c, h, p);
  });
}

}  // namespace quorrin::agents
