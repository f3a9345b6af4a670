#include "plugin/lifecycle/clone_gc_evict.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/clone/create.h"
#include "plugin/clone/remove.h"
#include "plugin/tasks/disk_usage.h"
#include "plugin/kernel/events.h"
#include "plugin/engine_link/activity.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/tmux/window_list.h"
#include "plugin/transport/transport.h"
#include "plugin/tasks/task_state.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;

namespace {

void cache_dirs_walk(const stdfs::path& dir, std::vector<stdfs::path>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    auto name = it->path().filename().string();
    if (name == ".git" || name == "node_modules") continue;
    if (gc_is_build_cache_name(name)) out.push_back(it->path());
    else cache_dirs_walk(it->path(), out);
  }
}

// The components of `p` as written, "." and empty ones left out.
std::vector<std::string> evict_components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    if (s.empty() || s == ".") continue;
    if (s.find_first_not_of('/') == std::string::npos) {
      if (out.empty()) out.push_back("/");
      continue;
    }
    out.push_back(s);
  }
  return out;
}

bool evict_inside(const stdfs::path& root, const stdfs::path& p) {
  auto r = evict_components(root), q = evict_components(p);
  if (q.size() <= r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != q[i]) return false;
  for (size_t i = r.size(); i < q.size(); ++i)
    if (q[i] == "..") return false;
  return true;
}

bool link_below(std::string_view target, std::string_view dir) {
  return target == dir || (target.size() > dir.size() && target.compare(0, dir.size(), dir) == 0 && target[dir.size()] == '/');
}

// The real user of a /proc entry, from its status (readable by anyone,
// unlike the folder's owner, which a process made non-dumpable turns to root).
std::optional<uid_t> process_real_uid(const std::string& base) {
  auto status = fs::read_file(base + "/status");
  if (!status) return std::nullopt;
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + 5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  uid_t v = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

uint64_t now_unix_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Latest activity per tmux session of this PC's app server; none on failure.
std::unordered_map<std::string, int64_t> session_activity() {
  std::unordered_map<std::string, int64_t> out;
  auto rows = tmux::tmux_list_windows(transport::transport_this_pc_wsl());
  if (!rows) return out;
  for (const auto& r : *rows)
    if (r.activity) {
      auto& v = out[r.session];
      v = std::max(v, *r.activity);
    }
  return out;
}

// The engine's view of the agent as a time: now while it is doing
// anything, else its last moment of activity; none when no engine knows.
std::optional<int64_t> engine_time(AppState& st, const std::string& agent, uint64_t now) {
  auto client = chat::engine_link_for_agent(st, agent);
  if (!client) return std::nullopt;
  auto b = engine_link::engine_link_agent_blockers(*client, agent);
  if (b.in_flight || b.attention || b.shells) return static_cast<int64_t>(now);
  if (b.idle_secs) return static_cast<int64_t>(now > *b.idle_secs ? now - *b.idle_secs : 0);
  if (b.known) return static_cast<int64_t>(now);
  return std::nullopt;
}

}  // namespace

std::vector<stdfs::path> clone_build_cache_dirs(const stdfs::path& clone) {
  std::vector<stdfs::path> out;
  cache_dirs_walk(clone, out);
  return out;
}

namespace {

std::string gc_canonical(const stdfs::path& p) {
  std::error_code ec;
  auto canon = stdfs::weakly_canonical(p, ec);
  return (ec ? p : canon).string();
}

bool gc_pid_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

enum class ProcLook { clear, stopped, unknown };

// One process's working folder, program and open files, each target handed
// to `seen` until it answers true. Unknown when it is one of this user's
// and its open files cannot be read; gone meanwhile or another user's
// counts as clear (another user's processes cannot hold our clone's files
// open through folders only we can enter).
template <class Seen>
ProcLook gc_process_look(std::string_view pid, Seen&& seen) {
  char buf[PATH_MAX];
  std::string base = "/proc/";
  base += pid;
  auto link_at = [&](const std::string& path) -> std::optional<std::string_view> {
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string_view(buf, static_cast<size_t>(n));
  };
  // Its working folder, or the program it runs (a server built into
  // target/ and started from elsewhere).
  for (const char* which : {"/cwd", "/exe"})
    if (auto t = link_at(base + which); t && seen(*t)) return ProcLook::stopped;
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((base + "/fd").c_str()), ::closedir);
  if (!fds) return process_real_uid(base) == ::getuid() ? ProcLook::unknown : ProcLook::clear;
  std::string fd_path = base + "/fd/";
  const size_t fd_at = fd_path.size();
  while (auto* f = ::readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    fd_path.resize(fd_at);
    fd_path += f->d_name;
    if (auto t = link_at(fd_path); t && seen(*t)) return ProcLook::stopped;
  }
  return ProcLook::clear;
}

// The pids of /proc but this app's own, ascending; none when /proc cannot
// be read. What the app itself holds open in a clone (its disk-usage walk
// holds each folder it reads) is no build, and its own work on a clone
// takes the clone's lock, which the eviction takes too.
std::optional<std::vector<pid_t>> gc_proc_pids() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  while (auto* e = ::readdir(proc.get())) {
    std::string_view name = e->d_name;
    if (!gc_pid_name(name)) continue;
    pid_t v = 0;
    std::from_chars(name.data(), name.data() + name.size(), v);
    if (v != self) out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<bool> folder_open_by_process(const stdfs::path& dir_in) {
  const std::string dir = gc_canonical(dir_in);
  auto pids = gc_proc_pids();
  if (!pids) return std::nullopt;
  for (pid_t pid : *pids) {
    auto look = gc_process_look(std::to_string(pid), [&](std::string_view t) { return link_below(t, dir); });
    if (look == ProcLook::stopped) return true;
    if (look == ProcLook::unknown) return std::nullopt;
  }
  return false;
}

std::optional<OpenPathScan> open_path_scan(const stdfs::path& scope) {
  OpenPathScan scan;
  scan.scope = gc_canonical(scope);
  auto pids = gc_proc_pids();
  if (!pids) return std::nullopt;
  scan.pids = std::move(*pids);
  for (pid_t pid : scan.pids) {
    auto look = gc_process_look(std::to_string(pid), [&](std::string_view t) {
      if (link_below(t, scan.scope)) scan.held.emplace_back(t);
      return false;
    });
    if (look == ProcLook::unknown) scan.unknown = true;
  }
  std::sort(scan.held.begin(), scan.held.end());
  scan.held.erase(std::unique(scan.held.begin(), scan.held.end()), scan.held.end());
  return scan;
}

std::optional<bool> open_path_scan_holds(const OpenPathScan& scan, const stdfs::path& dir_in) {
  const std::string dir = gc_canonical(dir_in);
  // What the scan saw: the held paths below `dir` sort from `dir` on.
  for (auto it = std::lower_bound(scan.held.begin(), scan.held.end(), dir); it != scan.held.end(); ++it) {
    if (link_below(*it, dir)) return true;
    if (it->compare(0, dir.size(), dir) != 0) break;
  }
  // A folder outside the scan's scope was never looked for.
  if (!link_below(dir, scan.scope)) return folder_open_by_process(dir_in);
  // Processes started since the scan (a build begun in the clone meanwhile).
  auto now = gc_proc_pids();
  if (!now) return std::nullopt;
  bool unknown = scan.unknown;
  for (pid_t pid : *now) {
    if (std::binary_search(scan.pids.begin(), scan.pids.end(), pid)) continue;
    auto look = gc_process_look(std::to_string(pid), [&](std::string_view t) { return link_below(t, dir); });
    if (look == ProcLook::stopped) return true;
    if (look == ProcLook::unknown) unknown = true;
  }
  if (unknown) return std::nullopt;
  return false;
}

GcEvictResult gc_evict(const stdfs::path& clone, const OpenPathScan* scan) {
  GcEvictResult res;
  auto home = clone::app_home_dir();
  if (!home) {
    kit::warn("gc_evict skipped").kv("clone", clone.string()).text(" reason=no-scope-root err=" + home.error());
    return res;
  }
  const auto started = std::chrono::steady_clock::now();
  // The scope is the tree the clone lies in, this PC's projects folder or
  // the distribution's clones folder, with the clone two folders below it
  // (group, then agent): a path from the document that names the root, a
  // group folder or anything outside would take other clones' caches with it.
  const auto tree = clone::clone_agent_tree_of(clone);
  if (!tree) {
    kit::warn("gc_evict refused out-of-scope").kv("clone", clone.string());
    return res;
  }
  const auto& root = *tree;
  std::vector<stdfs::path> in_scope;
  // Looked for where the app opens the clone (a distribution's through the
  // platform's mapping), and named, as the removal takes them, as the
  // document names the clone.
  const stdfs::path opened = clone::clone_path_for_app(clone);
  for (const auto& found : clone_build_cache_dirs(opened)) {
    const stdfs::path d = opened == clone ? found : clone / found.lexically_relative(opened);
    if (!evict_inside(root, d)) {
      kit::warn("gc_evict refused out-of-scope").kv("path", d.string());
      continue;
    }
    in_scope.push_back(d);
  }
  if (!in_scope.empty()) {
    // A process working in the clone may be in the middle of a build.
    auto open = scan ? open_path_scan_holds(*scan, clone) : folder_open_by_process(clone);
    if (!open || *open) {
      // The skip is the whole story: nothing was looked at to remove.
      kit::warn("gc_evict skipped").kv("dst", clone.string()).kv("reason", open ? "inUse" : "inUseUnknown");
      return res;
    }
  }
  for (const auto& d : in_scope) {
    // The sizes come from the removal's own lstat of each file just before
    // its unlink: one pass over the tree, and only what went is counted.
    uint64_t bytes = 0;
    auto r = clone::clone_remove_within({root}, d, clone::RemoveMode::tree, &bytes);
    res.est_bytes += bytes;
    if (!r) {
      kit::warn("gc_evict remove failed").kv("path", d.string()).kv("err", r.error());
      continue;
    }
    res.dirs.push_back(d.string());
  }
  std::string joined;
  for (const auto& d : res.dirs) joined += (joined.empty() ? "" : ",") + d;
  kit::info("gc_evict")
      .kv("dst", clone.string())
      .text(" dirs=[" + joined + "]")
      .kv("est_bytes", res.est_bytes)
      .kv("dur_ms", time::ms_since(started));
  return res;
}

void gc_evict_run(AppState& st, const GcEvictTimings& t) {
  auto clock = [&]() -> uint64_t {
    if (!t.clock) return now_unix_secs();
    int64_t v = t.clock();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  };
  struct Rec {
    std::string id, session;
    std::optional<int64_t> last;
    std::optional<stdfs::path> clone;
    int64_t created = 0;
    bool in_place = false, remote = false;
  };
  std::vector<Rec> recs;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return;
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents)
        recs.push_back({a.id, "quorrin-" + p.id + "-" + a.id, a.last_active_at, a.clone_path, a.created_at, a.in_place,
                        a.host_id.has_value()});
  }
  auto raise = [](std::optional<int64_t>& v, int64_t t) {
    if (!v || t > *v) v = t;
  };
  auto activity = session_activity();
  for (auto& r : recs)
    if (auto it = activity.find(r.session); it != activity.end()) raise(r.last, it->second);
  const uint64_t now = clock();
  // An agent on a host or in place is never a candidate: only this PC's
  // clones are asked about.
  for (auto& r : recs)
    if (r.clone && !r.in_place && !r.remote)
      if (auto t = engine_time(st, r.id, now)) raise(r.last, *t);
  std::vector<const Rec*> candidates;
  for (const auto& r : recs) {
    if (!r.clone || r.in_place || r.remote) continue;
    int64_t since = r.last.value_or(r.created);
    if (static_cast<int64_t>(now) - since > t.idle_secs) candidates.push_back(&r);
  }
  if (candidates.empty()) return;
  // One look at what this machine's processes hold below each tree the
  // candidates lie in (the projects folder, the distribution's clones)
  // serves every candidate there; each clone's own check adds only the
  // processes started since.
  std::vector<std::pair<stdfs::path, std::optional<OpenPathScan>>> scans;
  for (const auto* c : candidates)
    if (auto tree = clone::clone_agent_tree_of(*c->clone);
        tree && std::ranges::none_of(scans, [&](const auto& s) { return s.first == *tree; }))
      scans.emplace_back(*tree, open_path_scan(*tree));
  auto scan_for = [&](const stdfs::path& clone) -> const OpenPathScan* {
    auto tree = clone::clone_agent_tree_of(clone);
    for (const auto& s : scans)
      if (tree && s.first == *tree && s.second) return &*s.second;
    return nullptr;
  };
  boost::json::array evicted;
  for (const auto* c : candidates) {
    auto lock = chat::agent_clone_lock_for(st, c->id);
    std::unique_lock hold(*lock, std::try_to_lock);
    if (!hold.owns_lock()) {
      kit::info("gc_evict skipped").kv("agent", c->id).kv("reason", "guard-contended");
      continue;
    }
    if (t.before_recheck) t.before_recheck(c->id);
    // Activity since the candidates were picked keeps the clone as it is.
    const auto& baseline = c->last;
    bool active = false;
    if (auto e = engine_time(st, c->id, clock()))
      active = !baseline || (*baseline > INT64_MAX - 2 ? INT64_MAX : *baseline + 2) < *e;
    auto fresh = session_activity();
    if (auto it = fresh.find(c->session); it != fresh.end() && (!baseline || it->second > *baseline)) active = true;
    if (active) {
      kit::info("gc_evict skipped").kv("agent", c->id).kv("reason", "activity-advanced-mid-sweep");
      continue;
    }
    auto res = gc_evict(*c->clone, scan_for(*c->clone));
    hold.unlock();
    if (res.dirs.empty()) continue;
    if (st.get<TaskState>().disk_usage) disk_usage_invalidate(*st.get<TaskState>().disk_usage, c->id);
    boost::json::array dirs;
    for (const auto& d : res.dirs) dirs.emplace_back(d);
    evicted.push_back(boost::json::object{{"agentId", c->id}, {"dirs", std::move(dirs)}, {"estBytes", res.est_bytes}});
  }
  if (evicted.empty() || !st.events) return;
  if (auto r = emit_event(*st.events, "gc:evict-complete", boost::json::object{{"evicted", std::move(evicted)}}); !r)
    kit::warn("gc_evict failed to emit summary event").text(": " + r.error());
}

}  // namespace quorrin::agents
