// The owner hand-over of a chat spawn: on an engine several app instances
// share, an agent no engine serves yet is left to the engine (this
// instance gives up its lock on the lease file), and the spawn goes to the
// client that serves the agent, marked pending there until the engine
// answers about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"
#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/client.h"

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::chat {


// None, or why the send failed.
std::optional<Failure> agent_owner_hand_over(AppState& st, const engine_link::ClientRef& link,
                                             std::string_view agent_id, const protocol::client::Spawn& spawn,
                                             std::optional<bool> bypass);
std::optional<Failure> agent_owner_hand_over_send(const engine_link::ClientRef& link, std::string_view agent_id,
                                                  const protocol::client::Spawn& spawn, std::optional<bool> bypass);

}  // namespace quorrin::agents::chat
