// The orphan sweep of an SSH host: what a host cleanup or a removal left
// listed in the host's record (sessions, clones, projects) killed or
// removed there, on a thread of its own.
#pragma once

#include <string>
#include <string_view>

#include <memory>
#include <optional>

#include "plugin/agents/records.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/cleanup_exec.h"

namespace quorrin::agents {

// Starts the host's orphan sweep on a thread of its own when its record
// lists orphaned sessions, clones or projects.
void orphan_sweep_spawn(AppState& st, std::string_view host_id);

// The sweep: orphaned sessions killed on the host's tmux server, clone and
// project entries that break the folder rules dropped; what was handled
// leaves the host record, entries added meanwhile stay.
void orphan_sweep_task(AppState& st, const std::string& host_id);

// One coordinated cleanup for the sweep, run and carried out: nothing when
// the folders are gone, else the refusal's word (its message dropped). A
// missing host is "unreachable".
std::optional<std::string> orphan_sweep_cleanup_host(AppState& st, std::shared_ptr<CleanupHost> host,
                                                     const Footprint& f);

}  // namespace quorrin::agents
