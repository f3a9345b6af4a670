#include "engine/registry/replay.h"

#include "base/log/log.h"
#include "engine/registry/activity.h"
#include "engine/wire/claude_child.h"

namespace quorrin::registry {

namespace {

namespace srv = protocol::server;
namespace bj = boost::json;

protocol::ServerMsg event_of(bj::value v) { return srv::Event{protocol::make_payload(std::move(v))}; }

}  // namespace

MsgList replay_task_events(const child::AgentChild& c) {
  MsgList out;
  for (auto& r : wire::claude_task_replay(c)) out.push_back(event_of(std::move(r)));
  return out;
}

MsgList replay_workflow_events(const child::AgentChild& c) {
  MsgList out;
  auto w = c.workflow->get();
  if (!w) return out;
  out.push_back(event_of(w->start));
  if (w->last_update) out.push_back(event_of(*w->last_update));
  return out;
}

protocol::ServerMsg replay_turn_state(const child::AgentChild& c) {
  if (auto at = c.turn_clock->get()) return srv::TurnStarted{*at};
  return srv::TurnIdle{false};
}

MsgList replay_request_events(const child::AgentChild& c) {
  MsgList out;
  for (auto& p : c.pending_permissions->get()) out.push_back(event_of(std::move(p.record)));
  return out;
}

MsgList replay_build(const child::AgentChild& c, std::string_view sender_label) {
  MsgList out;
  const std::string& agent = c.agent_id;
  if (auto sid = agent_session_id(c)) out.push_back(srv::Session{std::move(*sid)});
  if (auto init = c.init_record->get()) {
    out.push_back(event_of(std::move(*init)));
    log::info("tillerd.subscribe_replay_init").kv("agent", agent);
  }
  if (auto models = c.models->get(); !models.empty()) {
    srv::Models m;
    for (auto& x : models) m.models.push_back({std::move(x.family), std::move(x.resolved)});
    log::info("tillerd.subscribe_replay_models").kv("agent", agent).kv("families", m.models.size());
    out.push_back(std::move(m));
  }
  // Status slots belong to the JSON-RPC adapters; a Claude child has none.
  MsgList tasks = replay_task_events(c);
  if (!tasks.empty()) log::info("tillerd.subscribe_replay_tasks").kv("agent", agent).kv("records", tasks.size());
  for (auto& m : tasks) out.push_back(std::move(m));
  MsgList workflow = replay_workflow_events(c);
  if (!workflow.empty()) {
    log::info("tillerd.subscribe_replay_workflow").kv("agent", agent).kv("progress", workflow.size() > 1 ? "yes" : "no");
  }
  for (auto& m : workflow) out.push_back(std::move(m));
  protocol::ServerMsg turn = replay_turn_state(c);
  if (std::holds_alternative<srv::TurnStarted>(turn)) {
    log::info("tillerd.subscribe_replay_turn").kv("agent", agent);
  } else if (log::debug_enabled()) {
    log::debug("tillerd.subscribe_replay_idle").kv("agent", agent);
  }
  out.push_back(std::move(turn));
  if (auto status = wire::auto_continue_replay_status(c)) {
    const bj::value* state = status->is_object() ? status->get_object().if_contains("state") : nullptr;
    if (state && state->is_string() && state->get_string() == "armed") {
      log::info("tillerd.subscribe_replay_auto_continue").kv("agent", agent);
    }
    out.push_back(event_of(std::move(*status)));
  }
  if (auto slot = c.replay_slot->get()) {
    if (!slot->client_id || *slot->client_id != sender_label) {
      log::info("tillerd.subscribe_replay_user").kv("agent", agent);
      out.push_back(event_of(std::move(slot->record)));
    }
  }
  MsgList requests = replay_request_events(c);
  if (!requests.empty()) log::info("tillerd.subscribe_replay_requests").kv("agent", agent).kv("count", requests.size());
  for (auto& m : requests) out.push_back(std::move(m));
  return out;
}

}  // namespace quorrin::registry
