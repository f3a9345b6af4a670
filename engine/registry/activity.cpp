/*
 * An open turn answers "turn" before the harness adapter is asked for its own reason. The overload
 * without a time reads the clock, and the yes-or-no answers build on it.
 */
#include "engine/registry/activity.h"

#include "base/time/clock.h"

namespace quorrin::registry {

std::optional<std::string> agent_session_id(const child::AgentChild& c) { return c.session_id->get(); }

std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c, uint64_t now_ms) {
  if (c.turn_clock->get().has_value()) return "turn";
  return c.harness->busy_reason(c, now_ms);
}

std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c) {
  return agent_busy_reason(c, time::unix_ms_now());
}

bool agent_busy(const child::AgentChild& c) { return agent_busy_reason(c).has_value(); }

// The adapter is asked for pending work only when the child isn't busy.
bool agent_busy_for_retire(const child::AgentChild& c) { return agent_busy(c) || c.harness->pending_work(c); }

}  // namespace quorrin::registry
