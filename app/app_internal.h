// What the app shell's own files share among themselves; callers use lib.h.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/lib.h"
#include "app/updater.h"
#include "base/log/log.h"

namespace quorrin::app {

// A line whose event part is free text ("file logging disabled: ...").
inline void app_raw_line(log::Level level, std::string_view text) { log::write_line(log::line_head(level, text)); }
inline std::string app_one_line(std::string_view s) { return log::single_line(s); }

// The self-updater's state (updater.cpp).
// The check-and-download task.
void update_download_task(Runtime& rt);
// Starts a check when the status allows one; the caller holds the lock.
bool update_check_start_locked(Runtime& rt);
// Starts the periodic checks until `stop`.
void update_startup_pending(Runtime& rt, std::shared_ptr<StopFlag> stop, std::chrono::milliseconds every);

}  // namespace quorrin::app
