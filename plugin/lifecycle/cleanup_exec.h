// The coordinated cleanup of clone folders on one host: `cleanup_run`
// decides, under the document's write gate, whether this instance may
// remove the folders now and records that as a marker; `cleanup_clear_host`
// then fences the host, marks the operation "deleting", removes each root
// and clears the marker. A run stopped part-way keeps its "deleting"
// marker, so later work on the same folders is refused until it is taken up
// again; a run refused before deleting leaves no marker.
//
// Every removal of clone folders on a host goes through here: agent and
// project removal, the teardown of a clone left behind by a target change,
// the orphan sweep. The host's side is a `CleanupHost`: this PC's folders,
// or an SSH host reached through its transport.
//
// Every removal of clone folders goes through `cleanup_run` then
// `cleanup_clear_host`: agent and project removal (`removal_host`), the
// target change's teardown, and the orphan sweep's clone and project folders.
// A `CleanupHost` is this PC (the app's projects folder; no fence, removal in
// process) or an SSH host (its `remoteBaseRoot`'s `clones`/`base` trees,
// through its transport).
//
// `cleanup_run`: this instance's id (its pid in this build), then under the
// document's write gate the markers (the document's top-level
// "cleanupMarkers", or the settings' in a file of an earlier version; key
// host + ":" + first root) that overlap the footprint (same host; a
// root inside another, or the same project): an owner of unknown liveness or
// a live one refuses `cleanupInProgress`; a stale "preflight" marker is
// dropped; an exact "deleting" marker of a dead owner, or this instance's own
// not in flight, is taken up again (recovered: fence written at once). A
// fresh marker is "preflight", its operation id counted in flight before the
// gate goes. Then the roots check (this PC's the guarded remove's own check:
// below a tree with no link on the way; on a host as written and where they
// resolve, through `readlink -f`, also no component below the base root a
// link, even one leading back into the tree, and the footprint's roots and
// sibling folders plain names there: `rootEscapes`, `unreachable`), the peer
// scan, and the busy check (a process whose working folder is in a root:
// `inUse`; on a host the working folders of all processes read by one `find
// -printf %l`, one `readlink` each where `find` cannot print link targets).
//
// `cleanup_clear_host`: fence (a fresh token beside the first root on a host,
// read back), the marker rewritten "deleting", each root removed (on a host
// by `env QUORRIN_CLEANUP_OP=<op> sh -c …` named `vuvudazid-cleanup-<op>`,
// deleting only while the fence holds the token and only when the walk below
// the base root meets no link again: `quorrin_below`,
// `plugin/transport/shell_guard.h`, the rule the seed scripts' removals
// follow too), the marker cleared, the fence cleared. The footprint's
// sibling families (staging ".building-<name>-…", trash) are not removed
// here: they only widen what the footprint covers for the gates and the
// process scan; the host's sweep takes what is left of them. A run dropped before
// "deleting" withdraws its marker; one stopped part-way keeps its "deleting"
// marker, which keeps the project's gates shut until a later run of the same
// folders recovers it.
//
// Project removal asks each host that lists the project (or holds one of its
// agents) for `remote_base_paths` ("<root>/base/<id>" and
// "<root>/clones/<id>") and clears it after the record is gone; a host whose
// cleanup cannot finish, or whose base root is not known, gets the project in
// its `orphanedProjects`.
//
// What a cleanup refuses is not lost: the target change's teardown and agent
// removal list the host clone in the host record's `orphanedClones`; a host
// agent's removal that cannot reach the host to kill its tmux sessions lists
// both (agent and "-shell") in `orphanedSessions`, for the host's orphan
// sweep.
//
// Not built: the worker scan and kill of a recovered operation, the stray
// stop (a busy folder refuses), peer instance declarations (no peer declares
// itself in this build, so only an unreadable declarations folder refuses),
// the cleanup resume at start-up.
#pragma once

#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/agents/cleanup_scans.h"
#include "plugin/agents/records.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/removal.h"

namespace quorrin::agents {

// What a cleanup needs of its host, in the order a run first uses it.
class CleanupHost {
 public:
  virtual ~CleanupHost() = default;
  virtual const std::string& host_id() const = 0;
  // The id this instance files its markers under; none when it takes no
  // part in coordination.
  virtual std::optional<std::string> cleanup_instance_id() = 0;
  // Every root, as written and where it resolves, inside the host's clones
  // tree: none, or rootEscapes / a preflight refusal.
  virtual std::optional<CleanupRefusal> cleanup_roots_check(const Footprint& f) = 0;
  // A word when another app instance may still work on the host.
  virtual std::optional<std::string> scan_peers() = 0;
  // Something still works in the folders: inUse, or why it cannot be told.
  virtual std::optional<CleanupRefusal> cleanup_busy_check(const Footprint& f) = 0;
  virtual std::expected<std::string, std::string> cleanup_fence_write(const Footprint& f) = 0;
  virtual std::expected<void, std::string> cleanup_remote_rm(const Footprint& f, const Root& root,
                                                             std::string_view operation_id, std::string_view token) = 0;
  virtual void cleanup_fence_clear(const Footprint& f, std::string_view token) = 0;
  // The processes of one cleanup operation on the host (its remove
  // scripts): none when the scan failed. This PC runs none.
  virtual std::optional<std::vector<uint32_t>> cleanup_worker_scan(const Footprint&, std::string_view) {
    return std::vector<uint32_t>{};
  }
  virtual void cleanup_workers_kill(const Footprint&, const std::vector<uint32_t>&) {}
};

// Edits the document under its write gate: `fn` says whether it changed
// anything; a failed save puts the document back. The copy the app reads
// is caught up before the gate goes. The failure's text, or none.
std::optional<std::string> cleanup_doc_edit(AppState& st, const std::function<bool(vuvudazid::Vuvudazid&)>& fn);

// The operation ids this instance runs now.
struct CleanupOpsInFlight {
  std::mutex mu;
  std::set<std::string> ids;
};
CleanupOpsInFlight& cleanup_ops_in_flight();

// A run admitted under its marker. Released without being carried out (or
// refused before its marker said "deleting"), its marker is withdrawn.
class PreparedCleanup final : public AdmittedCleanup {
 public:
  PreparedCleanup(AppState& st, std::shared_ptr<CleanupHost> host, Footprint f, std::string key, std::string op,
                  bool persisted, std::optional<std::string> token)
      : st_(st), host_(std::move(host)), f_(std::move(f)), key_(std::move(key)), op_(std::move(op)),
        token_(std::move(token)), persisted_(persisted) {}
  ~PreparedCleanup() override;
  PreparedCleanup(const PreparedCleanup&) = delete;
  PreparedCleanup& operator=(const PreparedCleanup&) = delete;

  const Footprint& footprint() const override { return f_; }
  const std::string& marker_key() const { return key_; }
  const std::string& operation_id() const { return op_; }
  bool persisted() const { return persisted_; }
  bool completed() const { return completed_; }
  void fence_token_set(std::string token) { token_ = std::move(token); }
  // cleanup_clear_host on this run.
  std::expected<void, CleanupRefusal> clear() override;

 private:
  friend std::expected<void, CleanupRefusal> cleanup_clear_host(PreparedCleanup& run);
  AppState& st_;
  std::shared_ptr<CleanupHost> host_;
  Footprint f_;
  std::string key_, op_;
  std::optional<std::string> token_;
  bool persisted_ = false;
  bool completed_ = false;
};

// host + ":" + the first root's path.
std::string cleanup_marker_key(const Footprint& f);
// Same host, and a root of one lies in (or holds) a root of the other, or
// both name the same project.
bool footprints_overlap(const Footprint& a, const Footprint& b);
// The same footprint: host, roots (paths compared by component, and their
// `ifEmpty`), siblings (dirs by component, and their prefix) and project.
bool footprints_same(const Footprint& a, const Footprint& b);
// Below `root`, at least two plain names, the first "clones" or "base".
bool path_in_clones_subtree(const std::filesystem::path& p, const std::filesystem::path& root);

// A project's folders on a host: its base checkout ("<root>/base/<id>") and
// its agents' clones ("<root>/clones/<id>"); none for an id that is not one
// plain name.
std::optional<Footprint> remote_base_paths(std::string_view host_id, const std::filesystem::path& root,
                                           std::string_view project_id);

// The workers of these operations, sorted, each once; none when a scan failed.
std::optional<std::vector<uint32_t>> cleanup_worker_pids(CleanupHost& host, const Footprint& f,
                                                         const std::vector<std::string>& ops);

// The engine serving the host, and the engines it links, asked how many
// agent children work in each root: none when none, else inUse or why it
// cannot be told.
std::optional<CleanupRefusal> cleanup_host_engine_check(AppState& st, std::string_view host_id, const Footprint& f);
// The user's processes on the host working in the footprint: how many, or
// why it cannot be told.
std::expected<size_t, PreflightReason> footprint_process_scan(const transport::HostTransport& t, const Footprint& f);
// Those processes, tmux and the engine spared, told to end (TERM, a
// second, KILL); how many were signalled, 0 on any failure.
size_t footprint_strays_terminate(const transport::HostTransport& t, const Footprint& f);

// An agent whose clone lies in the footprint may still be live: a launch
// of it in flight, its scratch shell's or its terminal's tmux session on
// the host, or no way to ask the host.
bool cleanup_agents_check(AppState& st, const std::optional<transport::HostTransport>& t, const Footprint& f);
// Only the first: a launch in flight of an agent whose clone lies there.
bool cleanup_agents_launching(AppState& st, const Footprint& f);
// Nothing may work in the folders: no live agent, no engine child, no
// process of the user; strays are stopped once (tmux and the engine
// spared) and everything is looked at again. None, or the reason;
// `by_scan`, when given, tells whether the host's process scan (or its
// missing transport) gave the reason.
std::optional<CleanupRefusal> cleanup_strays_stop(AppState& st, const std::optional<transport::HostTransport>& t,
                                                  const Footprint& f, bool* by_scan = nullptr);

std::expected<std::shared_ptr<PreparedCleanup>, CleanupRefusal> cleanup_run(AppState& st,
                                                                           std::shared_ptr<CleanupHost> host,
                                                                           const Footprint& f);
std::expected<void, CleanupRefusal> cleanup_clear_host(PreparedCleanup& run);

// The trees this PC's clones live in: the app home's "projects" and the
// distribution's clones and base folders.
std::vector<std::filesystem::path> cleanup_local_trees();
// Every root strictly below one of the trees, with no "." or "..", as
// written and again with its parent's links resolved, and no root a link
// itself: none, or rootEscapes.
std::optional<CleanupRefusal> cleanup_local_roots_check(const std::vector<std::filesystem::path>& trees,
                                                        const Footprint& f);

// An SSH host's roots below its base root's clones or base tree, as written
// and resolved on the host : none, rootEscapes, or a
// preflight refusal.
std::optional<CleanupRefusal> cleanup_remote_roots_check(const transport::HostTransport& t,
                                                         const std::filesystem::path& base, const Footprint& f);

// This PC's clones (below the app's projects folder), and an SSH host's
// (below its base root, through its transport).
std::shared_ptr<CleanupHost> cleanup_host_local(AppState& st);
std::shared_ptr<CleanupHost> cleanup_host_ssh(AppState& st, const vuvudazid::Host& host);
// The one for the footprint's host: none when the document has no such host.
std::shared_ptr<CleanupHost> cleanup_host_for(AppState& st, std::string_view host_id);

// The checks every host shares: the instances folder readable, and the
// number of other processes of this machine working in or holding files
// below one of the folders.
std::optional<std::string> cleanup_peer_scan(AppState& st);
size_t cleanup_local_processes_in(const std::vector<std::filesystem::path>& roots);
// Engines ("tillerd", "quorrin-engine") left working in one of the folders
// on this machine, told to end (SIGTERM); how many were told.
size_t cleanup_engine_footprint(const std::vector<std::filesystem::path>& roots);

// The host record keeps what could not be removed, for its orphan sweep.
// Both persist at once; the error text of the save, or none.
std::optional<std::string> agent_mark_clone_orphaned(AppState& st, std::string_view host_id,
                                                     const std::filesystem::path& clone);
std::optional<std::string> mark_sessions_orphaned(AppState& st, std::string_view host_id,
                                                  const std::vector<std::string>& sessions);

}  // namespace quorrin::agents
