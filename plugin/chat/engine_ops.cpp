/*
 * Both requests pass their checks before anything is handed on, and a check that fails answers
 * with a short failure word. An MCP operation needs a ready link and an announced feature, then is
 * put into its wire form and sent. The workflow cancel is split: the outer function looks up the
 * agent and its link, and the inner one works only on the kind and control passed in. No state is
 * kept between calls.
 */
#include "plugin/chat/engine_ops.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/engine_link/release.h"
#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::chat {

namespace {

// The last branch takes whatever alternative the tests above leave. A new operation needs its own
// branch, since one with a server_name would otherwise compile and go out as ClearAuth.
protocol::McpOp wire_mcp_op(const McpOp& op) {
  return std::visit(
      [](const auto& o) -> protocol::McpOp {
        using T = std::decay_t<decltype(o)>;
        namespace m = protocol::mcp_op;
        if constexpr (std::is_same_v<T, McpStatus>) return m::Status{};
        else if constexpr (std::is_same_v<T, McpAuthenticate>) return m::Authenticate{o.server_name};
        else if constexpr (std::is_same_v<T, McpSubmitCallback>) return m::SubmitCallback{o.server_name, o.callback_url};
        else if constexpr (std::is_same_v<T, McpReconnect>) return m::Reconnect{o.server_name};
        else if constexpr (std::is_same_v<T, McpToggle>) return m::Toggle{o.server_name, o.enabled};
        else return m::ClearAuth{o.server_name};
      },
      op);
}

}  // namespace

std::expected<void, Failure> chat_mcp_execute(AppState& st, const std::string& agent_id,
                                             const std::string& request_id, const McpOp& op) {
  auto link = engine_link_for_agent(st, agent_id);
  // A link still looking for its engine has announced nothing: that engine
  // is not there, which is not the same as one without MCP.
  if (!link || !el::engine_link_is_ready(*link)) return std::unexpected(Failure("tillerd not connected"));
  auto features = el::engine_link_features(*link);
  if (std::find(features.begin(), features.end(), "mcp") == features.end()) {
    kit::info("gui.mcp").kv("agent", agent_id).kv("op", mcp_op_word(op)).kv("outcome", "unsupported");
    return std::unexpected(Failure("mcpUnsupported"));
  }
  // Logged before the send, so the line marks an attempt; a failed send shows only in the returned
  // failure.
  kit::info("gui.mcp").kv("agent", agent_id).kv("op", mcp_op_word(op));
  if (auto err = el::engine_link_agent_request(*link, agent_id, protocol::client::Mcp{request_id, wire_mcp_op(op)}))
    return std::unexpected(*err);
  return {};
}

std::optional<Failure> chat_workflow_cancel_execute(vz::HarnessKind kind, const harness::MuseWorkflowControl& control,
                                                   std::string_view agent_id, const std::string& run_id) {
  // The first test that applies picks the word and the later ones are not run: a codex agent gets
  // notAMuseAgent whatever the control supports.
  std::optional<std::string> refusal;
  if (kind != vz::HarnessKind::muse) refusal = "notAMuseAgent";
  else if (!control.supported()) refusal = "museWorkflowUnsupported";
  else if (!control.served(agent_id)) refusal = "noChild";
  if (refusal) {
    kit::info("gui.workflow_cancel").kv("agent", agent_id).kv("run", run_id).kv("sent", false).kv("outcome", *refusal);
    return Failure(*refusal);
  }
  // From here the control has been asked, so both log lines say sent=true, even when it reports an
  // error.
  if (auto err = control.cancel(agent_id, run_id)) {
    kit::warn("gui.workflow_cancel").kv("agent", agent_id).kv("run", run_id).kv("sent", true).kv("outcome", *err);
    return Failure(*err);
  }
  kit::info("gui.workflow_cancel").kv("agent", agent_id).kv("run", run_id).kv("sent", true);
  return std::nullopt;
}

std::optional<Failure> chat_workflow_cancel_run(AppState& st, const std::string& agent_id, const std::string& run_id) {
  auto agent = chat_agent_find(st, agent_id);
  if (!agent) return Failure("agent not found");
  auto link = engine_link_for_agent(st, agent_id);
  if (!link) return Failure("tillerd not connected");
  harness::EngineLinkMuseWorkflowControl control(*link, agent_id);
  return chat_workflow_cancel_execute(agent->kind, control, agent_id, run_id);
}

}  // namespace quorrin::agents::chat
