// Removing an agent or a whole project: a chain of gates, each of which may
// refuse (ownership, the engine's child, running processes, the folder
// cleanup, the promotion of kept files, the stored roster), then a short
// tail that cannot fail. The gates reach the running app through
// `RemovalHost`, the removal operations of the app's GUI host; a refusal
// leaves the records and clones as they were.
//
// Removal (`removal.cpp`): the chains of `agent_remove` and `project_remove`
// run their gates against `RemovalHost`, the running app's removal operations
// (`removal_host.cpp`), in order: lease, peers, engine release, shell and
// pane kill, process scan (working folder or open files inside the clone,
// read from /proc), coordinated cleanup, promotion, then the record goes
// before the clone. A refusal leaves records and clones; the chain's order is
// tested with a recording host. Folders go only through the coordinated
// cleanup (`cleanup_run`/`cleanup_clear_host` of
// `plugin/lifecycle/cleanup_exec`, below): an agent's clone with its staging
// folders, or a project's `base/<id>` and `clones/<id>` on a host (named from
// the host's `remoteBaseRoot` when the project's footprint is run). A host
// that does not answer, a link or a process in the way refuses; a project
// without agents then defers that host into `orphanedProjects`. Project
// removal clears the admitted host cleanups in its teardown (the host stops
// listing the project in `seededProjects`; one that stops is recorded as
// orphaned there), an agent's interrupted host clone teardown lists the clone
// in the host's `orphanedClones`. A host agent's harness is released through
// its host's engine: the link is made when none is up
// (`engine_link_ensure_for_agent`, then the engine-ready wait), the engine
// asked to let the agent go and its confirmation awaited
// (`gui.release_on_close agent=… outcome=released`); no link made gives
// `childReleaseUnconfirmed` with detail `noDaemon`. An agent of this PC is
// released the same way through this PC's engine, also when this run of the
// app has not seen its child (one the engine kept across a restart of the
// app); with the engine down, the removal's own lock on the agent's lease
// proves there is no child. After an agent's removal,
// every host that seeded its project refreshes that project's spare again
// (`remote_spare_refresh_spawn`). The process scan on this PC first waits for
// the agent's clone lock, so an eager clone still running git in the folder
// finishes before the folder is judged in use. An agent's shell and pane kill
// counts the pane processes that rooted its tree and logs `agent.tree_swept …
// outcome=unreadable` (no tree sweep on this platform); its clone on this PC
// goes only after engines left working in it (`tillerd`, `quorrin-engine`)
// are told to end (`cleanup_engine_footprint`, `cleanup.strays_stopped`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/agents/records.h"
#include "plugin/clone/promote.h"
#include "plugin/kernel/app_state.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

class Dispatcher;

struct RemovalSnapshot {
  std::string project_id, agent_id;
  std::filesystem::path project_folder;
  std::optional<std::filesystem::path> clone_folder;
  std::optional<transport::HostTarget> host_target;
  std::optional<std::string> host_id;
  std::optional<std::string> claude_session;
  std::optional<uint32_t> port_slot;
  bool in_place = false;
  bool remote = false;
  bool in_distro = false;  // no host and not bare: the clone lives on this PC's side
  // What the close assessment compares the clone's own files by.
  std::vector<std::string> promote_ignore_globs;
  vuvudazid::BaselineFingerprint baseline;
};

struct RemovalScanTarget {
  std::string agent_id;
  std::optional<std::filesystem::path> work_folder;
  std::optional<transport::HostTarget> host_target;
  bool remote = false;
  bool in_distro = false;
};
RemovalScanTarget removal_scan_target(const RemovalSnapshot& s);

// A cleanup's refusal: kind 1 carries a sub-kind, kind 5 a text.
struct CleanupRefusal {
  uint8_t kind = 0;
  uint8_t sub = 0;
  std::string text;
};
std::string cleanup_refusal_word(const CleanupRefusal& r);
// The error text the page is given: "cleanupInProgress", "folderInUse", a
// store refusal's own text, and for every other refusal "cleanupRefused:"
// with its word, which names what stopped the cleanup (a folder check that
// could not finish, a root outside the app's folders, an instance that
// does not coordinate); no harness is shutting down there.
std::string cleanup_refusal_text(const CleanupRefusal& r);

Footprint cleanup_target_for_local_clone(const std::filesystem::path& clone);
Footprint target_local_value(const std::filesystem::path& path);

// A cleanup admitted under its marker in the document: dropped without
// being cleared, its marker goes and nothing is deleted.
class AdmittedCleanup {
 public:
  virtual ~AdmittedCleanup() = default;
  virtual const Footprint& footprint() const = 0;
  // Deletes the footprint's folders and clears the marker.
  virtual std::expected<void, CleanupRefusal> clear() = 0;
};
using CleanupRef = std::shared_ptr<AdmittedCleanup>;

struct AdmittedCleanups {
  CleanupRef local;
  std::vector<CleanupRef> others;
  std::vector<std::string> deferred_hosts;
};

// What the stored document says of the project's agents.
struct PersistedRoster {
  enum class Kind : uint8_t { Unreadable, Found, ProjectMissing, Undecodable } kind = Kind::Unreadable;
  std::string error;
  std::set<std::string> agents;
};

// The app's operations a removal calls, in the order it calls them.
class RemovalHost {
 public:
  virtual ~RemovalHost() = default;
  // A word when another app instance may still drive the agents.
  virtual std::optional<std::string> scan_peers() = 0;
  // A word unless the engine confirmed that the agent's harness child is gone.
  virtual std::optional<std::string> release_on_close(const RemovalSnapshot& s) = 0;
  virtual void kill_shell_and_tree(const RemovalSnapshot& s) = 0;
  // The number of processes still working in the agent's folder, or a word.
  virtual std::expected<size_t, std::string> scan_sessions(const RemovalScanTarget& t) = 0;
  // A teardown of that host cut short earlier (its marker still in the
  // document) is finished first, so its marker holds no folder back.
  virtual void cleanup_resume_marked(std::string_view host) { (void)host; }
  virtual std::expected<CleanupRef, CleanupRefusal> cleanup_run(const Footprint& f) = 0;
  virtual clone::PromoteReport promote_files(const RemovalSnapshot& s, const std::vector<std::string>& rels) = 0;
  // The agent's ports, terminals and browser state let go; an error text ends the removal.
  virtual std::optional<std::string> agent_closed(const RemovalSnapshot& s) = 0;
  // The record and its tasks removed from the document and saved: their
  // attachment references, or the failure's text.
  virtual std::expected<std::vector<std::string>, std::string> record_remove(const RemovalSnapshot& s) = 0;
  // The history refresh of the agent's engine started on a thread of its
  // own, or the word saying why not: "noDaemon" (no engine link for its
  // host) or "spawnFailed" (no thread); the removal goes on either way.
  virtual std::optional<std::string> history_refresh_spawn(const RemovalSnapshot& s) = 0;
  virtual void teardown_agent(const RemovalSnapshot& s, CleanupRef cleanup) = 0;
  virtual void after_remove(std::string_view project_id, const std::vector<std::string>& attachment_refs) = 0;
  // Project removal: one cleanup request per host where the project has folders.
  virtual std::vector<Footprint> teardown_project(std::string_view project_id,
                                                  const std::vector<RemovalSnapshot>& agents) = 0;
  virtual PersistedRoster read_roster(std::string_view project_id) = 0;
  // Records the project as orphaned on the deferred hosts.
  virtual std::optional<std::string> orphaned_projects_record(std::string_view project_id,
                                                              const std::vector<std::string>& hosts) = 0;
  virtual std::optional<std::string> teardown_local(std::string_view project_id,
                                                    const std::vector<RemovalSnapshot>& agents,
                                                    std::optional<uint64_t> lossy_count, AdmittedCleanups cleanups) = 0;
};

// The agent of that project as a removal sees it, read under the document
// mutex ("vuvudazid mutex poisoned", "project not found", "agent not found").
// One agent of the document as removal and assessment see it (its host
// resolved when it has one).
RemovalSnapshot removal_snapshot_of(const vuvudazid::Vuvudazid& d, const vuvudazid::Project& p,
                                    const vuvudazid::Agent& a);
std::expected<RemovalSnapshot, std::string> removal_snapshot_load(AppState& st, std::string_view project_id,
                                                                  std::string_view agent_id);

std::expected<void, std::string> agent_remove_execute(RemovalHost& host, AppState& st, std::string_view project_id,
                                                      std::string_view agent_id,
                                                      const std::vector<std::string>& promote_files);
std::expected<void, std::string> project_remove_execute(RemovalHost& host, AppState& st, std::string_view project_id,
                                                        std::optional<uint64_t> lossy_count);

// The running app's removal operations.
std::unique_ptr<RemovalHost> app_removal_host(AppState& st);

// What a coordinated cleanup on an SSH host removes of an agent's clone: the
// clone with its staging folders.
Footprint host_clone_footprint(std::string_view host_id, const std::filesystem::path& clone);
// Whether every root of a host footprint is one of those folders under the
// host's app root (plain names only, never the clones or base folder itself).
bool host_footprint_roots_ok(const Footprint& f, const std::filesystem::path& root);

// The browser's unload of a removed agent ("agentClosed"), a room above
// this one: handed down by the composition root at install.
using AgentBrowserClose = void (*)(AppState& st, std::string_view agent_id);
void removal_browser_close_set(AgentBrowserClose f);
AgentBrowserClose removal_browser_close();

// Installs agent_remove, agent_folder_holders and project_remove.
void removal_commands_install(Dispatcher& d);

// Waits that are long in production; tests set them short.
struct RemovalTimings {
  std::chrono::milliseconds release_wait{12000};
  std::chrono::milliseconds scan_settle{1500};
};
RemovalTimings& removal_timings();

}  // namespace quorrin::agents
