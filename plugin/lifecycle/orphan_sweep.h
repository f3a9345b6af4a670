// The orphan sweep of an SSH host: what a host cleanup or a removal left
// listed in the host's record (sessions, clones, projects) killed or
// removed there, on a thread of its own.
#pragma once

#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// Starts the host's orphan sweep on a thread of its own when its record
// lists orphaned sessions, clones or projects.
void orphan_sweep_spawn(AppState& st, std::string_view host_id);

// The sweep: orphaned sessions killed on the host's tmux server, clone and
// project entries that break the folder rules dropped; what was handled
// leaves the host record, entries added meanwhile stay.
void orphan_sweep_task(AppState& st, const std::string& host_id);

}  // namespace quorrin::agents
