// The requests that start and stop agents' children: spawn (admission,
// the machine limits, the start and the commit into the registry; a
// spawning connection follows the agent only when it subscribed to it), release
// and releaseIfIdle (started or joined, answered once the child's exit was
// confirmed), and the subscriptions that follow an agent's events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "engine/protocol/client_msg.h"
#include "engine/registry/registry.h"
#include "engine/server/handlers/dispatch.h"

namespace quorrin::server {

boost::asio::awaitable<void> spawn_request(ConnSession& s, const std::string& agent_id, protocol::client::Spawn& req);

boost::asio::awaitable<void> release_request(ConnSession& s, const std::string& agent_id);
boost::asio::awaitable<void> release_if_idle_request(ConnSession& s, const std::string& agent_id);

// Waits beside the dispatcher for the release to end and answers the
// connection: released with the pid once the exit is confirmed, else
// nothing (WARN tillerd.release_unanswered).
void release_answer_task_start(ServerState& state, const ConnHandle& conn, std::string agent_id, uint32_t pid,
                               registry::ReleaseWatch watch);

boost::asio::awaitable<void> subscribe_request(ConnSession& s, const std::string& agent_id);
void unsubscribe_request(ConnSession& s, const std::string& agent_id);
boost::asio::awaitable<void> hydrate_request(ConnSession& s, const std::string& agent_id,
                                             const protocol::client::Hydrate& req);

// The answer of a capacity refusal: "machine at 24/24 claude processes" or
// "11% memory free, floor 12%".
std::string capacity_refusal_text(const registry::capacity::Refused& r, std::optional<uint32_t> mem_pct,
                                  uint64_t max, uint8_t floor);

}  // namespace quorrin::server
