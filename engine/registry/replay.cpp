/*
 * Rebuilds an agent's current state as an ordered list of messages, read from the child's own
 * cells and from its harness, which is asked for one part at a time. replay_build joins the
 * pieces, and the order in which it appends them is the order of the resulting list. The turn
 * state and the pending requests come from the same helpers that are declared for use on their
 * own, so both paths give the same messages for the same state.
 */
#include "engine/registry/replay.h"

#include "base/log/log.h"
#include "engine/registry/activity.h"

namespace quorrin::registry {

namespace {

namespace srv = protocol::server;
namespace bj = boost::json;

protocol::ServerMsg event_of(bj::value v) { return srv::Event{protocol::make_payload(std::move(v))}; }

}  // namespace

// Asks for the same part as replay_build does, but with an empty label and false as the last
// argument, where the full replay passes the sender's label and true.
MsgList replay_activity_events(const child::AgentChild& c) {
  return c.harness->replay(c, child::ReplayPart::activity, {}, false);
}

protocol::ServerMsg replay_turn_state(const child::AgentChild& c) {
  // A clock that holds a value means a running turn, and that value travels in the message; an
  // empty one gives TurnIdle.
  if (auto at = c.turn_clock->get()) return srv::TurnStarted{*at};
  return srv::TurnIdle{false};
}

// Permission records come first and are wrapped as events here; the harness's own requests follow
// as they are. Either source may be empty.
MsgList replay_request_events(const child::AgentChild& c) {
  MsgList out;
  for (auto& p : c.pending_permissions->get()) out.push_back(event_of(std::move(p.record)));
  for (auto& m : c.harness->replay(c, child::ReplayPart::requests, {}, false)) out.push_back(std::move(m));
  return out;
}

MsgList replay_build(const child::AgentChild& c, std::string_view sender_label) {
  MsgList out;
  const std::string& agent = c.agent_id;
  // Without a session id the list simply starts with the opening records.
  if (auto sid = agent_session_id(c)) out.push_back(srv::Session{std::move(*sid)});
  for (auto& m : c.harness->replay(c, child::ReplayPart::opening, sender_label, true)) out.push_back(std::move(m));
  if (auto models = c.models->get(); !models.empty()) {
    srv::Models m;
    for (auto& x : models) m.models.push_back({std::move(x.family), std::move(x.resolved)});
    // Logged before the move below, which would leave m without its families to count.
    log::info("tillerd.subscribe_replay_models").kv("agent", agent).kv("families", m.models.size());
    out.push_back(std::move(m));
  }
  MsgList status = c.harness->replay(c, child::ReplayPart::status, sender_label, true);
  if (!status.empty()) log::info("tillerd.subscribe_replay_status").kv("agent", agent).kv("frames", status.size());
  for (auto& m : status) out.push_back(std::move(m));
  for (auto& m : c.harness->replay(c, child::ReplayPart::activity, sender_label, true)) out.push_back(std::move(m));
  protocol::ServerMsg turn = replay_turn_state(c);
  if (std::holds_alternative<srv::TurnStarted>(turn)) {
    log::info("tillerd.subscribe_replay_turn").kv("agent", agent);
  } else if (log::debug_enabled()) {
    log::debug("tillerd.subscribe_replay_idle").kv("agent", agent);
  }
  // One turn message is appended on every replay, idle or not, so the list is never empty.
  out.push_back(std::move(turn));
  for (auto& m : c.harness->replay(c, child::ReplayPart::closing, sender_label, true)) out.push_back(std::move(m));
  MsgList requests = replay_request_events(c);
  if (!requests.empty()) log::info("tillerd.subscribe_replay_requests").kv("agent", agent).kv("count", requests.size());
  for (auto& m : requests) out.push_back(std::move(m));
  return out;
}

}  // namespace quorrin::registry
