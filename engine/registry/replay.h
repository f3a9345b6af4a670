// The catch-up of a new subscriber: an agent's current state rebuilt as
// server messages (session, the adapter's opening records, models, the
// adapter's activity records (tasks, workflow), turn state, the adapter's
// closing records (settings status, the last user record), pending
// requests), so
// that a client that connects late can draw the agent without history.
// The pieces are also what the fan-out sends again after it lost events.
// Each piece reads one cell of the child at a time, so the replay is not one
// snapshot: changes made meanwhile are also delivered live.
#pragma once

#include <string_view>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::registry {

using MsgList = std::vector<protocol::ServerMsg>;

MsgList replay_build(const child::AgentChild& c, std::string_view sender_label);

// The adapter's activity records (tasks, then workflow), also sent again after lost events.
MsgList replay_activity_events(const child::AgentChild& c);
// turnStarted while a turn runs, else turnIdle.
protocol::ServerMsg replay_turn_state(const child::AgentChild& c);
MsgList replay_request_events(const child::AgentChild& c);

}  // namespace quorrin::registry
