// The "attachments" argument of the task commands: the UI's JSON list of
// attached files read into `Attachment` records, shape only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

// `args` is the command's argument object as the UI sent it. Fails with the
// shell's argument errors: a missing key, or "invalid args `attachments` for
// command `<command>`: " and the reader's message.
std::expected<std::vector<Attachment>, std::string> task_attachments_arg(std::string_view command,
                                                                         std::string_view args);

}  // namespace quorrin::vuvudazid
