// The records of a chat agent moved to another harness or another run
// target: stored under the document's write gate, the stored record given
// back. The callers deal with the running child and the refusals first.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "plugin/harness/descriptor.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents::chat {

// The new harness's defaults (or the chosen model and the effort the
// settings give it); the conversation starts afresh.
std::expected<vuvudazid::Agent, std::string> chat_harness_change_persist(
    const vuvudazid::VuvudazidAccess& access, const std::string& project_id, const std::string& agent_id,
    vuvudazid::HarnessKind kind, const std::optional<std::string>& model, const vuvudazid::AgentDefaults& settings,
    const harness::HarnessDescriptor& to);

// The new place; what was tied to the old one (clone, port slot,
// preparation, session) goes.
std::expected<vuvudazid::Agent, std::string> chat_target_change_persist(const vuvudazid::VuvudazidAccess& access,
                                                                       const std::string& project_id,
                                                                       const std::string& agent_id,
                                                                       const std::optional<std::string>& host_id,
                                                                       bool in_place);

}  // namespace quorrin::agents::chat
