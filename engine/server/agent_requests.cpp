/*
 * Carries out the requests an app makes of one agent's child: messages, live settings, control
 * responses, MCP and Codex config. agent_request picks the path by message type and child kind;
 * the wire functions it calls do the work on the child, and failures come back as values rather
 * than exceptions. A user message makes its own registry lookup and can be told that the child is
 * being released, while the rest share one lookup of a live agent. Failures mostly reach the app
 * as error messages, but a Codex config request gets a control_response event once its id has
 * passed the check. On success nothing is sent from here.
 */
#include "engine/server/agent_requests.h"

#include <boost/json.hpp>

#include "base/log/log.h"
#include "engine/child/agent_child.h"
#include "engine/protocol/handshake.h"
#include "engine/server/dispatch.h"
#include "engine/server/runtime.h"
#include "engine/server/state.h"
#include "engine/wire/claude_requests.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace bj = boost::json;
namespace client = protocol::client;
namespace srv = protocol::server;
using wire::ChildError;

constexpr std::string_view kBeingReleased = "claude child for this agent is being released";

struct Refusal {
  std::string code;
  std::string message;
};

// A handler's failure as the app sees it: "childBusy" when the child does
// not read its input, "noChild" for anything else.
Refusal error_refusal(const ChildError& e) { return {std::string(e.code()), e.text()}; }

// The kind `other` makes error_refusal turn this into "noChild", so an unsupported child and an
// absent one share a code and differ only in the text.
ChildError no_adapter(const child::AgentChild& c) {
  return {child::ChildErrorKind::other,
          "this engine has no adapter for a " + std::string(child::wire_kind_word(c.wire.kind)) + " child",
          std::nullopt};
}

bool is_claude(const child::AgentChild& c) { return c.wire.kind == child::WireKind::claudeStreamJson; }

// The failure of a Codex-side request, as the control_response event the
// app reads for it.
ServerMsg control_response_failure(const std::string& request_id, std::string_view text) {
  // The request id sits inside the nested response object, so the app can match the failure to its
  // request. For id "r1" the payload is
  // {"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"..."}}.
  bj::object response{{"subtype", "error"}, {"request_id", request_id}, {"error", text}};
  return srv::Event{protocol::make_payload(bj::object{{"type", "control_response"}, {"response", std::move(response)}})};
}

std::expected<void, ChildError> user_message_route(const registry::AgentEntry& a, const bj::value& content,
                                                   const std::string& label,
                                                   const std::optional<std::string>& message_id) {
  if (!is_claude(*a.child)) return std::unexpected(no_adapter(*a.child));
  return wire::claude_user_message_route(*a.child, content, label, message_id);
}

// Delivers the message or says why not. The registry is consulted once;
// what follows writes only to this child's own queue and cells, so messages
// for one agent keep their order and never wait on each other.
std::optional<Refusal> user_message_handle(ServerState& state, const std::string& agent, const bj::value& content,
                                           const std::string& label, const std::optional<std::string>& message_id) {
  registry::AgentRef a = state.registry->get_agent(agent);
  if (!a) return Refusal{"noChild", std::string(kNoChildMessage)};
  // Tested before alive(), so an entry whose release is under way gets its own message and is not
  // removed from the registry here, even if its child has already ended.
  if (a->releasing()) return Refusal{"noChild", std::string(kBeingReleased)};
  if (!a->alive()) {
    // The child has ended but its entry is still registered. Dropping it now lets the next message
    // for this agent stop at the lookup above.
    state.registry->remove_agent(a, false);
    return Refusal{"noChild", std::string(kNoChildMessage)};
  }
  if (auto r = user_message_route(*a, content, label, message_id); !r) return error_refusal(r.error());
  // An empty result means the route accepted the message; agent_request then sends the app
  // nothing.
  return std::nullopt;
}

// `agent` is held by reference across the suspension, so callers must await this at once, as those
// below do. The strings are taken by value because they are moved into the message, which lives in
// the coroutine's frame until the send is done.
asio::awaitable<void> refuse(ConnSession& s, const std::string& agent, std::string code, std::string message,
                             std::optional<std::string> message_id = std::nullopt) {
  ServerMsg e = protocol::error_msg(std::move(code), std::move(message), std::nullopt, std::move(message_id));
  co_await conn_send_msg(*s.conn, std::string_view(agent), e);
}

// The Claude control requests of the live settings, by kind.
std::expected<void, ChildError> live_setting(const child::AgentChild& c, const protocol::ClientMsg& msg) {
  // One check covers the five settings, since each is written as a Claude request.
  if (!is_claude(c)) return std::unexpected(no_adapter(c));
  // Starts out as a success holding an empty string. A message type without a branch below would
  // therefore be reported as done with nothing written, so a new setting needs its branch here.
  std::expected<std::string, ChildError> r;
  if (auto* m = std::get_if<client::Interrupt>(&msg)) {
    r = wire::claude_interrupt(c, m->cancel_queued);
  } else if (auto* m = std::get_if<client::SetModel>(&msg)) {
    r = wire::claude_set_model(c, m->model);
  } else if (auto* m = std::get_if<client::SetEffort>(&msg)) {
    r = wire::claude_set_effort(c, m->level);
  } else if (auto* m = std::get_if<client::SetPermissionMode>(&msg)) {
    r = wire::claude_set_permission_mode(c, m->mode);
  } else if (auto* m = std::get_if<client::RenameSession>(&msg)) {
    return wire::claude_rename(c, m->title, m->remint);
  }
  // The string a successful request returns is dropped; callers learn only whether it failed.
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Must agree with the branches of agent_request: its last branch hands whatever it has not matched
// to live_setting, which knows only five of these types.
bool agent_request_kind(const protocol::ClientMsg& m) {
  return std::holds_alternative<client::UserMessage>(m) || std::holds_alternative<client::Interrupt>(m) ||
         std::holds_alternative<client::ControlResponse>(m) || std::holds_alternative<client::SetPermissionMode>(m) ||
         std::holds_alternative<client::SetModel>(m) || std::holds_alternative<client::SetEffort>(m) ||
         std::holds_alternative<client::SetAutoResume>(m) || std::holds_alternative<client::RenameSession>(m) ||
         std::holds_alternative<client::WorkflowCancel>(m) || std::holds_alternative<client::Mcp>(m) ||
         std::holds_alternative<client::CodexConfig>(m);
}

asio::awaitable<void> agent_request(ConnSession& s, const std::string& agent, protocol::ClientMsg& msg) {
  ServerState& state = *s.state;
  if (auto* m = std::get_if<client::UserMessage>(&msg)) {
    // Handled ahead of the shared lookup because user_message_handle does its own, with a separate
    // answer for a child being released.
    auto refusal = user_message_handle(state, agent, m->content, s.conn->sender_label(), m->message_id);
    if (!refusal) co_return;
    // Logged before the refusal's strings are moved out below.
    if (refusal->code == "childBusy")
      log::warn("tillerd.user_message_refused").kv("agent", agent).kv("reason", refusal->message);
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
      ServerMsg e = control_response_failure(m->request_id, "no live codex child for this agent");
      co_await conn_send_msg(*s.conn, std::string_view(agent), e);
    } else {
      co_await refuse(s, agent, "noChild", std::string(kNoChildMessage));
    }
    co_return;
  }
  // `c` refers to the child reached through `a`, so `a` has to stay in scope across the co_awaits
  // that follow.
  const child::AgentChild& c = *a->child;

  if (auto* m = std::get_if<client::SetAutoResume>(&msg)) {
    // Yields no result to check, so the app gets no answer from here.
    wire::claude_set_auto_resume(c, m->enabled);
  } else if (std::holds_alternative<client::WorkflowCancel>(msg)) {
    // Workflow runs are a Rere Doru matter; the other harnesses have none.
    if (c.wire.kind != child::WireKind::museMsp) {
      co_await refuse(s, agent, "notAMuseAgent", "workflow cancel is only for a muse thread");
    } else {
      Refusal r = error_refusal(no_adapter(c));
      co_await refuse(s, agent, std::move(r.code), std::move(r.message));
    }
  } else if (auto* m = std::get_if<client::Mcp>(&msg)) {
    if (c.wire.kind == child::WireKind::museMsp) {
      co_await refuse(s, agent, "badRequest", "mcp is not available on a muse thread");
      co_return;
    }
    auto r = is_claude(c) ? wire::claude_mcp_handle(c, m->request_id, m->op)
                          : std::expected<void, ChildError>(std::unexpected(no_adapter(c)));
    // The code is fixed, unlike in the branches that use error_refusal: a child too busy to read
    // its input is also reported as "noChild", and only the text tells the cases apart.
    if (!r) co_await refuse(s, agent, "noChild", r.error().text());
  } else if (auto* m = std::get_if<client::CodexConfig>(&msg)) {
    if (c.wire.kind != child::WireKind::codexAppServer) {
      // Published on the agent's hub, so it goes to the hub's subscribers; the branch below
      // answers only the connection that asked.
      a->hub->publish(control_response_failure(m->request_id, "the Codex settings dialog needs a Codex thread"));
    } else {
      ServerMsg e = control_response_failure(m->request_id, no_adapter(c).text());
      co_await conn_send_msg(*s.conn, std::string_view(agent), e);
    }
  } else if (auto* m = std::get_if<client::ControlResponse>(&msg)) {
    // Only a Codex child is turned away here; other kinds go on to the shared handler. The result
    // type is spelled out so that both arms of the conditional agree.
    auto r = c.wire.kind == child::WireKind::codexAppServer
                 ? std::expected<wire::ControlResponseOutcome, ChildError>(std::unexpected(no_adapter(c)))
                 : wire::control_response_handle(c, m->payload);
    if (!r) {
      Refusal f = error_refusal(r.error());
      co_await refuse(s, agent, std::move(f.code), std::move(f.message));
    } else if (*r == wire::ControlResponseOutcome::Duplicate) {
      // A second answer to the same request counts as success: it is logged and the app is not
      // told.
      log::info("tillerd.control_response_dropped").kv("agent", agent).kv("reason", "alreadyAnswered");
    }
  } else {
    // interrupt, setModel, setEffort, setPermissionMode, renameSession
    auto r = live_setting(c, msg);
    if (!r) {
      Refusal f = error_refusal(r.error());
      // An effort the child cannot take is answered noChild, busy or not.
      if (std::holds_alternative<client::SetEffort>(msg)) f.code = "noChild";
      co_await refuse(s, agent, std::move(f.code), std::move(f.message));
    }
  }
}

// True means the interrupt request was accepted, not that the turn has ended. Other kinds of child
// give false with nothing sent, and a failed request gives false too, its reason dropped. The
// `true` passed on is the cancel_queued argument, which an app's own interrupt sets for itself.
bool agent_interrupt_for_retire(const child::AgentChild& c) {
  if (c.wire.kind != child::WireKind::claudeStreamJson) return false;
  return wire::claude_interrupt(c, true).has_value();
}

}  // namespace quorrin::server
