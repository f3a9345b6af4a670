// The running app's removal operations on this PC: the engine's release of
// the harness child, the agent's tmux sessions, a scan of the processes
// working in its folder, the coordinated cleanup of its clone folders under
// a marker in the document, promotion, and the record's removal.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/store/host_orphan.h"
#include "plugin/agents/fleet_scan.h"
#include "plugin/clone/create.h"
#include "plugin/clone/remove.h"
#include "plugin/core/agent_background.h"
#include "plugin/core/attachments.h"
#include "plugin/core/owner_lease.h"
#include "plugin/core/project_commands.h"
#include "plugin/core/attach_prepare.h"
#include "plugin/core/removal.h"
#include "plugin/core/takeover.h"
#include "plugin/core/terminal_commands.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/gui/gui_host.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/vuvudazid/record_ops.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace vz = vuvudazid;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Edits the document under its write gate: `fn` says whether it changed
// anything; a failed save puts the document back.
std::optional<std::string> removal_doc_edit(AppState& st, const std::function<bool(vz::Vuvudazid&)>& fn) {
  auto access = gui::gui_locate(st);
  if (!access) return access.error();
  std::optional<std::string> err;
  {
    auto edit = access->read_locked();
    if (!edit) return edit.error().message;
    const vz::Vuvudazid before = edit->document();
    if (fn(edit->document()))
      if (auto r = project_commit_or_restore(*edit, before); !r) err = r.error().message;
  }
  (void)access->read();
  return err;
}

// Where the app keeps clones on this PC; a folder to delete must lie
// strictly inside it.
bool inside_clone_home(const stdfs::path& p) {
  auto home = clone::app_home_dir();
  if (!home) return false;
  auto base = (*home / "projects").lexically_normal();
  auto rel = p.lexically_normal().lexically_relative(base);
  if (rel.empty() || rel == ".") return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return p.is_absolute();
}

bool link_under(const std::string& target, const std::string& root) {
  return target == root || (target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/');
}

// Processes other than this one whose working folder or an open file lies
// in one of `roots`.
size_t processes_in(const std::vector<stdfs::path>& roots) {
  std::vector<std::string> canon;
  for (const auto& r : roots) {
    std::error_code ec;
    auto c = stdfs::weakly_canonical(r, ec);
    if (!ec && !c.empty()) canon.push_back(c.string());
  }
  if (canon.empty()) return 0;
  size_t found = 0;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  auto hit = [&](const std::string& link) {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    std::string t(buf, static_cast<size_t>(n));
    return std::any_of(canon.begin(), canon.end(), [&](const std::string& r) { return link_under(t, r); });
  };
  while (auto* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == self) continue;
    std::string base = "/proc/" + name;
    bool in = hit(base + "/cwd");
    if (!in) {
      if (DIR* fds = ::opendir((base + "/fd").c_str())) {
        while (auto* f = ::readdir(fds))
          if (f->d_name[0] != '.' && hit(base + "/fd/" + f->d_name)) {
            in = true;
            break;
          }
        ::closedir(fds);
      }
    }
    if (in) ++found;
  }
  ::closedir(proc);
  return found;
}

void kill_session_quiet(const transport::HostTransport& t, const std::string& session) {
  if (auto r = tmux::tmux_kill_session(t, session); !r)
    kit::warn("kill_session(" + session + ")").text(" failed: " + r.error());
}

// Files the footprint's marker in the document, unless another marker of
// the same host covers the same project or folders. A marker left in phase
// "deleting" by a cleanup of exactly these folders whose app is gone (or
// is this one) is taken over: its key is the one answered.
std::expected<std::string, CleanupRefusal> cleanup_marker_admit(AppState& st, const Footprint& f) {
  std::string key = crypto::uuid_v4();
  std::optional<CleanupRefusal> busy;
  auto err = removal_doc_edit(st, [&](vz::Vuvudazid& d) {
    for (const auto& m : cleanup_markers_load(d.settings.extra.find("cleanupMarkers"))) {
      if (m.marker.footprint.host != f.host) continue;
      if (!((f.project && m.marker.footprint.project == f.project) || m.marker.footprint.roots == f.roots)) continue;
      const auto& owner = m.marker.owner_instance;
      const bool owner_gone = owner == std::to_string(::getpid()) ||
                              (!owner.empty() && owner.find_first_not_of("0123456789") == std::string::npos &&
                               owner.size() < 10 && ::kill(static_cast<pid_t>(std::stol(owner)), 0) != 0 && errno == ESRCH);
      if (m.marker.phase == "deleting" && m.marker.footprint == f && owner_gone) {
        key = m.key;
        return false;
      }
      busy = CleanupRefusal{0, 0, {}};
      return false;
    }
    CleanupMarker marker;
    marker.phase = "admitted";
    marker.owner_instance = std::to_string(::getpid());
    marker.operation_id = key;
    marker.footprint = f;
    auto* set = d.settings.extra.find("cleanupMarkers");
    if (!set || !set->is_object()) {
      d.settings.extra.insert_or_assign("cleanupMarkers", bj::object{});
      set = d.settings.extra.find("cleanupMarkers");
    }
    set->as_object()[key] = json::to_value(marker);
    return true;
  });
  if (busy) return std::unexpected(*busy);
  if (err) return std::unexpected(CleanupRefusal{5, 0, *err});
  return key;
}

// Removes the marker filed under `key`, or sets its phase.
void cleanup_marker_update(AppState& st, const std::string& key, std::optional<std::string_view> phase,
                           std::optional<std::string>* err_out = nullptr) {
  auto err = removal_doc_edit(st, [&](vz::Vuvudazid& d) {
    auto* m = d.settings.extra.find("cleanupMarkers");
    if (!m || !m->is_object()) return false;
    auto& set = m->as_object();
    auto it = set.find(key);
    if (it == set.end()) return false;
    if (phase) {
      if (!it->value().is_object()) return false;
      it->value().as_object()["phase"] = std::string(*phase);
      return true;
    }
    set.erase(it);
    if (set.empty()) d.settings.extra.erase("cleanupMarkers");
    return true;
  });
  if (err) kit::warn("cleanup.marker_clear").kv("operation", key).text(" failed: " + *err);
  if (err_out) *err_out = err;
}

// The host-side half of a folder cleanup: one script checks that no process
// works in a root and removes each root, a root reached through a link on
// its way below the app root refused. Prints "QUORRIN_INUSE" or the
// outcome line, nothing else.
std::string host_cleanup_script(const Footprint& f, const std::string& app_root, bool remove) {
  auto q = [](std::string_view s) { return transport::transport_shell_quote(s); };
  std::string s = "set -u\nAPP=" + q(app_root) + "\nROOTS=(";
  for (const auto& r : f.roots) s += " " + q(r.path);
  s += " )\nSIB_DIRS=(";
  for (const auto& x : f.siblings) s += " " + q(x.dir);
  s += " )\nSIB_PREFIXES=(";
  for (const auto& x : f.siblings) s += " " + q(x.prefix);
  s += " )\n";
  s += R"SH(quorrin_below() {
  rel="${1#"$APP"/}"
  [ "$rel" != "$1" ] || return 1
  cur="$APP"
  IFS=/ read -r -a parts <<< "$rel"
  for part in "${parts[@]}"; do
    case "$part" in ''|.|..) return 1;; esac
    cur="$cur/$part"
    [ -L "$cur" ] && return 1
  done
  return 0
}
for r in "${ROOTS[@]}"; do
  quorrin_below "$r" || { echo QUORRIN_ESCAPES; exit 0; }
done
while IFS= read -r -d '' c; do
  for r in "${ROOTS[@]}"; do
    case "$c/" in "$r"/*) echo QUORRIN_INUSE; exit 0;; esac
  done
done < <(find /proc -mindepth 2 -maxdepth 2 -name cwd -path '/proc/[0-9]*' -printf '%l\0' 2>/dev/null)
)SH";
  if (!remove) return s + "echo QUORRIN_FREE\n";
  s += R"SH(rc=0
for r in "${ROOTS[@]}"; do
  rm -rf -- "$r" 2>/dev/null
  [ -e "$r" ] || [ -L "$r" ] && rc=1
done
i=0
for d in "${SIB_DIRS[@]}"; do
  pre="${SIB_PREFIXES[$i]}"; i=$((i + 1))
  quorrin_below "$d/x" || continue
  for e in "$d/$pre"*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    rm -rf -- "$e" 2>/dev/null
  done
done
if [ "$rc" = 0 ]; then echo QUORRIN_REMOVED; else echo QUORRIN_REMOVE_FAILED; fi
)SH";
  return s;
}

// What the host script answered: "free", "inUse", "escapes", "removed",
// "removeFailed"; an error text when the host could not be reached.
std::expected<std::string, std::string> host_cleanup_call(const transport::HostTransport& t, const Footprint& f,
                                                          const std::string& app_root, bool remove) {
  const remote_seed::RemoteSeedRunner runner(t);
  auto out = runner.run_script(host_cleanup_script(f, app_root, remove));
  if (!out) return std::unexpected(out.error());
  for (auto [mark, word] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"QUORRIN_ESCAPES", "escapes"}, {"QUORRIN_INUSE", "inUse"}, {"QUORRIN_FREE", "free"},
           {"QUORRIN_REMOVED", "removed"}, {"QUORRIN_REMOVE_FAILED", "removeFailed"}})
    if (out->out.find(std::string(mark) + "\n") != std::string::npos) return std::string(word);
  return std::unexpected("cleanup script printed no outcome: " + out->err);
}

// A cleanup of a host's folders, admitted under a marker in the document.
// The marker is set to "deleting" before anything goes; a removal that
// stops half way keeps it, so the next cleanup of these folders takes over.
class HostCleanup final : public AdmittedCleanup {
 public:
  HostCleanup(AppState& st, std::string key, Footprint f, transport::HostTransport t, std::string app_root)
      : st_(st), key_(std::move(key)), f_(std::move(f)), t_(std::move(t)), app_root_(std::move(app_root)) {}
  ~HostCleanup() override {
    if (!deleting_) cleanup_marker_update(st_, key_, std::nullopt);
  }
  const Footprint& footprint() const override { return f_; }
  std::expected<void, CleanupRefusal> clear() override {
    std::optional<std::string> err;
    cleanup_marker_update(st_, key_, "deleting", &err);
    if (err) return std::unexpected(CleanupRefusal{5, 0, *err});
    deleting_ = true;
    auto out = host_cleanup_call(t_, f_, app_root_, true);
    if (!out || *out != "removed") {
      const std::string why = !out ? out.error() : *out;
      kit::warn("cleanup.interrupted").kv("host_id", f_.host).text(" reason=removeFailed err=" + why);
      if (out && *out == "inUse") return std::unexpected(CleanupRefusal{1, 0, {}});
      if (out && *out == "escapes") return std::unexpected(CleanupRefusal{2, 0, {}});
      return std::unexpected(CleanupRefusal{6, 0, why});
    }
    cleanup_marker_update(st_, key_, std::nullopt);
    kit::info("cleanup.completed").kv("host_id", f_.host).kv("roots", static_cast<uint64_t>(f_.roots.size()));
    return {};
  }

 private:
  AppState& st_;
  std::string key_;
  Footprint f_;
  transport::HostTransport t_;
  std::string app_root_;
  bool deleting_ = false;
};

// A host's folders: only those below its app root that a cleanup may take,
// none while a process works in one, the host reached before the marker
// is filed.
std::expected<CleanupRef, CleanupRefusal> host_cleanup_run(AppState& st, Footprint f) {
  std::optional<vz::Host> host;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& h : cell.doc.hosts)
      if (h.id == f.host) host = h;
  }
  if (!host || !host->remote_base_root) return std::unexpected(CleanupRefusal{1, 3, {}});
  auto target = transport::host_target_resolve(*host);
  if (!target) return std::unexpected(CleanupRefusal{1, 3, {}});
  std::string app_root = host->remote_base_root->generic_string();
  while (app_root.size() > 1 && app_root.back() == '/') app_root.pop_back();
  // A project's footprint names no folders: they are its base and clones.
  if (f.roots.empty() && f.project) {
    auto full = host_project_footprint(f.host, app_root, *f.project);
    f.roots = full.roots;
  }
  if (!host_footprint_roots_ok(f, app_root)) return std::unexpected(CleanupRefusal{2, 0, {}});
  auto scan = host_cleanup_call(target->ssh, f, app_root, false);
  if (!scan) {
    kit::warn("cleanup.preflight_refused").kv("host_id", f.host).kv("reason", "unreachable");
    return std::unexpected(CleanupRefusal{1, 3, {}});
  }
  if (*scan == "inUse") return std::unexpected(CleanupRefusal{1, 0, {}});
  if (*scan != "free") return std::unexpected(CleanupRefusal{2, 0, {}});
  auto key = cleanup_marker_admit(st, f);
  if (!key) return std::unexpected(key.error());
  return std::make_shared<HostCleanup>(st, *key, std::move(f), target->ssh, app_root);
}

// A cleanup of this PC's folders, admitted under a marker in the document.
class LocalCleanup final : public AdmittedCleanup {
 public:
  LocalCleanup(AppState& st, std::string key, Footprint f) : st_(st), key_(std::move(key)), f_(std::move(f)) {}
  ~LocalCleanup() override {
    if (!cleared_) marker_drop();
  }
  const Footprint& footprint() const override { return f_; }
  std::expected<void, CleanupRefusal> clear() override {
    for (const auto& r : f_.roots) {
      std::error_code ec;
      stdfs::remove_all(r.path, ec);
      if (ec) return std::unexpected(CleanupRefusal{6, 0, ec.message()});
    }
    for (const auto& s : f_.siblings) {
      std::error_code ec;
      for (stdfs::directory_iterator it(s.dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(s.prefix)) continue;
        std::error_code rm;
        stdfs::remove_all(it->path(), rm);
      }
    }
    marker_drop();
    cleared_ = true;
    return {};
  }

 private:
  void marker_drop() { cleanup_marker_update(st_, key_, std::nullopt); }
  AppState& st_;
  std::string key_;
  Footprint f_;
  bool cleared_ = false;
};

class AppRemovalHost final : public RemovalHost {
 public:
  explicit AppRemovalHost(AppState& st) : st_(st) {}

  std::optional<std::string> scan_peers() override {
    // Every instance of this build claims its agents' leases before it
    // touches them, so a live peer is stopped by the lease this removal
    // holds; only a scan that cannot run refuses.
    if (!st_.folders) return std::nullopt;
    auto dir = vz::vuvudazid_instances_dir(*st_.folders);
    if (!dir) return std::string("peerScanFailed");
    std::error_code ec;
    stdfs::directory_iterator it(*dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::string("declarationsUnreadable");
    return std::nullopt;
  }

  std::optional<std::string> release_on_close(const RemovalSnapshot& s) override {
    if (s.remote) {
      // The host's own engine runs the agent's child: its link is made when
      // none is up (after a restart the agent may not have been opened yet),
      // and only that engine's confirmation lets the clone go. An engine
      // that does not know the agent confirms at once.
      auto link = gui::engine_link_ensure_for_agent(st_, s.project_id, s.agent_id);
      if (!link || !*link || !gui::engine_ready_wait(**link, gui::gui_timings().engine_ready, 50ms))
        return std::string("noDaemon");
      engine_link::engine_link_agent_subscribe(**link, s.agent_id);
      auto word = engine_link::engine_link_agent_settle(**link, s.agent_id, true, removal_timings().release_wait);
      kit::info("gui.release_on_close").kv("agent", s.agent_id).kv("outcome", word.value_or("released"));
      return word;
    }
    if (st_.engine && st_.engine_link_serves && st_.engine_link_serves(s.agent_id)) {
      auto out = engine_link::engine_link_agent_release(*st_.engine, s.agent_id, removal_timings().release_wait);
      if (out == engine_link::ReleaseOutcome::Timeout) return std::string("timeout");
      return std::nullopt;
    }
    // No link knows a child. The engine locks an agent's lease file while
    // its child runs, so this removal's own lock on it proves there is none;
    // a lease left to the engine does not.
    auto leases = st_.owner_leases.lock();
    auto it = leases->find(s.agent_id);
    if (it != leases->end() && it->second.holds_file()) return std::nullopt;
    return std::string("noDaemon");
  }

  void kill_shell_and_tree(const RemovalSnapshot& s) override {
    if (s.remote) return;
    auto t = transport::transport_this_pc_wsl();
    auto session = vz::agent_session_name(s.project_id, s.agent_id);
    kill_session_quiet(t, session + "-shell");
    kill_session_quiet(t, session);
    (void)pty_sessions_evict(st_, {s.agent_id});
  }

  std::expected<size_t, std::string> scan_sessions(const RemovalScanTarget& t) override {
    if (t.remote) {
      if (!t.host_target) return std::unexpected(std::string("hostUnknown"));
      auto scan = fleet_scan_agent_pids(t.host_target->ssh, t.agent_id,
                                        t.work_folder ? std::optional(t.work_folder->string()) : std::nullopt);
      if (const auto* w = std::get_if<ScanWord>(&scan)) return std::unexpected(w->word);
      return std::get<std::vector<uint32_t>>(scan).size();
    }
    if (!t.work_folder) return size_t{0};
    // Panes just told to end take a moment to go.
    auto until = Clock::now() + removal_timings().scan_settle;
    for (;;) {
      size_t n = processes_in({*t.work_folder});
      if (n == 0 || Clock::now() >= until) return n;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::expected<CleanupRef, CleanupRefusal> cleanup_run(const Footprint& f) override {
    if (f.host != "local") return host_cleanup_run(st_, f);
    for (const auto& r : f.roots)
      if (!inside_clone_home(r.path)) return std::unexpected(CleanupRefusal{2, 0, {}});
    std::vector<stdfs::path> roots;
    for (const auto& r : f.roots) roots.emplace_back(r.path);
    if (processes_in(roots) > 0) return std::unexpected(CleanupRefusal{1, 0, {}});
    auto key = cleanup_marker_admit(st_, f);
    if (!key) return std::unexpected(key.error());
    return std::make_shared<LocalCleanup>(st_, *key, f);
  }

  clone::PromoteReport promote_files(const RemovalSnapshot& s, const std::vector<std::string>& rels) override {
    std::vector<clone::PromoteEntry> entries;
    if (s.remote) {
      // Writes from a host's clone need the host-side contained probe,
      // which this build does not carry.
      for (const auto& r : rels) {
        if (!clone::promote_relpath_ok(r)) {
          entries.push_back({r, clone::PromoteReason::UnsafeRelpath, false});
          continue;
        }
        kit::kit_warn_unsupported_once("contained_write.probe_dest");
        kit::warn("promote.refused").kv("rel", r).kv("reason", "unsupportedPlatform");
        entries.push_back({r, clone::PromoteReason::UnsupportedPlatform, false});
      }
      std::stable_partition(entries.begin(), entries.end(),
                            [](const clone::PromoteEntry& e) { return e.reason == clone::PromoteReason::UnsafeRelpath; });
      return clone::promote_report_build(entries);
    }
    if (!s.clone_folder) return {};
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(*s.clone_folder, ec))) return {};
    return clone::promote_report_build(clone::this_pc_promote(s.project_folder, *s.clone_folder, rels));
  }

  std::optional<std::string> agent_closed(const RemovalSnapshot& s) override {
    if (auto r = pty_sessions_evict(st_, {s.agent_id}); !r) return r.error();
    // A host agent's port block stops being forwarded with it.
    if (s.host_target && s.port_slot) agent_port_forward_close(st_, s.agent_id, *s.host_target, port_base_for_slot(*s.port_slot));
    st_.port_slots.lock()->erase(s.agent_id);
    st_.split_ratios.lock()->erase(s.agent_id);
    st_.browser_mcp_tokens.lock()->erase(s.agent_id);
    return std::nullopt;
  }

  std::expected<std::vector<std::string>, std::string> record_remove(const RemovalSnapshot& s) override {
    std::vector<std::string> refs;
    std::optional<std::string> missing;
    auto err = removal_doc_edit(st_, [&](vz::Vuvudazid& d) {
      auto p = std::find_if(d.projects.begin(), d.projects.end(), [&](const vz::Project& x) { return x.id == s.project_id; });
      if (p == d.projects.end()) {
        missing = "project not found";
        return false;
      }
      std::erase_if(p->agents, [&](const vz::Agent& a) { return a.id == s.agent_id; });
      std::erase_if(p->tasks, [&](const vz::Task& t) {
        if (t.agent_id != s.agent_id) return false;
        for (const auto& a : t.attachments) refs.push_back(a.path);
        return true;
      });
      return true;
    });
    if (missing) return std::unexpected(*missing);
    if (err) return std::unexpected(*err);
    return refs;
  }

  std::optional<std::string> history_refresh_spawn(const RemovalSnapshot&) override {
    return st_.engine ? std::nullopt : std::optional<std::string>("noDaemon");
  }

  void teardown_agent(const RemovalSnapshot& s, CleanupRef cleanup) override {
    {
      // An eager clone not started yet is cancelled; one under way is
      // waited for, so its folder is there to be removed.
      auto lock = st_.clone_locks.get(s.agent_id);
      std::lock_guard held(*lock);
      (void)locked_set_remove(*st_.eager_clone_pending, s.agent_id);
    }
    if (cleanup) {
      if (auto r = cleanup->clear(); !r) {
        kit::warn("agent_remove: clone teardown interrupted").kv("agent", s.agent_id)
            .kv("reason", cleanup_refusal_word(r.error())).text(" (kept for the next sweep)");
        // The host's clone waits for that host's orphan sweep.
        if (s.remote && s.host_id && s.clone_folder) mark_clone_orphaned(*s.host_id, *s.clone_folder);
      }
      return;
    }
    if (s.remote || s.in_place || !s.clone_folder) return;
    // The clone on this PC's side; a record pointing anywhere else (the
    // project itself, a user's folder) is never followed.
    if (!inside_clone_home(*s.clone_folder) ||
        s.project_folder.lexically_normal() == s.clone_folder->lexically_normal()) {
      kit::warn("agent_remove: clone kept").kv("agent", s.agent_id).kv("clone", s.clone_folder->string())
          .text(" (outside the app's clone folder)");
      return;
    }
    auto lock = st_.clone_locks.get(s.agent_id);
    std::lock_guard held(*lock);
    if (auto r = clone::clone_remove_dir(*s.clone_folder); !r)
      kit::warn("agent_remove: clone teardown interrupted").kv("agent", s.agent_id).kv("reason", r.error());
    else kit::info("agent_remove.clone_removed").kv("agent", s.agent_id);
  }

  void after_remove(std::string_view project_id, const std::vector<std::string>& refs) override {
    kit::info("agent_remove.done").kv("project", project_id).kv("attachments", refs.size());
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
    for (const auto& h : hosts) remote_spare_refresh_restart(st_, h);
    // The removed tasks' images go with them.
    attachments_delete_for_task(st_, refs);
  }

  std::vector<Footprint> teardown_project(std::string_view project_id, const std::vector<RemovalSnapshot>& agents) override {
    std::vector<Footprint> out;
    std::optional<std::string> name;
    std::vector<std::string> hosts;
    {
      auto& cell = st_.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      for (const auto& p : cell.doc.projects)
        if (p.id == project_id) name = p.name;
      for (const auto& h : cell.doc.hosts)
        if (std::find(h.seeded_projects.begin(), h.seeded_projects.end(), project_id) != h.seeded_projects.end())
          hosts.push_back(h.id);
    }
    for (const auto& a : agents)
      if (a.host_id && std::find(hosts.begin(), hosts.end(), *a.host_id) == hosts.end()) hosts.push_back(*a.host_id);
    // This PC: the project's folder of clones (the agents' clones, spares
    // and staging folders all live in it).
    if (name) {
      if (auto any = clone::clone_dir_for_agent(*name, project_id, "x", "x")) {
        Footprint f = target_local_value(any->parent_path());
        f.project = std::string(project_id);
        out.push_back(std::move(f));
      }
    }
    for (const auto& h : hosts) {
      Footprint f;
      f.host = h;
      f.project = std::string(project_id);
      out.push_back(std::move(f));
    }
    return out;
  }

  PersistedRoster read_roster(std::string_view project_id) override {
    PersistedRoster r;
    auto access = gui::gui_locate(st_);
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
    auto access = gui::gui_locate(st_);
    if (!access) return access.error();
    auto counts = store_backend::host_orphan_project_record(*access, hosts, project_id);
    (void)access->read();
    if (!counts) return counts.error();
    for (const auto& c : *counts) kit::info("cleanup.deferred").kv("host_id", c.host_id).kv("entries", c.orphans);
    return std::nullopt;
  }

  std::optional<std::string> teardown_local(std::string_view project_id, const std::vector<RemovalSnapshot>& agents,
                                            std::optional<uint64_t> lossy_count, AdmittedCleanups cleanups) override {
    {
      auto& cell = st_.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      if (cell.poisoned.load()) return std::string("vuvudazid mutex poisoned");
      if (std::none_of(cell.doc.projects.begin(), cell.doc.projects.end(),
                       [&](const vz::Project& p) { return p.id == project_id; }))
        return std::string("project not found");
    }
    std::vector<std::string> ids;
    size_t swept = 0;
    for (const auto& s : agents) {
      ids.push_back(s.agent_id);
      if (s.remote) continue;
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
    auto err = removal_doc_edit(st_, [&](vz::Vuvudazid& d) {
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
      st_.port_slots.lock()->erase(id);
      st_.split_ratios.lock()->erase(id);
    }
    if (cleanups.local) {
      std::vector<std::string> sorted = ids;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::shared_ptr<std::mutex>> locks;
      std::vector<std::unique_lock<std::mutex>> held;
      for (const auto& id : sorted) {
        locks.push_back(st_.clone_locks.get(id));
        held.emplace_back(*locks.back());
      }
      for (const auto& id : sorted) (void)locked_set_remove(*st_.eager_clone_pending, id);
      // Spare builds and claims of the project wait, or are done.
      auto project_lock = st_.project_locks.get(project_id);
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
      if (auto r = c->clear(); r) {
        kit::info("project_remove: remote project folders removed").kv("project", project_id).kv("host_id", c->footprint().host);
        // Nothing of it is left there for a spare refresh to keep.
        if (auto err = removal_doc_edit(st_, [&](vz::Vuvudazid& d) {
              bool changed = false;
              for (auto& h : d.hosts)
                if (h.id == c->footprint().host) changed = std::erase(h.seeded_projects, std::string(project_id)) > 0 || changed;
              return changed;
            }))
          kit::warn("project_remove: seeded list not saved").kv("host_id", c->footprint().host).text(": " + *err);
        continue;
      }
      unfinished.push_back(c->footprint().host);
    }
    if (!unfinished.empty()) {
      if (auto err = orphaned_projects_record(project_id, unfinished))
        kit::warn("project_remove: orphan record failed").kv("project", project_id).text(": " + *err);
      for (const auto& h : unfinished) cleanups.deferred_hosts.push_back(h);
    }
    for (const auto& h : cleanups.deferred_hosts)
      kit::info("project_remove: remote project teardown deferred").kv("host_id", h);
    kit::info("project.removed").kv("project_id", project_id).kv("agent_count", agents.size())
        .kv("lossy_count", lossy_count.value_or(0));
    return std::nullopt;
  }

 private:
  void mark_clone_orphaned(const std::string& host_id, const stdfs::path& clone) {
    bool added = false;
    size_t entries = 0;
    auto err = removal_doc_edit(st_, [&](vz::Vuvudazid& d) {
      for (auto& h : d.hosts) {
        if (h.id != host_id) continue;
        bool have = false;
        for (const auto& c : h.orphaned_clones) have = have || c.lexically_normal() == clone.lexically_normal();
        if (!have) h.orphaned_clones.push_back(clone);
        added = !have;
        entries = h.orphaned_clones.size() + h.orphaned_projects.size();
        return added;
      }
      return false;
    });
    if (err) {
      kit::warn("mark_clone_orphaned").text(": save failed host_id=" + host_id + ": " + *err);
      return;
    }
    if (added) kit::info("agent_remove.clone_orphaned").kv("host_id", host_id).text(" (deferred to reconnect sweep)");
    if (entries > 0) kit::info("cleanup.deferred").kv("host_id", host_id).kv("entries", static_cast<uint64_t>(entries));
  }

  AppState& st_;
};

}  // namespace

std::unique_ptr<RemovalHost> app_removal_host(AppState& st) { return std::make_unique<AppRemovalHost>(st); }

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

Footprint host_project_footprint(std::string_view host_id, const stdfs::path& root, std::string_view project_id) {
  std::string r = root.generic_string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  Footprint f;
  f.host = std::string(host_id);
  f.project = std::string(project_id);
  f.roots = {{r + "/base/" + std::string(project_id), false}, {r + "/clones/" + std::string(project_id), false}};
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
