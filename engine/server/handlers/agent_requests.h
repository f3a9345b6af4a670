// The requests that a live agent's harness adapter serves: a user message,
// the live settings (interrupt, permission mode, model, effort, auto-resume,
// rename, workflow cancel), the app's answers to the child's own control
// requests, and the "mcp" and "codexConfig" requests. The dispatcher
// routes these kinds here once it has checked the envelope's agentId; every
// other kind it serves itself.
//
// What a request writes to a live child is its adapter's (Harness::request);
// this file checks the agent and the request ids and sends the answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "engine/protocol/client_msg.h"

namespace quorrin::child {
struct AgentChild;
}

namespace quorrin::server {

struct ConnSession;

boost::asio::awaitable<void> agent_request(ConnSession& s, const std::string& agent_id, protocol::ClientMsg& msg);

// The interrupt a retire-now sends to a running turn, asking the harness to
// drop queued input as well; false when it could not be sent.
bool agent_interrupt_for_retire(const child::AgentChild& c);

}  // namespace quorrin::server
