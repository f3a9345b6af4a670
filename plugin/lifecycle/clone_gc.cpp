#include "plugin/lifecycle/clone_gc.h"
#include "plugin/lifecycle/clone_gc_evict.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/fleet/procstat.h"
#include "kit/log.h"
#include "plugin/clone/background.h"
#include "plugin/clone/create.h"
#include "plugin/clone/remove.h"
#include "plugin/clone/staging_maker.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/remote_seed/seed_cache.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/vuvudazid/settled_copy.h"
#include "base/text/digits.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;

namespace {

// A decimal number of at most 32 bits, an optional leading "+".
std::optional<uint32_t> gc_u32(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.size() > 10) return std::nullopt;
  auto v = text::digits_value(t, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The owner's pid from "<...>-<pid>-<n>", both numbers; none when either is
// not. A staging name is split at its last two dashes, so whatever its
// folder name holds (even a warming marker) comes before them.
std::optional<uint32_t> gc_staging_pid(std::string_view name) {
  auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto before = name.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  if (!gc_u32(name.substr(last + 1))) return std::nullopt;
  return gc_u32(name.substr(before + 1, last - before - 1));
}

// The builder's pid of a staging folder the distribution's scripts make,
// "<...>-b<pid>"; none for any other name.
std::optional<uint32_t> gc_script_staging_pid(std::string_view name) {
  if (!name.starts_with(".building-")) return std::nullopt;
  auto at = name.rfind("-b");
  if (at == std::string_view::npos || at < std::string_view(".building").size()) return std::nullopt;
  return gc_u32(name.substr(at + 2));
}

// Whether the process `pid` may still be the builder of the staging
// folder `entry`. Its maker's record beside it (plugin/clone/staging_maker)
// says so by the process's start in ticks and the boot, as the engine's
// ledger tells its children: process ids come round again within minutes,
// and no clock is compared. Without a record, only a number that ended or
// waits to be reaped is gone; what cannot be read keeps the folder in use.
bool gc_builder_may_live(pid_t pid, const stdfs::path* entry) {
  if (entry)
    if (auto maker = clone::staging_maker_state(*entry)) return *maker == clone::MakerState::alive;
  // EPERM: the process is there, only not ours.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // The kernel's own reader of its stat line (the engine's): none when it
  // cannot be read, which keeps the folder.
  auto stat = fleet::procstat_read(static_cast<uint32_t>(pid));
  if (!stat) return true;
  return stat->state != 'Z' && stat->state != 'X';
}

GcClass gc_pid_class(uint32_t pid, bool can_test_pids, const stdfs::path* entry) {
  if (!can_test_pids) {
    kit::kit_warn_unsupported_once("gc.pid_alive");
    return GcClass::in_use;
  }
  // 0 and numbers past pid_t name no single process here (kill would read
  // them as a process group): the owner cannot be told.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return GcClass::in_use;
  return gc_builder_may_live(static_cast<pid_t>(pid), entry) ? GcClass::in_use : GcClass::gone;
}

bool gc_is_build_cache_name(std::string_view n) {
  return n == ".next" || n == ".nuxt" || n == "target" || n == ".build" || n == ".gradle" || n == ".dart_tool" ||
         n == ".svelte-kit" || n == "__pycache__";
}

// A listing taken whole first, so deletions do not disturb it.
std::optional<std::vector<stdfs::path>> gc_list(const stdfs::path& dir, std::error_code& ec) {
  std::vector<stdfs::path> out;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(it->path());
  }
  return out;
}

// A real folder, not a link to one.
bool gc_real_dir(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::symlink_status(p, ec);
  return !ec && stdfs::is_directory(st);
}

// A spare's build caches whose counterpart in the project folder is gone.
void gc_spare_prune(const stdfs::path& scope, const stdfs::path& spare, const stdfs::path& project, uint64_t& deleted) {
  std::vector<stdfs::path> caches;
  gc_collect_build_caches(spare, caches);
  for (const auto& c : caches) {
    auto rel = c.lexically_relative(spare);
    if (rel.empty() || *rel.begin() == "..") continue;
    std::error_code ec;
    auto src = stdfs::symlink_status(project / rel, ec);
    if (!ec && src.type() != stdfs::file_type::not_found) continue;
    kit::info("gc_spare_prune").kv("dst", c.string()).kv("rel", rel.generic_string()).text(" reason=source-gone");
    if (gc_delete_path(scope, c)) ++deleted;
  }
}

}  // namespace

GcClass gc_pid_alive(std::string_view name, bool can_test_pids, const stdfs::path* entry) {
  // The staging prefix is read first: ".building-x.quorrin-warming" is a
  // staging name without numbers, not a bare marker.
  if (!name.starts_with(".building-") && !name.starts_with(".trash-")) {
    switch (clone::clone_warming_marker(name)) {
      case clone::WarmingMarker::none: return GcClass::plain;
      case clone::WarmingMarker::bare: return GcClass::discard;
      case clone::WarmingMarker::numbered: break;
    }
  }
  auto pid = gc_staging_pid(name);
  if (!pid) return GcClass::in_use;
  return gc_pid_class(*pid, can_test_pids, entry);
}

bool gc_delete_path(const stdfs::path& scope, const stdfs::path& target) {
  auto r = clone::clone_remove_within({scope}, target);
  if (!r && r.error().starts_with(clone::kRootEscapes)) {
    kit::warn("gc refused out-of-scope delete").kv("path", target.string());
    return false;
  }
  if (!r) {
    kit::warn("gc delete failed").kv("path", target.string()).kv("err", r.error());
    return false;
  }
  return true;
}

void gc_delete_tree(const stdfs::path& dir, const stdfs::path& scope, uint64_t& deleted) {
  std::error_code ec;
  auto entries = gc_list(dir, ec);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!gc_real_dir(e)) continue;
    const std::string native = e.filename().native();
    if (!text::utf8_valid(native)) continue;
    std::string_view name = native;
    switch (gc_pid_alive(name, true, &e)) {
      case GcClass::discard:
      // Inside a clone nothing lists a dead builder's leftovers for the
      // user: they go like a warming folder.
      case GcClass::gone:
        if (gc_delete_path(scope, e)) ++deleted;
        break;
      case GcClass::in_use:
        break;
      case GcClass::plain:
        if (name == ".git" || name == "node_modules" || gc_is_build_cache_name(name)) break;
        gc_delete_tree(e, scope, deleted);
        break;
    }
  }
}

void gc_collect_build_caches(const stdfs::path& dir, std::vector<stdfs::path>& out) {
  std::error_code ec;
  auto entries = gc_list(dir, ec);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!gc_real_dir(e)) continue;
    auto name = e.filename().native();
    if (name == ".git" || name == "node_modules") continue;
    if (gc_is_build_cache_name(name)) out.push_back(e);
    else gc_collect_build_caches(e, out);
  }
}

std::optional<GcSweepPlan> gc_sweep_plan(AppState& st) {
  auto home = clone::app_home_dir();
  if (!home) {
    kit::warn("startup maintenance skipped").text(": " + home.error());
    return std::nullopt;
  }
  GcSweepPlan plan;
  plan.root = *home / "projects";
  // The document the store decision settles on, not a copy of before it.
  auto doc = vuvudazid::vuvudazid_settled_copy(st.vuvudazid_context());
  if (!doc) {
    kit::warn("startup maintenance skipped").text(": vuvudazid mutex poisoned");
    return std::nullopt;
  }
  for (const auto& p : doc->projects) {
    plan.project_ids.insert(p.id);
    plan.project_paths.emplace(p.id, p.path);
    for (const auto& a : p.agents)
      if (a.clone_path && !a.host_id && text::utf8_valid(a.clone_path->filename().native())) {
        plan.local_clone_names.insert(a.clone_path->filename().string());
        plan.local_clone_paths.insert(a.clone_path->lexically_normal().string());
      }
    if (p.available) plan.spare_builds.push_back({p.id, p.name, p.path, p.managed_base});
  }
  return plan;
}

std::vector<stdfs::path> clone_gc_sweep_task(AppState& st, GcSweepPlan plan, bool build_spares) {
  // Tests hold the sweep back until they listen to the page's events.
  if (const char* v = std::getenv("QUORRIN_TEST_CLONE_GC_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(v)));
  std::vector<stdfs::path> orphans;
  auto orphan = [&](const stdfs::path& e) {
    kit::warn("orphan_clone").kv("path", e.string());
    orphans.push_back(e);
  };
  // A spare of a project that is gone goes, unless one was added meanwhile.
  auto spare_gone = [&](const stdfs::path& scope, const stdfs::path& e, bool dir, const std::string& key, uint64_t& deleted) {
    bool now_live = false;
    if (dir) {
      auto& cell = st.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      for (const auto& p : cell.doc.projects) now_live = now_live || p.id == key;
    }
    if (now_live) kit::warn("spare_suppressed_live").kv("path", e.string());
    else if (gc_delete_path(scope, e)) ++deleted;
  };
  // One tree of clone group folders: this PC's projects folder
  // ("<group>/<clone>", spares ".spare-<project>", staging siblings
  // ".building-<clone>-<pid>-<n>") or the distribution's clones folder
  // ("<project>/<agent>", the project's spare ".spare", the scripts' staging
  // ".building-<name>-b<pid>" and the spare's ".spare.building"), each swept
  // inside its own scope.
  // The distribution's tree is walked where the app opens it (the
  // platform's mapping), its entries named as the document names them.
  auto sweep = [&](const stdfs::path& named_root, bool distro) {
    const stdfs::path root = distro ? clone::clone_path_for_app(named_root) : named_root;
    auto named = [&](const stdfs::path& e) {
      return distro ? (named_root / e.lexically_relative(root)).lexically_normal() : e;
    };
    const auto started = std::chrono::steady_clock::now();
    uint64_t deleted = 0;
    const size_t found_before = orphans.size();
    // Inside an entry that stays: leftovers go, a spare loses the build
    // caches its project no longer has.
    auto live = [&](const stdfs::path& e, bool dir, const std::optional<std::string>& spare_key) {
      if (!dir) return;
      gc_delete_tree(e, root, deleted);
      if (!spare_key) return;
      if (auto p = plan.project_paths.find(*spare_key); p != plan.project_paths.end())
        gc_spare_prune(root, e, p->second, deleted);
    };
    std::error_code ec;
    auto groups = gc_list(root, ec);
    for (const auto& g : groups.value_or(std::vector<stdfs::path>{})) {
      if (!gc_real_dir(g)) continue;
      std::error_code lec;
      auto entries = gc_list(g, lec);
      if (!entries) {
        kit::warn("gc segment read failed").kv("path", g.string()).kv("err", lec.message());
        continue;
      }
      const std::string group = g.filename().string();
      for (const auto& e : *entries) {
        const std::string native = e.filename().native();
        if (native.empty() || !text::utf8_valid(native)) continue;
        const std::string name = native;
        std::error_code sec;
        auto est = stdfs::symlink_status(e, sec);
        if (sec) {
          kit::warn("gc entry stat failed").kv("path", e.string());
          continue;
        }
        if (stdfs::is_symlink(est)) continue;
        const bool dir = stdfs::is_directory(est);
        // A maker's record whose folder went goes too.
        if (!dir && name.ends_with(".maker")) {
          std::error_code mec;
          const auto folder = e.parent_path() / name.substr(0, name.size() - 6);
          if (stdfs::symlink_status(folder, mec).type() == stdfs::file_type::not_found && gc_delete_path(root, e))
            ++deleted;
          continue;
        }
        // How each layout names a spare, a staging folder and an agent's clone.
        std::optional<std::string> spare_key;
        GcClass cls = GcClass::plain;
        bool owned = false;
        if (distro) {
          if (name == ".spare") spare_key = group;
          if (auto pid = gc_script_staging_pid(name)) cls = gc_pid_class(*pid, true, &e);
          else if (name.ends_with(".building")) cls = GcClass::in_use;  // the scripts' own, swept by them
          else cls = gc_pid_alive(name, true, &e);
          owned = plan.local_clone_paths.contains(named(e).string());
        } else {
          spare_key = clone::spare_dir_name_parse(name);
          cls = gc_pid_alive(name, true, &e);
          owned = plan.local_clone_names.contains(name);
        }
        switch (cls) {
          case GcClass::plain:
            if (spare_key) {
              // A spare there is copied from the base, not from the project
              // folder: nothing to prune against.
              if (plan.project_ids.contains(*spare_key)) live(e, dir, distro ? std::optional<std::string>() : spare_key);
              else spare_gone(root, e, dir, *spare_key, deleted);
              break;
            }
            if (!dir) break;
            if (owned) live(e, dir, std::nullopt);
            else orphan(named(e));
            break;
          case GcClass::discard:
            if (gc_delete_path(root, e)) ++deleted;
            break;
          case GcClass::in_use:
            live(e, dir, std::nullopt);
            break;
          case GcClass::gone:
            orphan(named(e));
            break;
        }
      }
      (void)clone::clone_remove_within({root}, g, clone::RemoveMode::if_empty);
    }
    if (groups)
      kit::info("gc_sweep")
          .kv("root", named_root.string())
          .kv("deleted", deleted)
          .kv("orphans", static_cast<uint64_t>(orphans.size() - found_before))
          .kv("dur_ms", time::ms_since(started));
  };
  sweep(plan.root, false);
  // The distribution's clones, where this PC's agents work: asked of the
  // distribution here, off the start-up's way.
  if (!plan.distro_root) plan.distro_root = clone::clone_distro_clones_tree();
  if (plan.distro_root && plan.distro_root->is_absolute()) sweep(*plan.distro_root, true);
  // What an agent took over meanwhile is no orphan.
  auto listed = orphan_clones_scan(st, orphans);
  *st.get<LifecycleState>().orphan_clones.lock() = std::move(listed);
  if (st.events) (void)emit_event(*st.events, "gc:sweep-complete", nullptr);
  // Idle clones lose their build caches before the spares are topped up.
  gc_evict_run(st);
  if (build_spares) {
    for (const auto& s : plan.spare_builds) {
      std::optional<stdfs::path> spare;
      if (auto p = clone::clone_project_dir(s.name, s.id)) spare = *p;
      remote_seed::spare_build_local(*clone_project_lock(st, s.id), s.managed_base, s.id, s.path, *st.get<CloneState>().clone_pending, spare);
    }
  }
  std::optional<std::vector<SpareRefreshItem>> items;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (!cell.poisoned.load()) items = spare_refresh_items(cell.doc, std::nullopt);
  }
  if (items)
    for (const auto& it : *items)
      (void)remote_seed::spare_seed_plan(*st.get<CloneState>().seed_plans, {it.project_id, it.project_folder, it.siblings, it.baseline_globs});
  return orphans;
}

namespace {

// The clone folders this PC's agents own (agents on hosts have theirs there).
std::vector<stdfs::path> agent_clone_paths_snapshot(AppState& st) {
  std::vector<stdfs::path> out;
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  for (const auto& p : cell.doc.projects)
    for (const auto& a : p.agents)
      if (!a.host_id && a.clone_path) out.push_back(*a.clone_path);
  return out;
}

bool owned_by_agent(const std::vector<stdfs::path>& owned, const stdfs::path& p) {
  for (const auto& o : owned)
    if (path_equal(o.string(), p.string())) return true;
  return false;
}

}  // namespace

bool orphan_owned_by_agent(AppState& st, const stdfs::path& p) { return owned_by_agent(agent_clone_paths_snapshot(st), p); }

std::vector<stdfs::path> orphan_clones_scan(AppState& st, std::vector<stdfs::path> listed) {
  auto owned = agent_clone_paths_snapshot(st);
  if (owned.empty()) return listed;
  std::vector<stdfs::path> out;
  for (auto& p : listed) {
    if (owned_by_agent(owned, p)) {
      kit::warn("orphan_suppressed_live").kv("path", p.string());
      continue;
    }
    if (owned_by_agent(out, p)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorrin::agents
