/*
 * Removes one agent, or a project with all its agents, in a fixed order that puts every refusable
 * check ahead of the destructive steps. Both paths take the lifecycle locks, copy the document's
 * state into snapshots, claim ownership, and then have the host stop and scan for processes.
 * Folder cleanups are admitted next and their handles carried to the teardown, which consumes
 * them. Until that late stage a refusal gives the claims back; errors from the closing steps keep
 * them. The helpers turn snapshots into scan targets and cleanup footprints, and refusals into a
 * log word and a caller's text.
 */
#include "plugin/lifecycle/removal.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "kit/log.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agents/cleanup_scans.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace {

namespace vz = vuvudazid;

// Keeps the code before the first colon, so "cleanupRefused:rootEscapes" logs as "cleanupRefused".
// Without a colon the search yields npos and the whole text is kept.
std::string head_of(std::string_view text) { return std::string(text.substr(0, text.find(':'))); }

void agent_refused_log(std::string_view agent, std::string_view reason, std::string_view detail) {
  kit::warn("agent_remove.refused").kv("agent", agent).kv("reason", reason).kv("detail", detail);
}
void project_refused_log(std::string_view project, std::string_view reason, std::string_view detail) {
  kit::warn("project_remove.refused").kv("project", project).kv("reason", reason).kv("detail", detail);
}

// Copies what the later steps need, so they can run without the document lock. The references must
// stay valid and unchanged during the call. A host id that matches no host, or a host that does
// not resolve, leaves `host_target` empty while `remote` stays true.
RemovalSnapshot snapshot_of(const vz::Vuvudazid& d, const vz::Project& p, const vz::Agent& a) {
  RemovalSnapshot s;
  s.project_id = p.id;
  s.agent_id = a.id;
  s.project_folder = p.path;
  s.clone_folder = a.clone_path;
  s.host_id = a.host_id;
  s.claude_session = a.claude_session_id;
  s.port_slot = a.port_slot;
  s.in_place = a.in_place;
  s.remote = a.host_id.has_value();
  s.in_distro = !a.host_id && !a.bare;
  s.promote_ignore_globs = p.promote_ignore_globs;
  s.baseline = a.baseline_fingerprint;
  if (a.host_id)
    for (const auto& h : d.hosts)
      if (h.id == *a.host_id)
        if (auto t = transport::host_target_resolve(h)) s.host_target = *t;
  return s;
}

// The footprint agent removal coordinates: bare and host clones only; an
// in-place agent or one whose clone lives on this PC's side has none here.
std::optional<Footprint> agent_removal_footprint(const RemovalSnapshot& s) {
  // No footprint means that agent removal skips the coordinated cleanup and goes on, so this is
  // not an error.
  if (!s.clone_folder || s.in_place || s.in_distro) return std::nullopt;
  if (!s.remote) return cleanup_target_for_local_clone(*s.clone_folder);
  if (!s.host_target || !s.host_target->remote_base_root) return std::nullopt;
  // Host clones: only a folder strictly inside the host's clones folder.
  std::filesystem::path base = std::filesystem::path(*s.host_target->remote_base_root) / "clones";
  // Both sides are normalised before they are compared. With a base of /srv/q/clones, the clone
  // /srv/q/clones/a1 gives "a1" and passes, /srv/q/clones/../x gives "../x" and is refused, and
  // the clones folder itself gives ".".
  auto rel = s.clone_folder->lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  // A trailing slash shows up as an empty last part, so "a1/" is refused as well.
  for (const auto& part : rel)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  Footprint f;
  f.host = s.host_target->host_id;
  // The suffix is added to the text, not as a path component: for clones/a1 the second root is
  // clones/a1.building, beside the clone and not inside it.
  f.roots = {{s.clone_folder->string(), false}, {s.clone_folder->string() + ".building", false}};
  return f;
}

}  // namespace

// One instance for the whole process, handed out by reference, so a change made through it is seen
// by every later reader.
RemovalTimings& removal_timings() {
  static RemovalTimings t;
  return t;
}

// An in-place agent is looked for in the project folder. Any other agent uses its clone folder,
// which is unset when the agent has no clone.
RemovalScanTarget removal_scan_target(const RemovalSnapshot& s) {
  RemovalScanTarget t;
  t.agent_id = s.agent_id;
  if (s.in_place) t.work_folder = s.project_folder;
  else t.work_folder = s.clone_folder;
  t.host_target = s.host_target;
  t.remote = s.remote;
  t.in_distro = s.in_distro;
  return t;
}

// The short word for the log. `sub` matters only for kind 1, where it picks the preflight reason;
// a kind outside 0 to 5 reads as "interrupted".
std::string cleanup_refusal_word(const CleanupRefusal& r) {
  switch (r.kind) {
    case 0: return "cleanupInProgress";
    case 1: return std::string(preflight_reason_word(static_cast<PreflightReason>(r.sub)));
    case 2: return "rootEscapes";
    case 3: return "peerNotCoordinating";
    case 4: return "instanceUncoordinated";
    case 5: return "vuvudazidUnavailable";
    default: return "interrupted";
  }
}

// The text the caller gets, which differs from the log word: kind 2 becomes
// "cleanupRefused:rootEscapes", kind 1 with sub 0 becomes "folderInUse", and kind 5 passes its own
// text through.
std::string cleanup_refusal_text(const CleanupRefusal& r) {
  if (r.kind == 0) return "cleanupInProgress";
  if (r.kind == 1 && r.sub == 0) return "folderInUse";
  if (r.kind == 5) return r.text;
  return "cleanupRefused:" + cleanup_refusal_word(r);
}

// For /w/a1 this adds the folder /w with ".trash-a1-" and ".building-a1-". The closing dash keeps
// the text for a1 from being a prefix of the one for a10. A path that has no parent, is its own
// parent or ends in a slash gets no siblings, as there is no usable name to build them from.
Footprint cleanup_target_for_local_clone(const std::filesystem::path& clone) {
  Footprint f;
  f.host = "local";
  f.roots = {{clone.string(), false}};
  auto name = clone.filename().string();
  if (clone.has_parent_path() && !name.empty() && clone.parent_path() != clone) {
    auto dir = clone.parent_path().string();
    f.siblings = {{dir, ".trash-" + name + "-"}, {dir, ".building-" + name + "-"}};
  }
  return f;
}

// Covers the given path alone, without the trash and building siblings a clone gets.
Footprint target_local_value(const std::filesystem::path& path) {
  Footprint f;
  f.host = "local";
  f.roots = {{path.string(), false}};
  return f;
}

// Takes no lock, unlike `removal_snapshot_load`; the caller must keep the document from changing
// meanwhile.
RemovalSnapshot removal_snapshot_of(const vz::Vuvudazid& d, const vz::Project& p, const vz::Agent& a) {
  return snapshot_of(d, p, a);
}

// The poisoned flag is checked before anything is read. The document lock ends with the call, so
// only the agent's lifecycle lock, held by the caller, keeps the copy meaningful afterwards.
std::expected<RemovalSnapshot, std::string> removal_snapshot_load(AppState& st, std::string_view project_id,
                                                                  std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
  const auto* p = vz::project_find(cell.doc, project_id);
  if (!p) return std::unexpected(project_not_found_error());
  const auto* a = vz::agent_find(*p, agent_id);
  if (!a) return std::unexpected(std::string("agent not found"));
  return snapshot_of(cell.doc, *p, *a);
}

std::expected<void, std::string> agent_remove_execute(RemovalHost& host, AppState& st, std::string_view project_id,
                                                      std::string_view agent_id,
                                                      const std::vector<std::string>& promote_files) {
  // 1. Spawns, shells, sends and runs of the agent finish first.
  auto lifecycle = st.get<PlaceState>().lifecycle_locks.get(agent_id);
  // Held until the function returns, including the tail. It is declared after the shared pointer,
  // so it unlocks before that reference to the mutex is dropped.
  std::unique_lock life(*lifecycle);
  // 2. The agent as it is now.
  auto snap = removal_snapshot_load(st, project_id, agent_id);
  // Nothing has been claimed yet, so a plain return is enough here.
  if (!snap) return std::unexpected(snap.error());
  const std::string agent(agent_id);
  // 3. Ownership.
  OwnerUseGuard guard(st);
  if (auto refusal = guard.take(agent)) {
    agent_refused_log(agent, "claim", head_of(*refusal));
    guard.release();
    return std::unexpected(*refusal);
  }
  // The shared way out while processes are being stopped: the detail goes to the log, the claim is
  // given back, and the caller sees only the general code.
  auto unconfirmed = [&](std::string_view detail) -> std::expected<void, std::string> {
    agent_refused_log(agent, "childReleaseUnconfirmed", detail);
    guard.release();
    return std::unexpected(std::string("childReleaseUnconfirmed"));
  };
  // 4.–7. Nobody else drives it, its engine child is gone, nothing runs in its folder.
  if (auto w = host.scan_peers()) return unconfirmed(*w);
  if (auto w = host.release_on_close(*snap)) return unconfirmed(*w);
  host.kill_shell_and_tree(*snap);
  // Scanned after the engine's release and the kill, so that what is counted is what survived
  // them. A scan that fails refuses just as a found process does.
  auto scan = host.scan_sessions(removal_scan_target(*snap));
  if (!scan) return unconfirmed(scan.error());
  if (*scan > 0) {
    kit::warn("thread.scan_found").kv("agent", agent).kv("count", *scan);
    // The page says a process still runs there, not that a harness is
    // shutting down: the detail goes with the code.
    (void)unconfirmed("processRunning");
    return std::unexpected(std::string("childReleaseUnconfirmed:processRunning"));
  }
  // 8. The coordinated cleanup of the clone folder.
  CleanupRef cleanup;
  if (auto f = agent_removal_footprint(*snap)) {
    host.cleanup_resume_marked(f->host);
    // Admission comes before promotion and before the record changes, so a refused cleanup leaves
    // the agent in the document.
    auto admitted = host.cleanup_run(*f);
    if (!admitted) {
      std::string text = cleanup_refusal_text(admitted.error());
      agent_refused_log(agent, cleanup_refusal_word(admitted.error()), head_of(text));
      guard.release();
      return std::unexpected(text);
    }
    cleanup = std::move(*admitted);
  }
  // 9. What the user keeps goes to the project before anything is lost.
  if (!promote_files.empty() && !snap->in_place) {
    auto report = host.promote_files(*snap, promote_files);
    if (!report.complete) {
      kit::warn("agent_remove.promotion_incomplete").kv("agent", agent).kv("failed", report.failed.size());
      // The admitted cleanup is let go while ownership is still held, then the claim follows.
      cleanup.reset();
      guard.release();
      return std::unexpected(clone::promotion_incomplete_text(report));
    }
  }
  // 10.–11. Closed, then forgotten by the document. These errors keep the
  // lease this removal claimed and lower only the uses it raised.
  if (auto err = host.agent_closed(*snap)) return std::unexpected(*err);
  auto refs = host.record_remove(*snap);
  // The agent has already been closed by this point, so this return does not go through `release`.
  if (!refs) return std::unexpected(refs.error());
  // 12. The tail cannot fail.
  if (auto w = host.history_refresh_spawn(*snap))
    kit::info("agent_remove.history_refresh").kv("agent", agent).kv("outcome", *w);
  host.teardown_agent(*snap, std::move(cleanup));
  guard.close();
  host.after_remove(project_id, *refs);
  return {};
}

// Works in phases across all agents, not agent by agent, so one refusal stops the removal for the
// whole project. `lossy_count` is not examined here; it goes unchanged to the local teardown.
std::expected<void, std::string> project_remove_execute(RemovalHost& host, AppState& st, std::string_view project_id,
                                                        std::optional<uint64_t> lossy_count) {
  auto& cell = st.vuvudazid->document;
  const std::string project(project_id);
  // 1. The agents' ids, for their locks.
  std::vector<std::string> ids;
  {
    // The document lock is dropped before any lifecycle lock is awaited. Agent removal takes the
    // lifecycle lock first and the document lock second, so holding them the other way round could
    // deadlock.
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    auto it = std::find_if(cell.doc.projects.begin(), cell.doc.projects.end(),
                           [&](const vz::Project& p) { return p.id == project_id; });
    if (it == cell.doc.projects.end()) return std::unexpected(project_not_found_error());
    for (const auto& a : it->agents) ids.push_back(a.id);
  }
  // 2. Every agent's lifecycle lock, in ascending byte order.
  std::vector<std::string> sorted = ids;
  // One common order keeps two callers that each need several of these locks from waiting on each
  // other.
  std::sort(sorted.begin(), sorted.end());
  // A repeated id must go, since locking the same mutex twice from one thread is undefined.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Declared before `held`, so the locks are released before the mutexes they refer to can go
  // away.
  std::vector<std::shared_ptr<std::shared_mutex>> held_locks;
  std::vector<std::unique_lock<std::shared_mutex>> held;
  for (const auto& id : sorted) {
    held_locks.push_back(st.get<PlaceState>().lifecycle_locks.get(id));
    held.emplace_back(*held_locks.back());
  }
  // 3.–4. The agents as they are now: one added meanwhile refuses.
  std::vector<RemovalSnapshot> snaps;
  {
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    auto it = std::find_if(cell.doc.projects.begin(), cell.doc.projects.end(),
                           [&](const vz::Project& p) { return p.id == project_id; });
    if (it == cell.doc.projects.end()) return std::unexpected(project_not_found_error());
    for (const auto& a : it->agents) {
      // Needs `sorted` to be in order. If a and b were locked, finding only b now is fine, but
      // finding c as well refuses, because c's lock is not held.
      if (!std::binary_search(sorted.begin(), sorted.end(), a.id))
        return std::unexpected(std::string("childReleaseUnconfirmed"));
      snaps.push_back(snapshot_of(cell.doc, *it, a));
    }
  }
  // 5. Ownership of every agent.
  OwnerUseGuard guard(st);
  for (const auto& s : snaps) {
    if (auto refusal = guard.take(s.agent_id)) {
      agent_refused_log(s.agent_id, "claim", head_of(*refusal));
      guard.release();
      return std::unexpected(*refusal);
    }
  }
  auto unconfirmed = [&](std::string_view agent, std::string_view detail) -> std::expected<void, std::string> {
    agent_refused_log(agent, "childReleaseUnconfirmed", detail);
    guard.release();
    return std::unexpected(std::string("childReleaseUnconfirmed"));
  };
  // 6. Peers, once, even without agents.
  if (auto w = host.scan_peers()) {
    // The peer scan names no agent, so the refusal is logged for each one. A project without
    // agents logs nothing here and is still refused.
    for (const auto& s : snaps) agent_refused_log(s.agent_id, "childReleaseUnconfirmed", *w);
    guard.release();
    return std::unexpected(std::string("childReleaseUnconfirmed"));
  }
  // 7.–9. Engine children, shells and trees, process scans.
  for (const auto& s : snaps)
    if (auto w = host.release_on_close(s)) return unconfirmed(s.agent_id, *w);
  // Starts only once every engine release has succeeded, so a refusal for the last agent leaves
  // all shells running.
  for (const auto& s : snaps) host.kill_shell_and_tree(s);
  for (const auto& s : snaps) {
    auto scan = host.scan_sessions(removal_scan_target(s));
    if (!scan) return unconfirmed(s.agent_id, scan.error());
    if (*scan > 0) {
      kit::warn("thread.scan_found").kv("agent", s.agent_id).kv("count", *scan);
      (void)unconfirmed(s.agent_id, "processRunning");
      return std::unexpected(std::string("childReleaseUnconfirmed:processRunning"));
    }
  }
  // 10. The folders' cleanups, host by host.
  AdmittedCleanups cleanups;
  // From here a refusal must also drop the cleanups admitted so far, and does so before ownership
  // is given back.
  auto refuse = [&](std::string_view reason, std::string_view detail, std::string text) -> std::expected<void, std::string> {
    project_refused_log(project, reason, detail);
    cleanups = AdmittedCleanups{};
    guard.release();
    return std::unexpected(std::move(text));
  };
  const auto requests = host.teardown_project(project_id, snaps);
  // A separate pass, so marked cleanups are resumed on every host before the first new one is
  // requested.
  for (const auto& f : requests) host.cleanup_resume_marked(f.host);
  for (const auto& f : requests) {
    auto admitted = host.cleanup_run(f);
    if (admitted) {
      if (f.host == "local") cleanups.local = std::move(*admitted);
      else cleanups.others.push_back(std::move(*admitted));
      continue;
    }
    // Only a project without agents may put a host off, never the local one, and not when a
    // cleanup is already in progress. Kind 3 from a remote host is thus deferred for an empty
    // project but refuses the removal when there is an agent.
    if (snaps.empty() && f.host != "local" && admitted.error().kind != 0) {
      cleanups.deferred_hosts.push_back(f.host);
      continue;
    }
    std::string text = cleanup_refusal_text(admitted.error());
    return refuse(cleanup_refusal_word(admitted.error()), head_of(text), text);
  }
  // 11. One admitted cleanup must cover the project's own folders.
  bool covered = cleanups.local && cleanups.local->footprint().project == project_id;
  // Deferred hosts do not count, so a project whose only request was deferred is refused just
  // below.
  for (const auto& c : cleanups.others) covered = covered || c->footprint().project == project_id;
  if (!covered) return refuse("admissionUnavailable", "childReleaseUnconfirmed", "childReleaseUnconfirmed");
  // 12. The stored document lists exactly the agents being removed.
  std::set<std::string> ours;
  for (const auto& s : snaps) ours.insert(s.agent_id);
  auto roster = host.read_roster(project_id);
  switch (roster.kind) {
    // Only this case hands its own error to the caller. The others return the general code, and
    // the log's reason tells them apart.
    case PersistedRoster::Kind::Unreadable: return refuse("rosterUnreadable", head_of(roster.error), roster.error);
    case PersistedRoster::Kind::Undecodable:
      return refuse("rosterUndecodable", "childReleaseUnconfirmed", "childReleaseUnconfirmed");
    case PersistedRoster::Kind::ProjectMissing:
      return refuse("rosterChanged", "childReleaseUnconfirmed", "childReleaseUnconfirmed");
    case PersistedRoster::Kind::Found:
      // Compared as sets, so order is ignored but one id too many on either side refuses: a and b
      // here against a, b and c in the stored document.
      if (roster.agents != ours) return refuse("rosterChanged", "childReleaseUnconfirmed", "childReleaseUnconfirmed");
      break;
  }
  // 13. Deferred hosts keep the folders; the orphan sweep removes them later.
  if (!cleanups.deferred_hosts.empty()) {
    // Recorded before the teardown, so a failure to save can still refuse with the cleanups
    // dropped and the claims returned.
    if (auto err = host.orphaned_projects_record(project_id, cleanups.deferred_hosts)) {
      kit::warn("project_remove.refused").kv("project", project).kv("reason", "orphanNotSaved");
      cleanups = AdmittedCleanups{};
      guard.release();
      return std::unexpected(*err);
    }
  }
  // 14. The destructive half. Its error keeps the leases claimed here.
  if (auto err = host.teardown_local(project_id, snaps, lossy_count, std::move(cleanups)))
    return std::unexpected(*err);
  // Reached only when the teardown reported no error. The agents' lifecycle locks are still held
  // here and go on return.
  guard.close();
  return {};
}

}  // namespace quorrin::agents
