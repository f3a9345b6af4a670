#include "engine/server/agent_requests.h"

#include <boost/json.hpp>

#include "engine/child/agent_child.h"
#include "engine/protocol/handshake.h"
#include "engine/server/dispatch.h"
#include "engine/server/runtime.h"
#include "engine/wire/claude_requests.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace client = protocol::client;
namespace srv = protocol::server;

// The codexConfig failure: an event carrying a control_response error.
ServerMsg codex_config_failure(const std::string& request_id, std::string_view text) {
  boost::json::object response;
  response["subtype"] = "error";
  response["request_id"] = request_id;
  response["error"] = text;
  boost::json::object payload;
  payload["type"] = "control_response";
  payload["response"] = std::move(response);
  return srv::Event{protocol::make_payload(std::move(payload))};
}

}  // namespace

bool agent_request_kind(const protocol::ClientMsg& m) {
  return std::holds_alternative<client::UserMessage>(m) || std::holds_alternative<client::Interrupt>(m) ||
         std::holds_alternative<client::ControlResponse>(m) || std::holds_alternative<client::SetPermissionMode>(m) ||
         std::holds_alternative<client::SetModel>(m) || std::holds_alternative<client::SetEffort>(m) ||
         std::holds_alternative<client::SetAutoResume>(m) || std::holds_alternative<client::RenameSession>(m) ||
         std::holds_alternative<client::WorkflowCancel>(m) || std::holds_alternative<client::Mcp>(m) ||
         std::holds_alternative<client::CodexConfig>(m);
}

asio::awaitable<void> agent_request(ConnSession& s, const std::string& agent, protocol::ClientMsg& msg) {
  std::optional<std::string_view> to(agent);
  if (auto* m = std::get_if<client::UserMessage>(&msg)) {
    ServerMsg e = protocol::error_msg("noChild", std::string(kNoChildMessage), std::nullopt, m->message_id);
    co_await conn_send_msg(*s.conn, to, e);
  } else if (auto* m = std::get_if<client::Mcp>(&msg)) {
    ServerMsg e = protocol::request_id_ok(m->request_id)
                      ? protocol::error_msg("noChild", std::string(kNoChildMessage))
                      : protocol::error_msg("badRequest", "invalid mcp request id");
    co_await conn_send_msg(*s.conn, to, e);
  } else if (auto* m = std::get_if<client::CodexConfig>(&msg)) {
    ServerMsg e = protocol::request_id_ok(m->request_id)
                      ? codex_config_failure(m->request_id, "no live codex child for this agent")
                      : protocol::error_msg("badRequest", "invalid codex config request id");
    co_await conn_send_msg(*s.conn, to, e);
  } else {
    // interrupt, controlResponse, setPermissionMode, setModel, setEffort,
    // setAutoResume, renameSession, workflowCancel.
    ServerMsg e = protocol::error_msg("noChild", std::string(kNoChildMessage));
    co_await conn_send_msg(*s.conn, to, e);
  }
}

bool agent_interrupt_for_retire(const child::AgentChild& c) {
  if (c.wire.kind != child::WireKind::claudeStreamJson) return false;
  return wire::claude_interrupt(c, true).has_value();
}

}  // namespace quorrin::server
