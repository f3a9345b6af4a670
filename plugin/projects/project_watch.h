// Projects that follow their folders while the app runs: the parent folder
// of every project is watched (non-recursively), and a change there, or a
// project folder that appeared or vanished unnoticed, runs the live
// reconcile, which heals moved projects by their folder identity, marks
// missing ones unavailable and tells the page.
//
// The start-up heals over the loaded document; then the `project-watch`
// thread (`plugin/projects/project_watch`) watches the parent folder of every
// project through inotify (`plugin/vuvudazid/folder_watcher`, non-recursive,
// one watch per parent), folds a burst of changes into one live reconcile
// after 250 ms of quiet, and looks at every project folder after 5 s without
// a change (`QUORRIN_TEST_PROJECT_WATCH_POLL_MS` shortens that in tests). A
// heal is saved; a folder that vanished is unavailable in memory only; either
// tells the page once with "agents:vuvudazid-changed". Availability is judged
// against what the watch last told the page, not the in-memory flags: every
// refresh recomputes those silently, so a load between a deletion and the
// quiet would otherwise hide the change.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/projects/project_commands.h"
#include "plugin/vuvudazid/folder_watcher.h"
#include "plugin/vuvudazid/watch.h"

namespace quorrin::agents {

struct ProjectWatchTimings {
  // The longest wait for a change before the folders are looked at.
  std::chrono::milliseconds poll{5000};
  // The quiet that ends a burst of changes.
  std::chrono::milliseconds quiet{250};
  // The production timings; QUORRIN_TEST_PROJECT_WATCH_POLL_MS shortens the
  // poll so tests need not wait five seconds for a new parent to be watched.
  static ProjectWatchTimings from_env();
};

// Carries a list of heals into the stored document (a heal applies only
// while its project still has the path the scan saw), refreshes every
// project's availability and saves; an empty list touches nothing.
void project_reconcile(AppState& st, const std::vector<ProjectHeal>& heals);

// The start-up heal: the scan over the loaded document, installed in
// memory; the heals it made, for `project_reconcile`.
std::vector<ProjectHeal> project_startup_heal(AppState& st);

// Brings the watches in line with the parent folders of the projects;
// true when a folder was newly watched.
bool project_watch_run(AppState& st, vuvudazid::ProjectWatchShared& shared, vuvudazid::FolderWatcher& watcher,
                       std::set<std::filesystem::path>& watched);

// Which projects' folders the page was last told exist, by project id.
// Any refresh recomputes `available` in memory without telling the page, so
// a change is judged against this, not against the in-memory flags.
using ToldAvailability = std::map<std::string, bool>;

// Heals, refreshes availability and emits "agents:vuvudazid-changed" when
// something changed; nothing while the document is of a newer schema.
// With `told`, availability is compared with it and it is brought up to date.
void project_live_reconcile(AppState& st, ToldAvailability* told = nullptr);

// The live reload: the agents folder watched for the life of the app, each
// burst naming agents.json or ui-state.json handed to the document's
// reload and the page's ui-state notice (`vuvudazid_watch_handle`).
void vuvudazid_watch_task(AppState& st, vuvudazid::WatchBurst burst = {});

// The watch thread's body; returns when `stop` is set (tests) or the
// watcher cannot start.
void project_folder_watch(AppState& st, ProjectWatchTimings timings = {}, const std::atomic<bool>* stop = nullptr);

}  // namespace quorrin::agents
