// What creating an agent leaves to do once the document is saved: a ready
// spare clone claimed by one rename, the clone of a bare agent made before
// its first launch, the new project's base fetched; and what a launch
// settles about its agent written back. None of it runs under the
// document's lock and none of it can fail the command that started it.
//
// After `agent_add` and `project_add` have saved and released the document,
// an agent that gets its clone ahead of its first launch (a bare agent; plain
// local agents still clone at their first launch) gets its `clonePath`
// planned in the record, then claims the project's spare
// ("projects/<slug>-<pid>/.spare-<pid>", one `renameat2(RENAME_NOREPLACE)`
// under the project's clone-folder lock, so two adds racing lose no folder)
// and starts the eager clone thread. The thread's job holds only shared
// references (locks, marks, the cold-build map), never the `AppState`, so it
// may outlive it. It takes the agent's clone lock and its eager mark (a
// removal or a launch that took it first cancels the clone's creation, not
// the restore check or the spare build that follow), checks a claimed spare
// once (`spare_config_refresh`: another origin, no commit while the project
// has one, or git not contained discard it; a usable one loses the ignored
// files the project dropped and is seeded again with the project's through
// the contained write of promotion, which refuses a link at the destination),
// creates or completes the clone, restores its dependency folders and builds
// the next spare (`spare_build_local`: base fetch, build when missing, its
// remote-tracking base brought up to the project's, its dependencies
// restored; it stands back while a cold build of the project runs).
// `project_add` also fetches the new project's base then, and the plug-in's
// start-up fetches every available project's base on one thread, one after
// another (`base_fetch`: origin's default branch into `refs/remotes/origin/`
// only, 10 s each).
//
// A clone's reset (unless told not to) fast-forwards the git repositories
// nested one to three folders down in it (`clone_nested_refresh`: `pull
// --ff-only`, 10 s each; one whose git dirs lie outside the clone is
// refused).
//
// The first copy of a clone leaves heavy folders out (node_modules, target,
// .next, …; a git dir is copied whole, since a branch "target/x" is a folder
// among its refs); `seed_ignored_list` lists the node_modules folders of the
// project (walked) and of sibling clones (git's ignored entries), and
// `clone_deferred_restore` copies what a clone lacks into
// `.git/quorrin-restore` and puts each in place by one rename, one restore
// per clone at a time. Launches (`this_pc_clone_ensure`) start that restore
// in the background and run the claimed spare's check or the warming-folder
// sweep they owe.
//
// `launch_slot_persist` writes what a launch settled (the first stored slot
// stays, a different one is logged as `launch.slot_kept`; clone path or
// in-place; baseline; project flags). The attach preparation calls it at the
// end of every launch that has something new to say (no clone path yet, or a
// first launch), for this PC and for hosts; the slot itself is reserved
// before by `launch_slot_resolve`, whose guard is the chat spawn's
// (`gui::port_slot_release_guard_new`), so a failed launch gives a freshly
// stored slot back the same way on both roads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/clone/deferred.h"
#include "plugin/kernel/app_state.h"
#include "plugin/remote_seed/spares.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

namespace vz = vuvudazid;

// The agent locks are chat::agent_lifecycle_lock_for, agent_clone_lock_for,
// agent_gui_op_lock_for; these are the project's.
std::shared_ptr<std::mutex> project_base_lock_for(AppState& st, std::string_view project_id);
std::shared_ptr<std::mutex> clone_project_lock(AppState& st, std::string_view project_id);

// Renames the project's spare into `clone`; false when there is none, when
// another claim took it first, or when the rename fails (the spare stays).
bool agent_claim_spare_clone(AppState& st, std::string_view project_name, std::string_view project_id,
                             const std::filesystem::path& clone);

struct EagerClonePlan {
  std::filesystem::path project_folder;
  std::filesystem::path clone_folder;
};

// A plan for an agent that gets its clone before its first launch (a bare
// agent, or one bound to a host); sets the record's `clonePath`. None for
// an agent in place or a plain local one, whose first launch clones.
std::optional<EagerClonePlan> agent_eager_clone_path(std::string_view project_name, std::string_view project_id,
                                                     const std::filesystem::path& project_folder, vz::Agent& agent);

// Everything the eager clone thread needs, by value: it never touches the
// app's state, so it may outlive it.
struct EagerProvisionJob {
  std::string agent_id;
  std::string project_id;
  std::filesystem::path project_folder;
  std::filesystem::path clone_folder;
  std::vector<std::filesystem::path> siblings;
  std::optional<std::filesystem::path> spare;
  bool managed_base = false;
  bool claimed = false;
  // Tests hold the thread back before it starts, to race it: for a while,
  // or until a file of theirs exists (at most a minute).
  std::chrono::milliseconds start_delay{0};
  std::filesystem::path start_gate;
  std::shared_ptr<std::mutex> clone_lock, base_lock, project_lock;
  InFlightRef eager_pending, spare_config_pending, restore_inflight;
  std::shared_ptr<remote_seed::ClonePendingMap> clone_pending;
};

// Marks the agent's eager clone pending, then starts the thread; a teardown
// that takes the mark first cancels it.
void agent_eager_clone_spawn(AppState& st, std::string_view project_id, std::string_view project_name,
                             const EagerClonePlan& plan, std::vector<std::filesystem::path> siblings, bool managed_base,
                             std::string_view agent_id, bool claimed);

// The eager clone thread's body.
void clone_eager_provision_task(EagerProvisionJob job);

// Starts, when the clone lacks some of the project's deferred folders, the
// thread that copies them in; with no list given the project folder is
// asked, and an empty answer with sibling clones searches those once per
// agent and run. Callers never wait for it.
void clone_seed_refresh_spawn(AppState& st, std::string_view agent_id, const std::filesystem::path& project,
                              const std::filesystem::path& clone, std::vector<std::filesystem::path> siblings,
                              std::optional<std::vector<clone::DeferredDir>> list);

struct DeferredRestoreJob {
  std::string agent_id;
  std::filesystem::path project, clone;
  std::vector<std::filesystem::path> siblings;
  std::vector<clone::DeferredDir> list;
  bool sibling_mode = false;
  InFlightRef restore_inflight, sibling_scan_claimed;
};
void clone_deferred_restore_task(DeferredRestoreJob job);

// Fetches the project's origin base on a thread of its own.
void base_fetch_spawn(const std::filesystem::path& project_folder);

// The other agents of the project that have a clone folder.
std::vector<std::filesystem::path> project_sibling_clones(const vz::Project& p, std::string_view except_agent);

// After the document is saved with a new agent: claim the spare for a
// planned clone (marking the claim for the refresh), start the eager clone.
void agent_creation_background(AppState& st, const vz::Project& project, std::string_view agent_id,
                               const std::optional<EagerClonePlan>& plan);

// What a launch settled about its agent.
struct LaunchRecord {
  std::string agent_id;
  std::string project_id;
  uint32_t port_slot = 0;
  std::optional<std::pair<bool, bool>> project_flags;  // baseBehindOrigin, seedNoLocalSource
  bool in_place = false;
  bool clear_pending_preparation = false;
  std::filesystem::path clone_path;
  std::optional<vz::BaselineFingerprint> baseline;
};

// Writes it into the document: the slot stays the first one stored (a
// different one is logged, not taken), the clone path or in-place state,
// the fingerprint, the project's flags. Only opening and saving fail.
std::expected<void, std::string> launch_slot_persist(AppState& st, const LaunchRecord& r);

// A clone just made gets its seed plan applied (the ignored files the copy
// lacks, from the project or a sibling clone) and, when it has never
// fetched origin's branches, its first fetch; the plan's two project flags
// are stored on the project. Failures are logged only. Answers the plan's
// deferred folders, which the launch's restore brings in.
std::vector<clone::DeferredDir> clone_seed_new(AppState& st, std::string_view project_id,
                                               const std::filesystem::path& project, const std::filesystem::path& clone,
                                               const std::vector<std::filesystem::path>& siblings,
                                               const std::vector<std::string>& baseline_globs);

// Stores a seed plan's two project flags on the project (`baseBehindOrigin`,
// `seedNoLocalSource`) when they changed; a failed save is logged only.
void seed_flags_store(AppState& st, std::string_view project_id, bool base_behind_origin, bool no_local_source);

// Whether a host folder lies strictly inside "<root>/clones", with plain
// names only below it.
bool remote_clone_path(const std::filesystem::path& clone, const std::filesystem::path& root);

// Forgets the project's cached seed plan.
void seed_plan_cache_evict(AppState& st, std::string_view project_id);

// What a spare refresh pass re-plans: an available project that has an
// agent on a host or that a host has seeded.
struct SpareRefreshItem {
  std::string project_id;
  std::filesystem::path project_folder;
  std::vector<std::filesystem::path> siblings;
  std::vector<std::string> baseline_globs;
};
std::vector<SpareRefreshItem> spare_refresh_items(const vz::Vuvudazid& doc, std::optional<std::string_view> project_id);

// Drops the project's cached plan and, when the project has clones on
// hosts to seed, computes it again on a thread of its own (into the cache).
void spare_refresh_spawn(AppState& st, std::string_view project_id);

// The spare of one project on one host: the base brought up to this PC's
// seed, a spare of an older seed thrown away, and the next spare's build
// started there (not waited for). One at a time per pair; its outcome is
// logged ("remote_spare.refresh ... outcome=").
void remote_spare_refresh(AppState& st, std::string_view host_id, std::string_view project_id);
// The same on a thread of its own: after an agent's removal changed what
// its project's spare is seeded from.
void remote_spare_refresh_spawn(AppState& st, std::string_view host_id, std::string_view project_id);
// Once per host and run, on a thread of its own: every project the host
// has seeded, one after the other.
void remote_spare_refresh_start(AppState& st, std::string_view host_id);

}  // namespace quorrin::agents
