// Claude Code deletes transcripts older than its `cleanupPeriodDays`; the
// app keeps every agent's history, so on each SSH host it raises that
// setting in the host user's Claude settings and remembers, per host and
// for the life of the process, whether that worked.
#pragma once

#include <string>

#include "plugin/harness/settings_store.h"
#include "plugin/transport/host_probe.h"

namespace quorrin::harness {

inline constexpr uint64_t kHistoryCleanupDays = 36500;

// Sets `cleanupPeriodDays` to at least 36500 in "$HOME/.claude/settings.json"
// on the machine the runner reaches, logs the outcome, records it for the
// host and gives it. Never fails its caller: a failure is "unknown", a file
// that is not a JSON object "unparseable" (and is left as it is).
transport::HistoryRetention remote_settings_apply_defaults(const std::string& host_id, SettingsScriptRunner runner);

// The outcome of the host's last run in this process; "unknown" when none ran.
transport::HistoryRetention history_retention_for(const std::string& host_id);

}  // namespace quorrin::harness
