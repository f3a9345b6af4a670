// The hosts' ssh masters as the rooms act on them: an agent's port forwards
// opened, closed and forgotten on its host's master, and the repair a state
// poll hands a host whose master degraded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "plugin/kernel/app_state.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

// The agent's 100 ports forwarded through its host's master, once: a second
// open while the first stands does nothing; a failed one is forgotten so
// the next attach tries again. Close cancels what was opened; invalidate
// forgets a forward that died with its master.
void agent_port_forward_open(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                             uint16_t port_base);
void agent_port_forward_close(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                              uint16_t port_base);
void agent_port_forward_invalidate(AppState& st, const std::string& agent_id);

// The body of a degraded master's repair thread: the master recovered and
// the forwards of the agents on it opened again (each agent's port slot read
// from the document). It keeps what it needs of `st` alive on its own.
std::function<void(const transport::HostTarget&)> host_master_repair(AppState& st);

}  // namespace quorrin::agents
