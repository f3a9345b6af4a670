#include "engine/server/handlers/agent_requests.h"

#include <boost/json.hpp>

#include "base/log/log.h"
#include "engine/child/agent_child.h"
#include "engine/protocol/handshake.h"
#include "engine/protocol/mcp_control.h"
#include "engine/server/handlers/dispatch.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace bj = boost::json;
namespace client = protocol::client;
namespace srv = protocol::server;

constexpr std::string_view kBeingReleased = "claude child for this agent is being released";

asio::awaitable<void> refuse(ConnSession& s, const std::string& agent, std::string code, std::string message,
                             std::optional<std::string> message_id = std::nullopt) {
  ServerMsg e = protocol::error_msg(std::move(code), std::move(message), std::nullopt, std::move(message_id));
  co_await conn_send_msg(*s.conn, std::string_view(agent), e);
}

// Delivers the message or says why not. The registry is consulted once;
// what follows writes only to this child's own queue and cells, so messages
// for one agent keep their order and never wait on each other.
std::optional<child::RequestRefusal> user_message_handle(ServerState& state, const std::string& agent,
                                                         const protocol::ClientMsg& msg, const std::string& label) {
  registry::AgentRef a = state.registry->get_agent(agent);
  if (!a) return child::RequestRefusal{"noChild", std::string(kNoChildMessage)};
  if (a->releasing()) return child::RequestRefusal{"noChild", std::string(kBeingReleased)};
  if (!a->alive()) {
    state.registry->remove_agent(a, false);
    return child::RequestRefusal{"noChild", std::string(kNoChildMessage)};
  }
  // The sender of every message that reaches the child's route is the one
  // the browser relay drives for, delivered or not.
  const child::AgentChild& c = *a->child;
  c.routed_sender->set(label);
  if (auto r = c.harness->request(c, msg, label); !r) return std::move(r.error());
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> agent_request(ConnSession& s, const std::string& agent, protocol::ClientMsg& msg) {
  ServerState& state = *s.state;
  if (auto* m = std::get_if<client::UserMessage>(&msg)) {
    auto refusal = user_message_handle(state, agent, msg, s.conn->sender_label());
    if (!refusal) co_return;
    if (refusal->code == "childBusy") log::warn("tillerd.user_message_refused").kv("agent", agent).kv("reason", "childBusy");
    co_await refuse(s, agent, std::move(refusal->code), std::move(refusal->message), m->message_id);
    co_return;
  }

  // Request ids the app chooses are checked before anything else.
  if (auto* m = std::get_if<client::Mcp>(&msg); m && !protocol::request_id_ok(m->request_id)) {
    co_await refuse(s, agent, "badRequest", "invalid mcp request id");
    co_return;
  }
  if (auto* m = std::get_if<client::CodexConfig>(&msg); m && !protocol::request_id_ok(m->request_id)) {
    co_await refuse(s, agent, "badRequest", "invalid codex config request id");
    co_return;
  }

  registry::AgentRef a = state.registry->get_live_agent(agent);
  if (!a) {
    if (auto* m = std::get_if<client::CodexConfig>(&msg)) {
      ServerMsg e = protocol::control_response_failure(m->request_id, "no live codex child for this agent");
      co_await conn_send_msg(*s.conn, std::string_view(agent), e);
    } else {
      co_await refuse(s, agent, "noChild", std::string(kNoChildMessage));
    }
    co_return;
  }
  const child::AgentChild& c = *a->child;
  auto r = c.harness->request(c, msg, s.conn->sender_label());
  if (!r) {
    child::RequestRefusal f = std::move(r.error());
    // The app reads a failed configuration request as its control_response.
    if (auto* m = std::get_if<client::CodexConfig>(&msg)) {
      ServerMsg e = protocol::control_response_failure(m->request_id, f.message);
      co_await conn_send_msg(*s.conn, std::string_view(agent), e);
      co_return;
    }
    // An effort or an MCP request the child cannot take is answered
    // noChild, busy or not, whatever the harness.
    if (f.code == "childBusy" && (std::holds_alternative<client::SetEffort>(msg) || std::holds_alternative<client::Mcp>(msg)))
      f.code = "noChild";
    co_await refuse(s, agent, std::move(f.code), std::move(f.message));
  } else if (*r) {
    co_await conn_send_msg(*s.conn, std::string_view(agent), **r);
  }
}

bool agent_interrupt_for_retire(const child::AgentChild& c) {
  protocol::ClientMsg interrupt = client::Interrupt{true};
  return c.harness->request(c, interrupt, {}).has_value();
}

}  // namespace quorrin::server
