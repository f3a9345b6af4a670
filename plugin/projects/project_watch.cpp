/*
 * Keeps the project records in step with their folders while the plugin runs, and runs the watch
 * on the document's own file. A background loop watches the parent folders of the projects and
 * falls back to a poll; both lead to `project_live_reconcile`. That scans a copy of the document
 * with the mutex free, then applies moved folders through `project_reconcile`, or refreshes
 * availability in memory, and tells the page. The loop's `told` map carries the last known
 * availability from one round to the next.
 */
#include "plugin/projects/project_watch.h"

#include "plugin/kernel/background_loop.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "kit/env.h"
#include "kit/log.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::agents {

namespace vz = quorrin::vuvudazid;
namespace stdfs = std::filesystem;

namespace {

// A folder that is gone gives false without an exception, since the error goes into `ec` and
// `exists` then judges only the status.
bool queryable(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(p, ec));
}


}  // namespace

// The whole value must be a number from 1 to 5000: "250" sets a poll of 250 ms, while "250ms",
// "0", "6000" and an empty value leave the default.
ProjectWatchTimings ProjectWatchTimings::from_env() {
  ProjectWatchTimings t;
  if (auto v = kit::kit_env_var("TEST_PROJECT_WATCH_POLL_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v->c_str(), &end, 10);
    if (end && *end == '\0' && ms > 0 && ms <= 5000) t.poll = std::chrono::milliseconds(ms);
  }
  return t;
}

// The heals come from a scan of a copy, so each is applied only if the project still has the old
// path; one moved or removed meanwhile is left alone. With nothing applied, `persist` stays false.
void project_reconcile(AppState& st, const std::vector<ProjectHeal>& heals) {
  if (heals.empty()) return;
  bool opened = false;
  uint64_t applied = 0;
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, vz::Failure> {
    // The edit body itself returns no error, so a failure with `opened` set came after it, from
    // the save, and one without it from before the body ran.
    opened = true;
    for (const auto& h : heals) {
      for (auto& p : doc.projects) {
        if (p.id != h.project_id || !path_equal(p.path.native(), h.old_path.native())) continue;
        project_apply_location(p, h.new_path, h.identity);
        ++applied;
        break;
      }
    }
    persist = applied > 0;
    if (persist)
      for (auto& p : doc.projects) p.available = queryable(p.path);
    return {};
  });
  if (!r) kit::warn("project.reconcile").text(opened ? " save_failed" : " lock_failed").kv("err", r.error().chain());
  else if (applied > 0) kit::info("project.reconcile").kv("persisted", applied);
}

// The scan reads the disk, so it works on a copy with the mutex free. The heals are returned, not
// applied; a poisoned document gives none.
std::vector<ProjectHeal> project_startup_heal(AppState& st) {
  auto& cell = st.vuvudazid->document;
  vz::Vuvudazid copy;
  {
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return {};
    copy = cell.doc;
  }
  auto scan = project_heal_scan(std::move(copy));
  {
    std::lock_guard lk(cell.mutex);
    cell.doc = std::move(scan.doc);
  }
  return std::move(scan.heals);
}

// Projects `/w/a` and `/w/b` share one watch on `/w`. The root is its own parent and a bare name
// has an empty one, so neither is watched. Returns true when a watch was added, including one
// renewed.
bool project_watch_run(AppState& st, vz::ProjectWatchShared& shared, vz::FolderWatcher& watcher,
                       std::set<stdfs::path>& watched) {
  std::set<stdfs::path> wanted;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& p : cell.doc.projects) {
      stdfs::path norm(path_key(p.path.native()));
      auto parent = norm.parent_path();
      if (parent.empty() || parent == norm) continue;
      wanted.insert(parent);
    }
  }
  // A folder the watcher has lost is dropped here even if still wanted, so that the next loop
  // watches it again. One that fails there stays out of `watched` and is retried on the next call.
  for (auto it = watched.begin(); it != watched.end();) {
    if (wanted.contains(*it) && watcher.watching(*it)) {
      ++it;
      continue;
    }
    watcher.unwatch(*it);
    it = watched.erase(it);
  }
  bool added = false;
  for (const auto& f : wanted) {
    if (watched.contains(f)) continue;
    if (auto r = watcher.watch(f); !r) {
      kit::debug("project.watch").text(" watch_skipped").kv("err", r.error());
      continue;
    }
    watched.insert(f);
    added = true;
  }
  shared.set_folders(std::vector<stdfs::path>(watched.begin(), watched.end()));
  return added;
}

void project_live_reconcile(AppState& st, ToldAvailability* told) {
  if (st.newer_schema_found().load() != 0) return;
  auto& cell = st.vuvudazid->document;
  vz::Vuvudazid copy;
  std::vector<std::pair<std::string, bool>> before;
  {
    std::lock_guard lk(cell.mutex);
    copy = cell.doc;
  }
  // Compared with what was last told, not with the document, whose flag may already be refreshed:
  // if a merge has set it to false and `told` still says true, the change is still seen.
  for (const auto& p : copy.projects) {
    auto known = told ? told->find(p.id) : ToldAvailability::iterator{};
    before.emplace_back(p.id, told && known != told->end() ? known->second : p.available);
  }
  auto scan = project_heal_scan(std::move(copy));
  bool availability_changed = false;
  for (size_t i = 0; i < std::min(before.size(), scan.doc.projects.size()); ++i) {
    const auto& p = scan.doc.projects[i];
    availability_changed |= before[i].first != p.id || before[i].second != p.available;
  }
  if (told) {
    told->clear();
    for (const auto& p : scan.doc.projects) (*told)[p.id] = p.available;
  }
  bool healed = false;
  // A heal with equal paths is still applied, but it does not count as healed, so alone it raises
  // no event.
  for (const auto& h : scan.heals) healed |= !path_equal(h.old_path.native(), h.new_path.native());
  if (!scan.heals.empty()) {
    project_reconcile(st, scan.heals);
  } else if (availability_changed) {
    // In memory only: the page learns of it, the file keeps what was saved.
    std::lock_guard lk(cell.mutex);
    for (auto& p : cell.doc.projects) p.available = queryable(p.path);
  }
  if (!healed && !availability_changed) return;
  kit::info("project.live_reconcile").kv("healed", healed).kv("availability_changed", availability_changed);
  if (!st.events) return;
  if (auto r = st.events->emit("agents:vuvudazid-changed", "null"); !r)
    kit::warn("project.live_reconcile").text(" emit_failed").kv("err", r.error());
}

void project_folder_watch(AppState& st, ProjectWatchTimings t, const std::atomic<bool>* stop) {
  auto kicks = std::make_shared<Kicks>();
  // Declared before the watcher, so the watcher is gone before the state's
  // teardown hears that this thread has left.
  auto& bg = st.background;
  // The place's callback kicks the loop, so a stop need not wait out the poll interval.
  BackgroundPlace place(bg, [kicks] { kicks->kick(); });
  if (!place) return;
  auto shared = std::make_shared<vz::ProjectWatchShared>();
  auto watcher = vz::FolderWatcher::start([kicks, shared](vz::WatchResult r) {
    vz::project_watch_event(r, *shared, [&] { kicks->kick(); });
  });
  if (!watcher) {
    kit::warn("project.watch").text(" start_failed").kv("err", watcher.error());
    return;
  }
  std::set<stdfs::path> watched;
  (void)project_watch_run(st, *shared, **watcher, watched);
  kit::info("project.watch").text(" started").kv("parents", static_cast<uint64_t>(watched.size()));
  ToldAvailability told;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& p : cell.doc.projects) told[p.id] = p.available;
  }
  auto stopped = [&] { return (stop && stop->load()) || bg.stop.load(); };
  while (!stopped()) {
    // After a kick, each further kick within `t.quiet` starts the quiet wait again, so a burst of
    // events ends in one reconcile.
    if (kicks->wait(t.poll)) {
      while (!stopped() && kicks->wait(t.quiet)) {
      }
      project_live_reconcile(st, &told);
    } else {
      std::vector<std::tuple<std::string, stdfs::path, bool>> snapshot;
      {
        auto& cell = st.vuvudazid->document;
        std::lock_guard lk(cell.mutex);
        for (const auto& p : cell.doc.projects) snapshot.emplace_back(p.id, p.path, p.available);
      }
      // The disk is read from the snapshot, with the mutex free. One mismatch is enough, because
      // the reconcile covers all projects.
      for (const auto& [id, path, available] : snapshot) {
        auto known = told.find(id);
        if (queryable(path) != (known != told.end() ? known->second : available)) {
          project_live_reconcile(st, &told);
          break;
        }
      }
    }
    // The project list may have changed, so the watches are renewed each round. Changes made
    // before a new watch began raised no event, hence the extra reconcile.
    if (project_watch_run(st, *shared, **watcher, watched)) project_live_reconcile(st, &told);
  }
}

namespace {

// Events go nowhere without a page (a test's state).
class NoPage : public vz::AppEvents {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

}  // namespace

void vuvudazid_watch_task(AppState& st, vz::WatchBurst burst) {
  auto slot = std::make_shared<WatchStop>();
  BackgroundPlace place(st.background, [slot] { slot->stop(); });
  if (!place) return;
  auto ctx = st.vuvudazid_context();
  vz::FileWatchRun run;
  run.folders = st.folders.get();
  run.handle = [&st, ctx](vz::WatchFlags flags) {
    NoPage none;
    // This copy of the pointer keeps the event sink alive for the whole call.
    std::shared_ptr<vz::AppEvents> events = st.events;
    vz::vuvudazid_watch_handle(ctx, events ? *events : none, flags);
  };
  // The place is taken before there is a channel, so the stop goes through `slot`, which gets the
  // channel once the watch has started.
  run.started = [slot](const std::shared_ptr<vz::WatchChannel>& ch) { slot->set(ch); };
  run.stopping = [&st] { return st.background.stop.load(); };
  run.burst = burst;
  vz::vuvudazid_file_watch(run);
}

}  // namespace quorrin::agents
