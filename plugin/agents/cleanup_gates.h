// The gates a teardown in progress puts on the rest of the app: while a
// cleanup marker of the document covers a project, creating, merging or
// reusing what belongs to it is refused with "cleanupInProgress".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

inline constexpr std::string_view kCleanupInProgress = "cleanupInProgress";

// "cleanupInProgress" when a marker's footprint names the project, in any
// phase; none otherwise. Unreadable markers do not count.
std::optional<std::string> cleanup_in_progress_check(const vuvudazid::Vuvudazid& doc, std::string_view project_id);

}  // namespace quorrin::agents
