// The commands the plugin core answers itself: the short vuvudazid edits
// (agent order, a project's default browser profile, a task's start).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/error/failure.h"
#include "plugin/agents/agent_new.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void inline_commands_install(Dispatcher& d);

// What `agent_add` does for a project and a label, the mode, the bare flag
// and the harness left to their defaults: the new agent's record, or the
// refusal.
CommandResult agent_add_execute(AppState& st, const std::string& project_id, const std::optional<std::string>& label);

}  // namespace quorrin::agents
