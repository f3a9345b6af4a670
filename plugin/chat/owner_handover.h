// The owner hand-over of a chat spawn: on an engine several app instances
// share, an agent no engine serves yet is left to the engine (this
// instance gives up its lock on the lease file), and the spawn goes to the
// client that serves the agent, marked pending there until the engine
// answers about it.
//
// This PC's engine is shared by every app instance of this PC: it runs with
// owner claims over the owners folder they all use, and the connector sets
// `EngineClient::shared_engine` on each connect of this PC's primary client
// (never on a host's or a peer's). On it a chat spawn of an agent that no
// per-host or retiring client serves claims with `ClaimMode::Delegate` (a
// free lease file is left unlocked, "agent.owner delegated ... to=engine";
// one the engine holds under its own name counts as this instance's; another
// holder refuses `agentOwnedElsewhere[:holder]`), and the engine takes the
// claim as it spawns. The spawn goes out through `agent_owner_hand_over`
// (`owner_handover`): on a shared engine an agent nobody serves has any lease
// file this instance still locks unlocked and closed, its entry kept
// ("agent.owner handed"); the engines' subscriptions to the agent are dropped
// ("unsubscribe", the page's follow count kept); the client the spawn goes
// to, the one serving the agent, else the link, subscribes to the agent
// again just before it ("subscribe", kept listed so a reconnect subscribes it
// again), so the engine streams the new child to it and tells it its session
// and `spawned` once; the spawn is marked pending there, and a failed send
// leaves no pending mark. The release after a refusal (`chat_session_release`) is skipped on a
// shared engine ("outcome=skipped reason=sharedEngine"): another instance may
// be driving that child.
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
