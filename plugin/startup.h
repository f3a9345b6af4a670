// The plugin's start-up on the main thread, and the one seam every thread
// it starts goes through. A thread whose subsystem is not part of this
// build is still started through the seam and ends at once with a log
// line, so no step is skipped silently.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"
#include "plugin/kernel/thread_seam.h"
#include "plugin/harness/effort_defaults.h"
#include "plugin/tasks/thread_audit.h"

namespace quorrin::agents {

// What the first phase reads of the app beyond AppState.
struct StartupInputs {
  std::string flavour = "nightly";
  // The shell's config folder, where an older build kept agents.json.
  std::optional<std::filesystem::path> shell_config_dir;
  // This PC's engine folder (its store-hold.json holds the store on the file).
  std::optional<std::filesystem::path> engine_dir;
  // The flavour word the store decision reads, when it is not `flavour`.
  std::optional<std::string> store_flavour;
  // How long a decision waits for this PC's engine; none: the default.
  std::optional<std::chrono::milliseconds> store_engine_wait;
  // QUORRIN_DEV_DATA_DIR as set.
  std::optional<std::string> dev_data_dir;
  uint32_t pid = 0;  // 0: this process's
};

// Step 1: this instance's declaration file, created, locked and kept;
// false when it could not be made (logged).
bool instance_declare(AppState& st, const StartupInputs& in);
// Step 2: an agents.json at the shell's config folder moves to the agents folder.
void vuvudazid_path_migrate(AppState& st, const StartupInputs& in);

// The first phase: the declaration, the path migration, the store backend
// decision, the document load and the threads that follow it. The
// vuvudazid mutex's poisoned state is honoured at each step.
void plugin_startup_first(AppState& st, ThreadSeam& seam, const StartupInputs& in = {});
// The second phase: the long-lived background threads, in their order.
// `reap_sweep_secs` is QUORRIN_REAP_SWEEP_SECS as read, `home` is HOME.
void plugin_startup_second(AppState& st, ThreadSeam& seam, std::optional<std::string> reap_sweep_secs,
                           std::optional<std::string> home);
// The thread audit's view of the app, where this PC's agents run included:
// the distribution's home once it is ready.
ThreadAuditContext thread_audit_context_with_distro(AppState& st);
// The store backend's page events: each emitted through `events` while it
// lives; a failed one logged WARN "vuvudazid.compat emit_failed err=" for
// the compatibility notice, "vuvudazid.changed emit_failed err=" for any
// other.
std::function<void(std::string_view, std::string)> store_events_emitter(std::weak_ptr<vuvudazid::AppEvents> events);
// agents.json as this PC's engine reads it, for the store's migration: the
// path in this PC's distribution where that is where its Linux side runs
// (a drive path under /mnt), else, or when it has no such form, its own
// text.
std::string store_migrate_source(const std::optional<std::string>& distro, const std::filesystem::path& path);
// The effort-defaults task over the app's table, folder and page events.
harness::EffortDefaultsTask effort_defaults_task_of(AppState& st);
// The extra reap loop's period: a decimal whole number with an optional
// "+", white space around it ignored; none for 0 or anything else.
std::optional<uint64_t> reap_sweep_secs_parse(std::string_view text);

}  // namespace quorrin::agents
