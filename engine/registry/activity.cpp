#include "engine/registry/activity.h"

#include "engine/wire/claude_child.h"

namespace quorrin::registry {

std::optional<std::string> agent_session_id(const child::AgentChild& c) { return c.session_id->get(); }

bool agent_turn_recent(const child::AgentChild& c, uint64_t now_ms) {
  child::SelfStart mark = c.self_start->get();
  if (!mark.armed) return false;
  if (now_ms == 0) return true;  // a clock before 1970 cannot tell
  uint64_t since = now_ms > mark.at_ms ? now_ms - mark.at_ms : 0;
  return since < kTurnRecentMs;
}

bool agent_workflow_running(const child::AgentChild& c) {
  // Only Claude children keep a workflow record in this build; the wire
  // adapters' own workflow state joins here when they exist.
  return c.workflow->with([](const std::optional<child::Workflow>& w) { return w.has_value(); });
}

std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c, uint64_t now_ms) {
  if (c.turn_clock->get().has_value()) return "turn";
  if (agent_turn_recent(c, now_ms)) return "turn";
  if (agent_workflow_running(c)) return "workflow";
  if (!c.open_tasks->with([](const std::set<std::string>& t) { return t.empty(); })) return "task";
  return std::nullopt;
}

std::optional<std::string_view> agent_busy_reason(const child::AgentChild& c) {
  return agent_busy_reason(c, child::unix_millis_now());
}

bool agent_busy(const child::AgentChild& c) { return agent_busy_reason(c).has_value(); }

bool agent_busy_for_retire(const child::AgentChild& c) {
  return agent_busy(c) || wire::claude_auto_continue_pending(c);
}

uint64_t agent_open_task_count(const child::AgentChild& c) {
  child::BgShells shells = c.bg_shells->get();
  return c.open_tasks->with([&](const std::set<std::string>& tasks) {
    if (shells.open.empty()) return static_cast<uint64_t>(tasks.size());
    uint64_t n = 0;
    for (const auto& id : tasks) {
      bool plain_shell = shells.open.count(id) && !shells.subagent.count(id);
      if (!plain_shell) ++n;
    }
    return n;
  });
}

bool agent_has_wire_child(const child::AgentChild& c) { return c.wire.kind != child::WireKind::claudeStreamJson; }

}  // namespace quorrin::registry
