// Failures of the vuvudazid document code: a message with the causes behind
// it, outermost first, shown as one text joined by ": ". Refusals the UI
// shows are failures whose message is the camelCase word alone
// ("vuvudazidReadOnly"), so callers can match on `message`.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error/failure.h"

namespace quorrin::vuvudazid {

// The document code's failures are the system's one error with causes.
using quorrin::Failure;
using quorrin::os_failure;

// The name of an I/O error's category in CamelCase ("NotFound",
// "PermissionDenied", "InvalidData", "Other"), as the log lines show it.
std::string_view io_kind_name(const std::error_code& ec);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view bytes);

// Creates a folder and its missing ancestors, leaving existing ones (and
// their modes) as they are.
std::error_code make_dirs(const std::string& path);

// Whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
int64_t now_seconds();

}  // namespace quorrin::vuvudazid
