// The tasks room's state: task images saved and not yet referenced by a
// task, and what the app knows of the disk its agents' clones take.
#pragma once

#include <memory>

#include "plugin/kernel/app_state.h"
#include "plugin/tasks/disk_usage_state.h"
#include "plugin/vuvudazid/holds.h"

namespace quorrin::agents {

struct TaskState {
  // Task images saved and not yet referenced by a task, published as this
  // flavour's holds file so no sweep deletes them.
  std::shared_ptr<vuvudazid::OwnHoldSet> attachment_holds = std::make_shared<vuvudazid::OwnHoldSet>();
  std::shared_ptr<DiskUsageTracker> disk_usage = std::make_shared<DiskUsageTracker>();
};

// What the app hands the tasks room at set-up.
struct TaskServices {
  // False where tests stand for a file system that keeps no creation times.
  bool birth_times = true;
};
inline void task_state_install(AppState& st, TaskServices s) {
  st.get<TaskState>().disk_usage->no_birth_times.store(!s.birth_times);
}

}  // namespace quorrin::agents
