// Short answers about one agent's child that the request handlers, the
// replay and the status document ask without knowing which harness runs in
// it: is it busy, and why; its session id. The harness's part of each
// answer comes from its adapter. Each answer takes one cell lock at a time,
// briefly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/child/agent_child.h"

namespace quorrin::registry {

std::optional<std::string> agent_session_id(const child::AgentChild& c);
// "turn", "workflow", "task", or none; the first rule that holds wins.
std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c, uint64_t now_ms);
std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c);
bool agent_busy(const child::AgentChild& c);
// Busy, or the adapter has work it will start by itself (an armed
// auto-continue that is going to send something).
bool agent_busy_for_retire(const child::AgentChild& c);

}  // namespace quorrin::registry
