/*
 * Gives an agent its clone folder and takes the old one away when its target changes. Provisioning
 * commits the path to the document and only then hands a copy of the project to the background
 * work. Teardown works from a snapshot of the old target, not from the document, and for a host
 * needs a cleanup admitted beforehand from the footprint built here. Failures during teardown end
 * in the log or in the host's orphan list.
 */
#include "plugin/chat/clone_teardown.h"

#include <algorithm>
#include <mutex>

#include "kit/log.h"
#include "plugin/clone/create.h"
#include "plugin/clone/remove.h"
#include "plugin/remote_seed/clone_remove.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/hosts/host_masters.h"
#include "plugin/sync/in_flight.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/clone_state.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;

namespace {

// True when `p` is `q` or holds it.
bool teardown_path_covers(const stdfs::path& p, const stdfs::path& q) {
  // Compares path text alone, without resolving links. For p = /a/b, q = /a/b/c gives "c" and q =
  // /a/b gives ".", both covered; q = /a gives ".." and is not. An empty result means the two
  // cannot be related.
  auto rel = q.lexically_normal().lexically_relative(p.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The clone on this PC: only what the guarded remove reaches in this PC's
// clone trees, never the project folder or one that holds it, whatever
// the record names.
void this_pc_clone_remove(std::string_view agent_id, const stdfs::path& p, const stdfs::path& project_folder) {
  if (teardown_path_covers(p, project_folder)) {
    kit::warn("gui.target_clone_kept").kv("agent", agent_id).kv("reason", "projectFolder");
    return;
  }
  // One in the distribution goes there, and only as one agent's clone.
  if (remote_seed::this_pc_clone_remove("gui.target_clone_teardown", agent_id, p) !=
      remote_seed::DistroCloneRemoval::NotDistro)
    return;
  // A refusal by the root guard is logged as a clone kept, any other error as a failed removal;
  // the caller hears of neither.
  if (auto r = clone::clone_remove_dir(p); !r && r.error().starts_with(clone::kRootEscapes))
    kit::warn("gui.target_clone_kept").kv("agent", agent_id).kv("reason", "outsideClonesRoot");
  else if (!r)
    kit::warn("gui.target_clone_teardown").kv("agent", agent_id).kv("side", "local").kv("outcome", "failed")
        .kv("err", r.error());
}

}  // namespace

std::expected<void, std::string> provision_clone(AppState& st, std::string_view project_id, std::string_view agent_id) {
  vz::Project project;
  std::optional<EagerClonePlan> plan;
  auto stored = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    // Set first so that each early return leaves the document unsaved; only a computed plan turns
    // it on.
    persist = false;
    auto p = std::ranges::find_if(doc.projects, [&](const vz::Project& x) { return x.id == project_id; });
    if (p == doc.projects.end()) return std::unexpected(std::string("project not found"));
    auto a = std::ranges::find_if(p->agents, [&](const vz::Agent& x) { return x.id == agent_id; });
    if (a == p->agents.end()) return std::unexpected(std::string("agent not found"));
    // An agent that has a path already counts as success, and without a plan no background work
    // starts.
    if (a->clone_path) return {};
    // A chat agent on this PC gets its clone now, not at its first launch,
    // so the move answers with the folder it will work in.
    if (!a->in_place) {
      if (auto dir = clone::clone_dir_for_agent(p->name, p->id, a->label, a->id)) {
        a->clone_path = *dir;
        plan = EagerClonePlan{p->path, *dir};
      } else {
        // Not an error for the caller: the agent keeps no path and the call still succeeds.
        kit::warn("eager").text(" clone_path compute failed: " + dir.error());
      }
    }
    if (!plan) return {};
    persist = true;
    // Copied after the path was set, so the background work sees the new path without holding the
    // document.
    project = *p;
    return {};
  });
  // After a failed save nothing may be built, since no stored record would name the folder.
  if (!stored) return stored;
  if (!plan) return {};
  // The path is stored first; the spare is taken for it, then the clone is
  // built or finished in the background.
  agent_creation_background(st, project, agent_id, plan);
  return {};
}

// Project p1 and agent h-a give "quorrin-p1-h-a-shell"; the name must match the one the session
// was created under.
void kill_shell(std::string_view project_id, std::string_view agent_id, const std::optional<transport::HostTarget>& host) {
  const std::string session = "quorrin-" + std::string(project_id) + "-" + std::string(agent_id) + "-shell";
  const transport::HostTransport t = host ? transport::HostTransport{host->ssh} : transport::transport_this_pc_wsl();
  auto r = tmux::tmux_kill_session(t, session);
  if (!r) kit::debug("gui.shell_kill_skipped").kv("agent", agent_id).text(": " + r.error());
}

std::optional<Footprint> cleanup_target_for_clone(const OldTargetTeardown& old) {
  if (!old.clone_path || !old.host_id || !old.host_target || !old.host_target->remote_base_root) return std::nullopt;
  if (!remote_clone_path(*old.clone_path, *old.host_target->remote_base_root)) return std::nullopt;
  Footprint f;
  f.host = *old.host_id;
  f.roots = {{old.clone_path->string(), false}};
  const std::string name = old.clone_path->filename().string();
  const std::string dir = old.clone_path->parent_path().string();
  // For a clone folder a1 the prefixes are ".trash-a1-" and ".building-a1-"; the closing dash
  // keeps those of a10 out.
  f.siblings = {{dir, ".trash-" + name + "-"}, {dir, ".building-" + name + "-"}};
  return f;
}

void teardown_target_clone(AppState& st, std::string_view agent_id, const OldTargetTeardown& old,
                           std::shared_ptr<PreparedCleanup> cleanup) {
  const std::string agent(agent_id);
  // Runs for either kind of old target, before the clone lock is taken. The port base follows from
  // the slot: slot 3 gives 5300.
  if (old.host_id && old.port_slot && old.host_target)
    agent_port_forward_close(st, agent, *old.host_target, port_base_for_slot(*old.port_slot));
  // Held to the end of the function, so the pending mark and the folder go under one hold of the
  // agent's clone lock.
  auto lock = agent_clone_lock_for(st, agent);
  std::lock_guard held(*lock);
  (void)locked_set_remove(*st.get<CloneState>().eager_clone_pending, agent);
  // A clone on this PC never uses `cleanup`, even if one was passed.
  if (old.from_this_pc) {
    if (old.clone_path) this_pc_clone_remove(agent, *old.clone_path, old.project_folder);
    return;
  }
  if (!cleanup) return;
  if (auto r = cleanup_clear_host(*cleanup); !r) {
    kit::warn("gui.target_clone_teardown").kv("agent", agent).kv("side", old.host_id ? "remote" : "local")
        .kv("outcome", "orphaned").kv("reason", cleanup_refusal_word(r.error()));
    // Repeats the conditions of `cleanup_target_for_clone`, so only a folder inside the host's
    // clones tree is listed as orphaned. With an unreachable host, for example, the clone stays on
    // disk and its path goes on that list.
    if (old.clone_path && old.host_id && old.host_target && old.host_target->remote_base_root &&
        remote_clone_path(*old.clone_path, *old.host_target->remote_base_root))
      (void)agent_mark_clone_orphaned(st, *old.host_id, *old.clone_path);
  }
}

}  // namespace quorrin::agents::chat
