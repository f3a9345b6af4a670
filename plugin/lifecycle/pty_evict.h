// An agent's attached terminals torn down, as a removal, the idle reaper
// and a restart need it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// The agents' terminals torn down: subscriptions, entries (under each
// agent's session lock) and their programs.
std::expected<void, std::string> pty_sessions_evict(AppState& st, const std::vector<std::string>& agents);

}  // namespace quorrin::agents
