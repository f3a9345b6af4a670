// Finishing teardowns that stopped part-way: every "deleting" marker of a
// host is run again through the coordinated cleanup, which takes the
// operation over, fences the folders and kills leftover remove scripts
// before anything is removed. At start-up a thread does so for this PC
// once the local engine link is up.
#pragma once

#include <chrono>
#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// Re-runs the host's interrupted teardowns in document order; a refusal or
// failure is logged and the next one is tried.
void cleanup_resume(AppState& st, std::string_view host_name);

struct CleanupResumeTimings {
  std::chrono::milliseconds link_wait{60000};
  std::chrono::milliseconds poll{50};
};
// The start-up thread's body: nothing when no "local" marker is "deleting";
// else waits for this PC's engine link (at most `link_wait`) and resumes.
void cleanup_resume_startup(AppState& st, CleanupResumeTimings t = {});

}  // namespace quorrin::agents
