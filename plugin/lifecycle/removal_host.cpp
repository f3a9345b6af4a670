// The running app's removal operations on this PC: the engine's release of
// the harness child, the agent's tmux sessions, a scan of the processes
// working in its folder, the coordinated cleanup of its clone folders under
// a marker in the document, promotion, and the record's removal.
#include <atomic>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "kit/log.h"
#include "plugin/store/host_orphan.h"
#include "plugin/agents/fleet_scan.h"
#include "plugin/clone/create.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/remote_seed/promote_down.h"
#include "plugin/remote_seed/clone_remove.h"
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/transport/transport.h"
#include "plugin/clone/remove.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/tasks/attachments.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/hosts/host_masters.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/cleanup_resume.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/lifecycle/takeover.h"
#include "plugin/lifecycle/pty_evict.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/requests.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/lifecycle/reaper.h"
#include "plugin/agent_place/clone_state.h"

namespace quorrin::agents {

namespace {

namespace vz = vuvudazid;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void kill_session_quiet(const transport::HostTransport& t, const std::string& session) {
  if (auto r = tmux::tmux_kill_session(t, session); !r)
    kit::warn("kill_session(" + session + ")").text(" failed: " + r.error());
}

// Whether the distribution's folder of clones of `group` (a project a merge
// took away, whose agents kept their clones there) serves nothing any
// longer: no project of that id, and none of `clones` inside it.
bool distro_group_unused(const std::set<std::string>& projects, const std::vector<stdfs::path>& clones,
                         const std::string& group, const stdfs::path& folder) {
  if (projects.contains(group)) return false;
  return std::ranges::none_of(clones, [&](const stdfs::path& c) {
    auto rel = c.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  });
}

class AppRemovalHost final : public RemovalHost {
 public:
  explicit AppRemovalHost(AppState& st) : st_(st) {}

  std::optional<std::string> scan_peers() override { return cleanup_peer_scan(st_); }

  std::optional<std::string> release_on_close(const RemovalSnapshot& s) override {
    // The engine that runs the agent's child confirms its release; on a
    // host, that host's engine, whose link is made when none is up (after a
    // restart the agent may not have been opened yet). An engine that does
    // not know the agent confirms at once.
    engine_link::ClientRef link;
    if (s.remote) {
      auto made = chat::engine_link_ensure_for_agent(st_, s.project_id, s.agent_id);
      if (!made || !*made || !chat::engine_ready_wait(**made, chat::chat_timings().engine_ready, 50ms))
        return std::string("noDaemon");
      link = *made;
    } else {
      // This PC's engine is asked whether or not this run of the app has
      // seen the agent's child: one the engine kept across the app's restart
      // is only known to the engine itself. With the engine down, the lock
      // this removal holds on the agent's lease (the engine holds it while
      // the child runs) proves there is no child, and nothing waits.
      if (!st_.engine) return std::string("noDaemon");
      if (!engine_link::engine_link_current_connection(*st_.engine)) {
        auto leases = st_.get<PlaceState>().owner_leases.lock();
        auto it = leases->find(s.agent_id);
        if (it != leases->end() && it->second.holds_file()) return std::nullopt;
      }
      link = st_.engine;
    }
    engine_link::engine_link_agent_subscribe(*link, s.agent_id);
    auto word = engine_link::engine_link_agent_settle(*link, s.agent_id, true, removal_timings().release_wait);
    kit::info("gui.release_on_close").kv("agent", s.agent_id).kv("outcome", word.value_or("released"));
    return word;
  }

  void kill_shell_and_tree(const RemovalSnapshot& s) override {
    // What ran below the panes is not swept on this platform: said once,
    // with the number of pane processes that were its roots.
    auto tree_swept = [&](size_t roots) {
      if (roots == 0) return;
      kit::enginelog_warn_unsupported_once("proctree.sweep");
      kit::info("agent.tree_swept").kv("agent", s.agent_id).kv("tree", roots).kv("groups", 0).kv("pids", 0)
          .kv("outcome", "unreadable");
    };
    if (s.remote) {
      if (!s.host_target || !s.host_id) return;
      const transport::HostTransport t{s.host_target->ssh};
      auto session = vz::agent_session_name(s.project_id, s.agent_id);
      const size_t roots = tmux::tmux_list_pane_pids(t, session + "-shell").size();
      auto r = tmux::tmux_kill_session(t, session);
      if (!r) kit::warn("kill_session(" + session + ")").text(" failed: " + r.error());
      if (r && *r == tmux::SessionOpOutcome::TransportFailure) {
        // The host cannot be reached: both sessions wait for its sweep.
        (void)mark_sessions_orphaned(st_, *s.host_id, {session, session + "-shell"});
        tree_swept(roots);
        return;
      }
      if (auto k = tmux::tmux_kill_session(t, session + "-shell"); !k)
        kit::debug("gui.shell_kill_skipped").kv("agent", s.agent_id).text(": " + k.error());
      tree_swept(roots);
      return;
    }
    auto t = transport::transport_this_pc_wsl();
    auto session = vz::agent_session_name(s.project_id, s.agent_id);
    const size_t roots =
        tmux::tmux_list_pane_pids(t, session + "-shell").size() + tmux::tmux_list_pane_pids(t, session).size();
    // The agent's own session first; its shell pane may well be gone already.
    kill_session_quiet(t, session);
    if (auto k = tmux::tmux_kill_session(t, session + "-shell"); !k)
      kit::debug("gui.shell_kill_skipped").kv("agent", s.agent_id).text(": " + k.error());
    tree_swept(roots);
    (void)pty_sessions_evict(st_, {s.agent_id});
  }

  std::expected<size_t, std::string> scan_sessions(const RemovalScanTarget& t) override {
    if (t.remote && !t.host_target) return std::unexpected(std::string("hostUnknown"));
    if (!t.remote && t.work_folder) {
      // An eager clone under way works in the folder under the agent's
      // clone lock: it is let finish before the folder is judged in use.
      auto lock = st_.get<CloneState>().clone_locks.get(t.agent_id);
      std::lock_guard held(*lock);
    }
    // Panes and children just told to end take a moment to go, on a host
    // as here. An agent with a folder is judged by the processes in it: its
    // id alone is no proof, as another app of this user on the machine or
    // the host (another flavour, a copy of the document) may run an agent
    // of the same id elsewhere. One without a folder has only its
    // QUORRIN_AGENT_ID to be found by.
    auto until = Clock::now() + removal_timings().scan_settle;
    for (;;) {
      size_t n = 0;
      if (t.remote) {
        auto scan = t.work_folder ? fleet_scan_folder_pids(t.host_target->ssh, t.agent_id, t.work_folder->string())
                                  : fleet_scan_agent_pids(t.host_target->ssh, t.agent_id, std::nullopt);
        if (const auto* w = std::get_if<ScanWord>(&scan)) return std::unexpected(w->word);
        n = std::get<std::vector<uint32_t>>(scan).size();
      } else if (t.work_folder) {
        n = cleanup_local_processes_in({*t.work_folder});
      } else {
        auto agent = fleet_scan_agent_pids_local(t.agent_id, std::nullopt);
        if (const auto* w = std::get_if<ScanWord>(&agent)) return std::unexpected(w->word);
        n = std::get<std::vector<uint32_t>>(agent).size();
      }
      if (n == 0 || Clock::now() >= until) return n;
      std::this_thread::sleep_for(50ms);
    }
  }

  void cleanup_resume_marked(std::string_view host) override {
    bool marked = false;
    {
      auto& cell = st_.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      marked = !cell.poisoned.load() && cleanup_marker_matches(cell.doc, host);
    }
    if (marked) cleanup_resume(st_, host);
  }

  std::expected<CleanupRef, CleanupRefusal> cleanup_run(const Footprint& f) override {
    // A host footprint naming no folders (a project on a host whose base
    // root is not known) waits for the host's sweep.
    if (f.host != "local" && f.roots.empty()) return std::unexpected(CleanupRefusal{1, 3, {}});
    auto host = cleanup_host_for(st_, f.host);
    if (!host) return std::unexpected(CleanupRefusal{1, 3, {}});
    auto run = agents::cleanup_run(st_, std::move(host), f);
    if (!run) return std::unexpected(run.error());
    return CleanupRef(std::move(*run));
  }

  clone::PromoteReport promote_files(const RemovalSnapshot& s, const std::vector<std::string>& rels) override {
    if (s.remote) {
      if (!s.clone_folder || !s.host_target) return {};
      return clone::promote_report_build(remote_promote(s, rels));
    }
    if (!s.clone_folder) return {};
    // A clone in the distribution: its files fetched there in batches,
    // then written here as any clone's are.
    if (this_pc_distro_clone_root(*s.clone_folder)) {
      const remote_seed::ThisPcRunner runner(transport::transport_this_pc_wsl());
      auto fetch = [&runner](const stdfs::path& clone, const std::vector<std::string>& chunk) {
        return remote_seed::this_pc_promote_fetch(runner, clone.string(), chunk);
      };
      return clone::promote_report_build(clone::this_pc_promote(s.project_folder, *s.clone_folder, rels, fetch));
    }
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(*s.clone_folder, ec))) return {};
    return clone::promote_report_build(clone::this_pc_promote(s.project_folder, *s.clone_folder, rels));
  }

  // A host clone's files come down by rsync into a private folder here,
  // then go into the project by the contained write: rsync itself never
  // writes into the project, so a link there is never followed. A file a
  // failed transfer did not bring is a failed promotion, not a missing one.
  std::vector<clone::PromoteEntry> remote_promote(const RemovalSnapshot& s, const std::vector<std::string>& rels) {
    std::string tmpl = (stdfs::temp_directory_path() / "quorrin-promote-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::vector<clone::PromoteEntry> out;
      for (const auto& r : rels) out.push_back({r, clone::PromoteReason::TransferFailed, false});
      return out;
    }
    const stdfs::path staging = tmpl;
    auto down = remote_seed::remote_promote_down(s.host_target->ssh, s.clone_folder->generic_string(), staging, rels);
    if (!down)
      kit::warn("agent_remove: remote promote rsync-down failed")
          .text(" files=" + std::to_string(rels.size()) + ": " + down.error());
    auto read = [ok = down.has_value()](const stdfs::path& dir, const std::vector<std::string>& chunk)
        -> std::expected<std::vector<clone::PromoteRead>, std::string> {
      auto got = clone::this_pc_promote_read(dir, chunk);
      if (got && !ok)
        for (auto& r : *got)
          if (r.kind == clone::PromoteRead::Kind::Missing) r.kind = clone::PromoteRead::Kind::Unreadable;
      return got;
    };
    auto entries = clone::this_pc_promote(s.project_folder, staging, rels, read);
    std::error_code ec;
    stdfs::remove_all(staging, ec);
    return entries;
  }

  std::optional<std::string> agent_closed(const RemovalSnapshot& s) override {
    // Its holds, tabs, per-agent browser rows and MCP tokens go with it
    // (the browser's "agentClosed" unload).
    if (auto close = removal_browser_close()) close(st_, s.agent_id);
    // A host agent's port block stops being forwarded with it.
    if (s.host_target && s.port_slot) agent_port_forward_close(st_, s.agent_id, *s.host_target, port_base_for_slot(*s.port_slot));
    if (auto r = pty_sessions_evict(st_, {s.agent_id}); !r) return r.error();
    st_.get<PlaceState>().port_slots.lock()->erase(s.agent_id);
    tmux_evict_split_ratio(st_, s.agent_id);
    st_.get<PlaceState>().spawn_timelines.lock()->erase(s.agent_id);  // poisoning ignored: only a take
    return std::nullopt;
  }

  std::expected<std::vector<std::string>, std::string> record_remove(const RemovalSnapshot& s) override {
    std::vector<std::string> refs;
    std::optional<std::string> missing;
    auto err = cleanup_doc_edit(st_, [&](vz::Vuvudazid& d) {
      auto p = std::find_if(d.projects.begin(), d.projects.end(), [&](const vz::Project& x) { return x.id == s.project_id; });
      if (p == d.projects.end()) {
        missing = "project not found";
        return false;
      }
      std::erase_if(p->agents, [&](const vz::Agent& a) { return a.id == s.agent_id; });
      refs = vz::project_remove_agent_tasks(s.agent_id, *p);
      return true;
    });
    if (missing) return std::unexpected(*missing);
    if (err) return std::unexpected(*err);
    return refs;
  }

  // The engine of the agent's host (a link already there; none is made for
  // this) indexes its transcripts again; its thread writes the line.
  std::optional<std::string> history_refresh_spawn(const RemovalSnapshot& s) override {
    // No engine to ask: said by the removal, no thread started.
    auto link = engine_link::engine_link_lookup_host(*st_.engine_hosts, st_.engine, s.host_id);
    if (!link) return std::string("noDaemon");
    if (!engine_link::history_refresh_after_remove_spawn(std::move(link), s.agent_id, s.claude_session.value_or("-")))
      return std::string("spawnFailed");
    return std::nullopt;
  }

  void teardown_agent(const RemovalSnapshot& s, CleanupRef cleanup) override {
    {
      // An eager clone not started yet is cancelled; one under way is
      // waited for, so its folder is there to be removed.
      auto lock = st_.get<CloneState>().clone_locks.get(s.agent_id);
      std::lock_guard held(*lock);
      (void)locked_set_remove(*st_.get<CloneState>().eager_clone_pending, s.agent_id);
    }
    if (cleanup) {
      if (auto r = cleanup->clear(); !r) {
        kit::warn("agent_remove: clone teardown interrupted").kv("agent", s.agent_id)
            .kv("reason", cleanup_refusal_word(r.error())).text(" (kept for the next sweep)");
        // The host's sweep takes it up later.
        if (s.remote && s.clone_folder && s.host_id && s.host_target && s.host_target->remote_base_root &&
            remote_clone_path(*s.clone_folder, *s.host_target->remote_base_root))
          (void)agent_mark_clone_orphaned(st_, *s.host_id, *s.clone_folder);
      }
      return;
    }
    if (s.remote && s.clone_folder) {
      kit::warn("agent_remove: remote agent missing base_root or clone outside the clones subtree — nothing to tear down");
      return;
    }
    if (s.remote || s.in_place || !s.clone_folder) return;
    // The clone on this PC's side, through the guarded remove; a record
    // naming the project itself is never followed.
    if (s.project_folder.lexically_normal() == s.clone_folder->lexically_normal()) {
      kit::warn("agent_remove: clone kept").kv("agent", s.agent_id).kv("clone", s.clone_folder->string())
          .text(" (the project's own folder)");
      return;
    }
    auto lock = st_.get<CloneState>().clone_locks.get(s.agent_id);
    std::lock_guard held(*lock);
    // An engine left working in the clone would keep writing into a folder
    // about to go.
    const size_t strays = cleanup_engine_footprint({*s.clone_folder});
    kit::info("cleanup.strays_stopped").kv("host_id", "local").kv("stopped", strays).kv("agent", s.agent_id);
    // One in the distribution goes there, and only as one agent's clone.
    const auto there = remote_seed::this_pc_clone_remove("agent_remove:", s.agent_id, *s.clone_folder);
    if (there == remote_seed::DistroCloneRemoval::Removed) first_project_drop(s);
    if (there != remote_seed::DistroCloneRemoval::NotDistro) return;
    if (auto r = clone::clone_remove_dir(*s.clone_folder); !r)
      kit::warn("agent_remove: clone teardown interrupted").kv("agent", s.agent_id).kv("reason", r.error());
  }

  void after_remove(std::string_view project_id, const std::vector<std::string>& refs) override {
    // The project's seed plans lose a sibling, here and on every host that
    // keeps a spare of it.
    spare_refresh_spawn(st_, project_id);
    std::vector<std::string> hosts;
    {
      auto& cell = st_.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      for (const auto& h : cell.doc.hosts)
        if (std::find(h.seeded_projects.begin(), h.seeded_projects.end(), project_id) != h.seeded_projects.end())
          hosts.push_back(h.id);
    }
    for (const auto& h : hosts) remote_spare_refresh_spawn(st_, h, project_id);
    // The removed tasks' images go with them.
    attachments_delete_for_task(st_, refs);
  }

  std::vector<Footprint> teardown_project(std::string_view project_id, const std::vector<RemovalSnapshot>& agents) override {
    std::vector<Footprint> out;
    std::optional<std::string> name;
    std::vector<std::string> hosts;
    std::map<std::string, std::optional<std::string>> roots;
    // Other projects' ids, and the folders of their agents' clones.
    std::set<std::string> others;
    std::vector<std::filesystem::path> others_clones;
    {
      auto& cell = st_.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      for (const auto& p : cell.doc.projects) {
        if (p.id == project_id) name = p.name;
        else {
          others.insert(p.id);
          for (const auto& a : p.agents)
            if (!a.host_id && a.clone_path) others_clones.push_back(a.clone_path->lexically_normal());
        }
      }
      for (const auto& h : cell.doc.hosts) {
        roots[h.id] = h.remote_base_root ? std::optional<std::string>(h.remote_base_root->string()) : std::nullopt;
        if (std::find(h.seeded_projects.begin(), h.seeded_projects.end(), project_id) != h.seeded_projects.end())
          hosts.push_back(h.id);
      }
    }
    for (const auto& a : agents)
      if (a.host_id && std::find(hosts.begin(), hosts.end(), *a.host_id) == hosts.end()) hosts.push_back(*a.host_id);
    // This PC: the project's folder of clones (the agents' clones, spares
    // and staging folders all live in it).
    if (name) {
      if (auto any = clone::clone_dir_for_agent(*name, project_id, "x", "x")) {
        Footprint f = target_local_value(any->parent_path());
        f.project = std::string(project_id);
        // And the distribution's: the project's base there and its folder
        // of clones, where this PC's agents work.
        if (clone::internal_id_ok(project_id))
          if (auto clones = clone::clone_distro_clones_tree()) {
            const std::filesystem::path base = clones->parent_path() / "base";
            f.roots.push_back({(*clones / std::string(project_id)).string(), false});
            f.roots.push_back({(base / std::string(project_id)).string(), false});
            // An agent a merge brought in keeps its clone in its first
            // project's folder there: its clone goes too, and that project's
            // base and spare with it once nothing else of the document
            // lives in its folder.
            std::set<std::string> groups;
            for (const auto& a : agents) {
              if (a.remote || !a.clone_folder || clone::clone_agent_tree_of(*a.clone_folder) != *clones) continue;
              const std::string group = a.clone_folder->parent_path().filename().string();
              if (group == project_id) continue;
              f.roots.push_back({a.clone_folder->lexically_normal().string(), false});
              if (clone::internal_id_ok(group)) groups.insert(group);
            }
            for (const auto& g : groups) {
              const auto folder = *clones / g;
              if (!distro_group_unused(others, others_clones, g, folder)) continue;
              f.roots.push_back({folder.string(), false});
              f.roots.push_back({(base / g).string(), false});
            }
          }
        // An agent's clone here that none of these folders holds goes as
        // its own root: one made before the project was renamed sits in
        // the folder of the project's earlier name.
        for (const auto& a : agents) {
          if (a.remote || a.in_place || !a.clone_folder || !clone::clone_agent_tree_of(*a.clone_folder)) continue;
          const auto clone = a.clone_folder->lexically_normal();
          const bool held = std::ranges::any_of(f.roots, [&](const auto& r) {
            auto rel = clone.lexically_relative(std::filesystem::path(r.path).lexically_normal());
            return !rel.empty() && *rel.begin() != "..";
          });
          if (!held) f.roots.push_back({clone.string(), false});
        }
        out.push_back(std::move(f));
      }
    }
    for (const auto& h : hosts) {
      // The project's base and clones there; a host whose base root is not
      // known has nothing of it to name.
      auto root = roots.find(h);
      if (root == roots.end() || !root->second) {
        kit::warn("project_remove: remote host missing base_root — nothing to tear down").kv("host_id", h);
        continue;
      }
      if (auto f = remote_base_paths(h, *root->second, project_id)) out.push_back(std::move(*f));
    }
    return out;
  }

  PersistedRoster read_roster(std::string_view project_id) override {
    PersistedRoster r;
    auto access = chat::chat_locate(st_);
    if (!access) {
      kit::warn("project_remove.roster_unreadable").kv("err", access.error());
      r.error = access.error();
      return r;
    }
    auto doc = access->read_persisted();
    if (!doc) {
      kit::warn("project_remove.roster_unreadable").kv("err", doc.error().message);
      r.kind = PersistedRoster::Kind::Undecodable;
      r.error = doc.error().message;
      return r;
    }
    r.kind = PersistedRoster::Kind::ProjectMissing;
    if (!*doc) return r;
    for (const auto& p : (*doc)->projects)
      if (p.id == project_id) {
        r.kind = PersistedRoster::Kind::Found;
        for (const auto& a : p.agents) r.agents.insert(a.id);
      }
    return r;
  }

  std::optional<std::string> orphaned_projects_record(std::string_view project_id,
                                                      const std::vector<std::string>& hosts) override {
    return orphans_record(project_id, hosts, false);
  }

  // `told`: each recorded host also gets its own line ahead of the count.
  std::optional<std::string> orphans_record(std::string_view project_id, const std::vector<std::string>& hosts,
                                            bool told) {
    auto access = chat::chat_locate(st_);
    if (!access) return access.error();
    auto counts = store_backend::host_orphan_project_record(*access, hosts, project_id);
    (void)access->read();
    if (!counts) return counts.error();
    for (const auto& c : *counts) {
      if (told) kit::info("project.orphaned").kv("host_id", c.host_id).text(" (deferred to reconnect sweep)");
      kit::info("cleanup.deferred").kv("host_id", c.host_id).kv("entries", c.orphans);
    }
    return std::nullopt;
  }

  std::optional<std::string> teardown_local(std::string_view project_id, const std::vector<RemovalSnapshot>& agents,
                                            std::optional<uint64_t> lossy_count, AdmittedCleanups cleanups) override {
    {
      auto& cell = st_.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      if (cell.poisoned.load()) return std::string(kDocumentPoisoned);
      if (std::none_of(cell.doc.projects.begin(), cell.doc.projects.end(),
                       [&](const vz::Project& p) { return p.id == project_id; }))
        return std::string("project not found");
    }
    std::vector<std::string> ids;
    size_t swept = 0;
    for (const auto& s : agents) {
      ids.push_back(s.agent_id);
      // Its tabs, browser rows and MCP tokens go with it.
      if (auto close = removal_browser_close()) close(st_, s.agent_id);
      if (s.remote) {
        // Its sessions on the host went with the gates; its ports stop
        // being forwarded here.
        if (s.host_target && s.port_slot)
          agent_port_forward_close(st_, s.agent_id, *s.host_target, port_base_for_slot(*s.port_slot));
        continue;
      }
      auto t = transport::transport_this_pc_wsl();
      auto session = vz::agent_session_name(s.project_id, s.agent_id);
      swept += agent_pane_process_tree(t, session);
      kill_session_quiet(t, session);
      kill_session_quiet(t, session + "-shell");
    }
    // What ran below the panes is not swept on this platform: said once.
    if (swept > 0) {
      kit::enginelog_warn_unsupported_once("proctree.sweep");
      kit::info("agent.tree_swept").kv("agent", "project:" + std::string(project_id)).kv("tree", swept)
          .kv("groups", 0).kv("pids", 0).kv("outcome", "unreadable");
    }
    if (auto r = pty_sessions_evict(st_, ids); !r) return r.error();
    std::vector<std::string> refs;
    auto err = cleanup_doc_edit(st_, [&](vz::Vuvudazid& d) {
      refs.clear();
      for (const auto& p : d.projects)
        if (p.id == project_id)
          for (const auto& t : p.tasks)
            for (const auto& a : t.attachments) refs.push_back(a.path);
      std::erase_if(d.projects, [&](const vz::Project& p) { return p.id == project_id; });
      return true;
    });
    if (err) return err;
    // The project's task images go with it.
    attachments_delete_for_task(st_, refs);
    seed_plan_cache_evict(st_, project_id);
    for (const auto& id : ids) {
      st_.get<PlaceState>().port_slots.lock()->erase(id);
      tmux_evict_split_ratio(st_, id);
    }
    if (cleanups.local) {
      std::vector<std::string> sorted = ids;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::shared_ptr<std::mutex>> locks;
      std::vector<std::unique_lock<std::mutex>> held;
      for (const auto& id : sorted) {
        locks.push_back(st_.get<CloneState>().clone_locks.get(id));
        held.emplace_back(*locks.back());
      }
      for (const auto& id : sorted) (void)locked_set_remove(*st_.get<CloneState>().eager_clone_pending, id);
      // Spare builds and claims of the project wait, or are done.
      auto project_lock = st_.get<CloneState>().project_locks.get(project_id);
      std::lock_guard project_hold(*project_lock);
      if (auto r = cleanups.local->clear(); r) {
        kit::info("project_remove: local clones removed").kv("project", project_id);
      } else {
        kit::warn("project_remove: local teardown interrupted").kv("project", project_id)
            .kv("reason", cleanup_refusal_word(r.error()))
            .text(" (marker kept; the next cleanup on this machine or the next startup resumes it)");
      }
    }
    // The hosts' folders; one that cannot go now is left to that host's sweep.
    std::vector<std::string> unfinished;
    for (const auto& c : cleanups.others) {
      // A seed or spare refresh of the project on that host runs to its end
      // first, and none starts while its folders go.
      auto cleared = [&] {
        auto seed_lock = st_.get<CloneState>().seed_locks.get(c->footprint().host + ":" + std::string(project_id));
        std::lock_guard seed_hold(*seed_lock);
        return c->clear();
      };
      if (auto r = cleared(); r) {
        kit::info("project_remove: remote project dirs torn down").kv("host_id", c->footprint().host);
        // Nothing of it is left there for a spare refresh to keep.
        if (auto err = cleanup_doc_edit(st_, [&](vz::Vuvudazid& d) {
              bool changed = false;
              for (auto& h : d.hosts)
                if (h.id == c->footprint().host) changed = std::erase(h.seeded_projects, std::string(project_id)) > 0 || changed;
              return changed;
            }))
          kit::warn("clear_seeded_project: save failed").kv("host_id", c->footprint().host).text(": " + *err);
        continue;
      } else {
        kit::warn("project_remove: remote project teardown interrupted (orphaned, swept later)")
            .kv("host_id", c->footprint().host)
            .kv("reason", cleanup_refusal_word(r.error()));
      }
      unfinished.push_back(c->footprint().host);
    }
    if (!unfinished.empty()) {
      // The host's sweep removes the folders once it can.
      if (auto err = orphans_record(project_id, unfinished, true))
        for (const auto& h : unfinished) kit::warn("mark_project_orphaned: save failed").kv("host_id", h).text(": " + *err);
      for (const auto& h : unfinished) cleanups.deferred_hosts.push_back(h);
    }
    for (const auto& h : cleanups.deferred_hosts)
      kit::info("project_remove: remote project teardown deferred").kv("host_id", h);
    kit::info("project.removed").kv("project_id", project_id).kv("agent_count", agents.size())
        .kv("lossy_count", lossy_count.value_or(0));
    return std::nullopt;
  }

 private:
  // An agent a merge brought in keeps its clone in its first project's
  // folder in the distribution: once its clone is gone and no project or
  // other clone needs that folder, the first project's spare, staging
  // folders and base go with it.
  void first_project_drop(const RemovalSnapshot& s) {
    const auto clones = clone::clone_distro_clones_tree();
    if (!clones || clone::clone_agent_tree_of(*s.clone_folder) != *clones) return;
    const std::string group = s.clone_folder->parent_path().filename().string();
    if (group == s.project_id || !clone::internal_id_ok(group)) return;
    std::set<std::string> projects;
    std::vector<stdfs::path> others;
    {
      auto& cell = st_.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      for (const auto& p : cell.doc.projects) {
        projects.insert(p.id);
        for (const auto& a : p.agents)
          if (!a.host_id && a.clone_path && a.clone_path->lexically_normal() != s.clone_folder->lexically_normal())
            others.push_back(a.clone_path->lexically_normal());
      }
    }
    if (!distro_group_unused(projects, others, group, *clones / group)) return;
    const stdfs::path bases = clones->parent_path() / "base";
    auto r = clone::clone_remove_within({*clones}, *clones / group);
    if (r) r = clone::clone_remove_within({bases}, bases / group);
    if (!r) kit::warn("agent_remove: first project's folders kept").kv("agent", s.agent_id).kv("project", group)
        .text(": " + r.error());
  }

  AppState& st_;
};

}  // namespace

std::unique_ptr<RemovalHost> app_removal_host(AppState& st) { return std::make_unique<AppRemovalHost>(st); }

namespace {
// Set by the composition root's command install, which has no state at
// hand; every state of the process shares it.
std::atomic<AgentBrowserClose> g_browser_close{nullptr};
}  // namespace

void removal_browser_close_set(AgentBrowserClose f) { g_browser_close.store(f); }
AgentBrowserClose removal_browser_close() { return g_browser_close.load(); }

Footprint host_clone_footprint(std::string_view host_id, const stdfs::path& clone) {
  Footprint f;
  f.host = std::string(host_id);
  const std::string c = clone.generic_string();
  f.roots = {{c, false}, {c + ".building", false}};
  // The setup script stages a clone beside it as ".building-<name>-b<pid>".
  if (clone.has_parent_path() && !clone.filename().empty())
    f.siblings = {{clone.parent_path().generic_string(), ".building-" + clone.filename().string() + "-"}};
  return f;
}

bool host_footprint_roots_ok(const Footprint& f, const stdfs::path& root) {
  std::string r = root.generic_string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || r.front() != '/') return false;
  for (const auto& x : f.roots) {
    if (remote_clone_path(x.path, r) && !x.path.ends_with('/')) continue;
    const std::string base = r + "/base/";
    if (x.path.starts_with(base) && clone::internal_id_ok(std::string_view(x.path).substr(base.size()))) continue;
    return false;
  }
  for (const auto& s : f.siblings)
    if (!remote_clone_path(s.dir, r) || s.prefix.empty() || s.prefix.find('/') != std::string::npos) return false;
  return true;
}

}  // namespace quorrin::agents
