/*
 * Works off what a host's record lists as orphaned. A sweep starts only when the record lists
 * something or a teardown of the host left its marker, and it runs on a detached thread. The task
 * takes a snapshot under the document's mutex, does the slow work on the host without that mutex,
 * and opens the document again at the end to strike what it handled. An entry whose handling
 * failed stays listed for a later sweep, while an entry that breaks the naming or folder rules is
 * struck without touching the host.
 */
#include "plugin/lifecycle/orphan_sweep.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "kit/log.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/cleanup_resume.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/kernel/document_edit.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;

namespace {

// A copy of the document under its mutex; none when it is poisoned.
std::optional<vz::Vuvudazid> sweep_document_copy(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  return cell.doc;
}

// A project id is one plain name: it becomes a folder on the host.
bool sweep_project_id_ok(std::string_view id) {
  // "a/b" and "a\b" would name more than one level, ".." the folder above, and an empty name or
  // "." the parent folder itself. A NUL would cut the path short wherever it is passed on as a C
  // string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// A thread the system refuses to start only leaves the sweep undone: the
// next attach of the host asks for it again.
template <class F>
void sweep_thread_start(const char* what, F&& fn) {
  try {
    // Nothing joins the detached thread, so whatever `fn` refers to has to outlive it.
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error& e) {
    kit::warn("background.thread_failed").kv("work", what).kv("err", e.what());
  }
}

}  // namespace

void orphan_sweep_spawn(AppState& st, std::string_view host_id) {
  auto doc = sweep_document_copy(st);
  if (!doc) return;
  for (const auto& h : doc->hosts) {
    if (h.id != host_id) continue;
    // Nothing recorded for the host: only a teardown of it that stopped
    // half way (its marker still there) calls for the sweep, which resumes it.
    if (h.orphaned_clones.empty() && h.orphaned_sessions.empty() && h.orphaned_projects.empty() &&
        !cleanup_marker_matches(*doc, host_id))
      return;
    // The id is copied into the lambda because the caller's view may be gone by the time the
    // thread reads it. The state is held by reference and must outlive the sweep.
    sweep_thread_start("orphan_sweep", [&st, id = std::string(host_id)] { orphan_sweep_task(st, id); });
    return;
  }
}

// Runs in two steps: cleanup_run has to admit the footprint before cleanup_clear_host acts on it.
// A refusal at either step comes back as its word, so an empty result means success here.
std::optional<std::string> orphan_sweep_cleanup_host(AppState& st, std::shared_ptr<CleanupHost> host,
                                                     const Footprint& f) {
  if (!host) return cleanup_refusal_word(CleanupRefusal{1, 3, {}});
  auto admitted = cleanup_run(st, std::move(host), f);
  if (!admitted) return cleanup_refusal_word(admitted.error());
  if (auto r = cleanup_clear_host(**admitted); !r) return cleanup_refusal_word(r.error());
  return std::nullopt;
}

void orphan_sweep_task(AppState& st, const std::string& host_id) {
  auto access = vz::vuvudazid_locate(st.vuvudazid_context());
  if (!access) {
    kit::warn("orphan_sweep").text(": no vuvudazid store host_id=" + host_id + ": " + access.error().message);
    return;
  }
  auto doc = sweep_document_copy(st);
  if (!doc) return;
  const vz::Host* host = nullptr;
  for (const auto& h : doc->hosts)
    if (h.id == host_id) host = &h;
  if (!host) return;
  const vz::Host snap = *host;
  std::vector<std::string> done_sessions, done_projects;
  std::vector<stdfs::path> done_clones;
  // Resolved once for the whole sweep. A failure here holds up just the sessions, as clones and
  // projects reach the host through cleanup_host_for instead.
  auto target = transport::host_target_resolve(snap);
  for (const auto& s : snap.orphaned_sessions) {
    // A name without the prefix, such as "work", is struck from the record and its session is left
    // running. The test comes before the one for the target, so such entries go even when the host
    // cannot be resolved.
    if (!s.starts_with("quorrin-")) {
      kit::warn("orphan_sweep").text(": dropping non-vuvudazid session entry host_id=" + host_id);
      done_sessions.push_back(s);
      continue;
    }
    if (!target) {
      kit::warn("orphan_sweep").text(": session reap failed host_id=" + host_id + " (kept for next reconnect): " + target.error());
      continue;
    }
    auto r = tmux::tmux_kill_session(target->ssh, s);
    if (!r) {
      kit::warn("orphan_sweep").text(": session reap failed host_id=" + host_id + " (kept for next reconnect): " + r.error());
      continue;
    }
    // Any other outcome counts as handled and lets the entry go. A transport failure says nothing
    // about the session, so that entry stays.
    if (*r == tmux::SessionOpOutcome::TransportFailure) continue;
    kit::info("orphan_sweep.session_reaped").kv("host_id", host_id);
    done_sessions.push_back(s);
  }
  // Without a recorded base root no folder can be checked against it, so clones and projects stay
  // listed untouched.
  if (snap.remote_base_root) {
    for (const auto& c : snap.orphaned_clones) {
      // An entry outside the clones subtree is forgotten, not deleted: it joins the handled ones
      // without any cleanup being run.
      if (!remote_clone_path(c, *snap.remote_base_root)) {
        kit::warn("orphan_sweep").text(": dropping non-clones-subtree entry host_id=" + host_id);
        done_clones.push_back(c);
        continue;
      }
      // Folders on a host go only through the coordinated cleanup.
      if (auto word = orphan_sweep_cleanup_host(st, cleanup_host_for(st, host_id), host_clone_footprint(host_id, c))) {
        kit::info("orphan_sweep").text(": clone kept for next sweep host_id=" + host_id + " reason=" + *word);
        continue;
      }
      kit::info("orphan_sweep.reclaimed").kv("host_id", host_id);
      done_clones.push_back(c);
    }
    for (const auto& p : snap.orphaned_projects) {
      if (!sweep_project_id_ok(p)) {
        kit::warn("orphan_sweep").text(": dropping unsafe project-id entry host_id=" + host_id);
        done_projects.push_back(p);
        continue;
      }
      auto folders = remote_base_paths(host_id, *snap.remote_base_root, p);
      // When no folders can be derived for a well-formed id, the word is "rootEscapes" and the
      // entry is kept, unlike an unsafe id, which is dropped above.
      if (auto word = folders ? orphan_sweep_cleanup_host(st, cleanup_host_for(st, host_id), *folders) : std::optional<std::string>("rootEscapes")) {
        kit::info("orphan_sweep").text(": project kept for next sweep host_id=" + host_id + " reason=" + *word);
        continue;
      }
      kit::info("orphan_sweep.project_reclaimed").kv("host_id", host_id);
      done_projects.push_back(p);
    }
  }
  // Then the host's teardowns that were cut short (it tells its own outcome).
  cleanup_resume(st, host_id);
  // Sessions are not counted: 2 clones, 1 project and 4 sessions left give entries=3.
  auto remaining_log = [&](const vz::Host& h) {
    auto n = h.orphaned_clones.size() + h.orphaned_projects.size();
    if (n > 0) kit::info("cleanup.deferred").kv("host_id", host_id).kv("entries", static_cast<uint64_t>(n));
  };
  // With nothing to strike the document is not opened for an edit at all.
  if (done_sessions.empty() && done_clones.empty() && done_projects.empty()) {
    remaining_log(snap);
    return;
  }
  std::optional<vz::Host> saved;
  bool opened = false;
  auto stored = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    // Stays false when the edit never gets as far as calling this lambda.
    opened = true;
    vz::Host* h = nullptr;
    for (auto& x : doc.hosts)
      if (x.id == host_id) h = &x;
    // A host removed since the snapshot leaves nothing to save.
    persist = h != nullptr;
    if (h) {
      // By value: entries recorded since the snapshot stay.
      std::erase_if(h->orphaned_sessions, [&](const std::string& s) {
        // With s1 and s2 in the snapshot, s1 handled and s3 added meanwhile, s2 and s3 remain.
        return std::find(done_sessions.begin(), done_sessions.end(), s) != done_sessions.end();
      });
      std::erase_if(h->orphaned_projects, [&](const std::string& s) {
        return std::find(done_projects.begin(), done_projects.end(), s) != done_projects.end();
      });
      // Paths are compared in normal form, so "/r/x/../c" and "/r/c" are the same clone.
      std::erase_if(h->orphaned_clones, [&](const stdfs::path& c) {
        for (const auto& d : done_clones)
          if (c.lexically_normal() == d.lexically_normal()) return true;
        return false;
      });
      // Copied after the entries are struck, so the count logged at the end covers what is still
      // waiting.
      saved = *h;
    }
    return {};
  });
  if (!opened || !saved) return;
  if (!stored) {
    kit::warn("orphan_sweep").text(": save after reclaim failed host_id=" + host_id + ": " + stored.error());
    // After a failed save the count comes from the document as it stands now, not from `saved`,
    // which describes the edit that was asked for.
    if (auto now = sweep_document_copy(st))
      for (const auto& h : now->hosts)
        if (h.id == host_id) remaining_log(h);
    return;
  }
  remaining_log(*saved);
}

}  // namespace quorrin::agents
