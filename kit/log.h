// The desktop app's log entry points: its lines are base/log's, written to
// standard error (which the app shell makes the app log file); DEBUG lines
// are always written in the app. Also the once-per-process notices by which
// platform-neutral code says that an operation is unsupported, or has
// nothing to do, on this platform.
//
//   kit::info("window.mode").kv("mode", "normal");
//   kit_warn_unsupported_once("tillerd_client.ensure_token");
#pragma once

#include <string>
#include <string_view>

#include "base/log/log.h"

namespace quorrin::kit {

using log::error;
using log::info;
using log::warn;
inline log::Line debug(std::string_view event) { return log::Line(log::Level::debug, event, log::Unfiltered{}); }

// "[vuvudazid] WARN platform.unsupported op=<op>", the first time this
// process reports `op` here.
void kit_warn_unsupported_once(std::string_view op);
// "[vuvudazid] DEBUG platform.not_applicable op=<op>", the first time.
void kit_note_not_applicable_once(std::string_view op);
// The engine library's own "platform.unsupported" notice: a registry apart
// from the kit's, so a name reported through both is written twice.
void enginelog_warn_unsupported_once(std::string_view op);

// Writes one finished, time-stamped line ("[vuvudazid] <stamp> LEVEL
// tillerd.…"); a trailing newline in it is not doubled. It goes to the
// process's log sink: the engine's rotating file where one is installed,
// standard error otherwise (always, in the app).
void enginelog_write_line(std::string_view line);
// The UTC stamp those lines carry: YYYY-MM-DDTHH:MM:SSZ.
std::string enginelog_timestamp_utc();

}  // namespace quorrin::kit
