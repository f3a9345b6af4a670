// The restart of chat agents after a harness CLI update, with the app's
// services: the agents an engine serves on the device, the engine's report
// of each child's CLI, the release and the respawn.
#pragma once

#include <optional>
#include <string>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

// Records the version for the pair (device, harness) and starts its worker
// when none runs; a running worker takes a replaced version up.
void cli_restart_handoff(AppState& st, const std::string& harness, const std::optional<std::string>& host_id,
                         const std::string& version);

}  // namespace quorrin::agents::chat
