#include "plugin/lifecycle/clone_gc.h"
#include "plugin/lifecycle/clone_gc_evict.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

#include "kit/log.h"
#include "plugin/clone/background.h"
#include "plugin/clone/create.h"
#include "plugin/clone/remove.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/kernel/events.h"
#include "plugin/remote_seed/seed_cache.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;

namespace {

enum class GcClass : uint8_t { plain, discard, in_use, gone };

// A builder's pid from "<...>-<pid>-<n>" at the end of a staging name.
std::optional<pid_t> gc_staging_pid(std::string_view name) {
  auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto before = name.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  auto digits = name.substr(before + 1, last - before - 1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v > 0 ? std::optional<pid_t>(v) : std::nullopt;
}

// A staging folder of a builder that is known to have ended is an orphan;
// one whose builder lives, or cannot be told, is in use.
GcClass gc_pid_alive(std::string_view name) {
  if (name.ends_with(".quorrin-warming")) return GcClass::discard;
  bool staging = name.starts_with(".building-") || name.starts_with(".trash-");
  if (!staging && clone::clone_warming_marker(name) == clone::WarmingMarker::none) return GcClass::plain;
  auto pid = gc_staging_pid(name);
  if (!pid) return GcClass::in_use;
  if (::kill(*pid, 0) == 0 || errno != ESRCH) return GcClass::in_use;
  return GcClass::gone;
}

std::optional<std::string> gc_spare_key(std::string_view name) {
  if (!name.starts_with(".spare-")) return std::nullopt;
  auto key = name.substr(7);
  if (!clone::internal_id_ok(key)) return std::nullopt;
  return std::string(key);
}

bool gc_under(const stdfs::path& root, const stdfs::path& p) {
  auto r = root.lexically_normal(), q = p.lexically_normal();
  auto ri = r.begin(), qi = q.begin();
  for (; ri != r.end(); ++ri, ++qi) {
    if (ri->empty()) continue;
    if (qi == q.end() || *ri != *qi) return false;
  }
  return qi != q.end();
}

bool gc_delete(const stdfs::path& root, const stdfs::path& target) {
  if (!gc_under(root, target)) {
    kit::warn("gc refused out-of-scope delete").kv("path", target.string());
    return false;
  }
  if (auto r = clone::clone_remove_dir(target); !r) {
    kit::warn("gc delete failed").kv("path", target.string()).kv("err", r.error());
    return false;
  }
  return true;
}

uint64_t ms_since_gc(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

std::optional<GcSweepPlan> gc_sweep_plan(AppState& st) {
  auto home = clone::app_home_dir();
  if (!home) {
    kit::warn("startup maintenance skipped").text(": " + home.error());
    return std::nullopt;
  }
  GcSweepPlan plan;
  plan.root = *home / "projects";
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) {
    kit::warn("startup maintenance skipped").text(": vuvudazid mutex poisoned");
    return std::nullopt;
  }
  for (const auto& p : cell.doc.projects) {
    plan.project_ids.insert(p.id);
    for (const auto& a : p.agents)
      if (a.clone_path && !a.host_id) plan.local_clone_names.insert(a.clone_path->filename().string());
    if (p.available) plan.spare_builds.push_back({p.id, p.name, p.path, p.managed_base});
  }
  return plan;
}

std::vector<stdfs::path> clone_gc_sweep_task(AppState& st, GcSweepPlan plan, bool build_spares) {
  const auto started = std::chrono::steady_clock::now();
  uint64_t deleted = 0;
  std::vector<stdfs::path> orphans;
  std::error_code ec;
  std::vector<stdfs::path> groups;
  bool listed = false;
  {
    stdfs::directory_iterator it(plan.root, ec), end;
    if (!ec) {
      listed = true;
      for (; !ec && it != end; it.increment(ec)) groups.push_back(it->path());
    }
  }
  for (const auto& g : groups) {
    auto gst = stdfs::symlink_status(g, ec);
    if (ec || !stdfs::is_directory(gst)) continue;
    std::vector<stdfs::path> entries;
    std::error_code lec;
    for (stdfs::directory_iterator it(g, lec), end; !lec && it != end; it.increment(lec)) entries.push_back(it->path());
    if (lec) {
      kit::warn("gc segment read failed").kv("path", g.string()).kv("err", lec.message());
      continue;
    }
    for (const auto& e : entries) {
      std::string name = e.filename().string();
      if (name.empty()) continue;
      std::error_code sec;
      auto est = stdfs::symlink_status(e, sec);
      if (sec) {
        kit::warn("gc entry stat failed").kv("path", e.string());
        continue;
      }
      if (stdfs::is_symlink(est)) continue;
      const bool dir = stdfs::is_directory(est);
      switch (gc_pid_alive(name)) {
        case GcClass::plain:
          if (auto key = gc_spare_key(name)) {
            if (plan.project_ids.contains(*key)) break;
            // A spare of a project that is gone, unless one was added meanwhile.
            bool live = false;
            {
              auto& cell = st.vuvudazid->document;
              std::lock_guard lk(cell.mutex);
              for (const auto& p : cell.doc.projects) live = live || p.id == *key;
            }
            if (live) kit::warn("spare_suppressed_live").kv("path", e.string());
            else if (gc_delete(plan.root, e)) ++deleted;
            break;
          }
          if (!dir || plan.local_clone_names.contains(name)) break;
          kit::warn("orphan_clone").kv("path", e.string());
          orphans.push_back(e);
          break;
        case GcClass::discard:
          if (gc_delete(plan.root, e)) ++deleted;
          break;
        case GcClass::in_use:
          break;
        case GcClass::gone:
          kit::warn("orphan_clone").kv("path", e.string());
          orphans.push_back(e);
          break;
      }
    }
    // A group folder left empty goes.
    std::error_code rec;
    if (stdfs::is_empty(g, rec) && !rec) stdfs::remove(g, rec);
  }
  if (listed)
    kit::info("gc_sweep")
        .kv("root", plan.root.string())
        .kv("deleted", deleted)
        .kv("orphans", static_cast<uint64_t>(orphans.size()))
        .kv("dur_ms", ms_since_gc(started));
  // The orphan list reads the owners again on every listing, so the sweep
  // stores what it found as it stands.
  *st.orphan_clones.lock() = orphans;
  if (st.events) (void)emit_event(*st.events, "gc:sweep-complete", nullptr);
  if (build_spares) {
    for (const auto& s : plan.spare_builds) {
      std::optional<stdfs::path> spare;
      if (auto p = clone::clone_project_dir(s.name, s.id)) spare = *p;
      remote_seed::spare_build_local(*clone_project_lock(st, s.id), s.managed_base, s.id, s.path, *st.clone_pending, spare);
    }
  }
  // Idle clones lose their build caches before the spares are re-planned.
  gc_evict_run(st);
  std::optional<std::vector<SpareRefreshItem>> items;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (!cell.poisoned.load()) items = spare_refresh_items(cell.doc, std::nullopt);
  }
  if (items)
    for (const auto& it : *items)
      (void)remote_seed::spare_seed_plan(*st.seed_plans, {it.project_id, it.project_folder, it.siblings, it.baseline_globs});
  return orphans;
}

}  // namespace quorrin::agents
