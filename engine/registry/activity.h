// Short answers about one agent's child that the request handlers, the
// replay and the status document ask without knowing how the child is
// supervised: is it busy, and why; does a workflow run; how many
// background tasks are open; its session id. Each answer takes one cell
// lock at a time, briefly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/child/agent_child.h"

namespace quorrin::registry {

// A turn counts as recent this long after the child's activity mark.
inline constexpr uint64_t kTurnRecentMs = 30000;

std::optional<std::string> agent_session_id(const child::AgentChild& c);
// "turn", "workflow", "task", or none; the first rule that holds wins.
std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c, uint64_t now_ms);
std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c);
bool agent_busy(const child::AgentChild& c);
// Busy, or an armed auto-continue that is going to send something.
bool agent_busy_for_retire(const child::AgentChild& c);
bool agent_turn_recent(const child::AgentChild& c, uint64_t now_ms);
bool agent_workflow_running(const child::AgentChild& c);
// Open tasks, not counting the ids of background shells that are not a
// subagent's (every task counts while no shell is open).
uint64_t agent_open_task_count(const child::AgentChild& c);
bool agent_has_wire_child(const child::AgentChild& c);

}  // namespace quorrin::registry
