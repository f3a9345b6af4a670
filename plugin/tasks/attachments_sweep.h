// The attachments sweep: once per start of the app, deletes the image files
// of the attachment roots that no task references, no install holds and
// nothing has written within the last hour. Any doubt about what is still
// referenced (an unreadable document, an unreachable engine store, a peer
// install without its holds file, an unreadable holds file) ends the pass
// before anything is deleted.
//
// The attachments sweep (`attachments_sweep`): one pass on an unnamed thread
// the plugin's second start-up phase starts last, with the wall-clock time
// taken just before and its own copies of the folders, the store slot and the
// holds (`SweepContext`); it deletes images at least an hour older than that.
// It publishes this instance's holds afresh, names the stable flavour a peer
// when its app folder exists ("com.quorrin" beside this flavour's; its holds
// file must then be there), and reads the references from the engine store
// when the store is in force (`EngineStoreReferenceSource`, no lock) or else
// from agents.json under the vuvudazid file lock kept until the last deletion
// (`store_backend::AttachmentSweepSource`). Only the top level of each root
// is listed; only names of 32 lower-case hex digits and ".png" are
// candidates, read with `lstat` (links and folders skipped, never followed),
// compared with the canonical referenced set and removed with `unlink`. Any
// failure to resolve the roots or the agents folder, to freeze, or to read
// the document, the store or a holds file logs "attachments.sweep_skipped
// reason=…" and deletes nothing; a finished pass logs "attachments.sweep_done
// deleted=N too_young=M".
#pragma once

#include <chrono>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/tasks/task_state.h"

namespace quorrin::agents {

// 32 lower-case hexadecimal digits, then ".png": the only names the sweep
// ever deletes.
bool attachment_file_name_shaped(std::string_view name);

// What one pass reads of the app, copied when the pass is started: the
// thread owns its share of the state and outlives no reference.
struct SweepContext {
  std::shared_ptr<vuvudazid::AppFolders> folders;
  std::shared_ptr<vuvudazid::StoreBackend> store;
  std::shared_ptr<vuvudazid::OwnHoldSet> holds;
  std::string bundle_id;
  static SweepContext of(const AppState& st) { return {st.folders, st.store, st.get<TaskState>().attachment_holds, st.bundle_id}; }
};

struct SweepCounts {
  size_t deleted = 0;
  size_t too_young = 0;
};

// One pass with the peer installs given (each must have published its
// holds file). Logs every outcome; gives the counts when it got as far as
// the deletions, none when it was skipped.
std::optional<SweepCounts> attachments_sweep_run(const SweepContext& ctx, std::chrono::system_clock::time_point start,
                                                 const std::vector<std::string>& peers);

// The start-up thread's body: the stable flavour is a peer when its app
// folder exists beside this flavour's. `start` is the wall-clock time taken
// just before the thread was spawned.
void attachments_sweep_task(const SweepContext& ctx, std::chrono::system_clock::time_point start);

}  // namespace quorrin::agents
