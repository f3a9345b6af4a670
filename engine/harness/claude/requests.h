// What the engine's per-agent requests do to a Claude Code child: the user
// turn (with its deferral while an auto-continue is armed), the live
// settings (interrupt, model, effort, permission mode, rename with re-mint,
// auto-resume), the MCP operations, and the app's answers to the child's
// own control requests. Every write is bounded: a child that does not read
// its input is refused with ChildBusy, never waited for.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/child/agent_child.h"
#include "engine/child/child_error.h"
#include "engine/harness/claude/state.h"
#include "engine/protocol/client_msg.h"

namespace quorrin::claude {

using child::ChildError;


// A user message for a Claude child: written as a stream-json user record
// (its uuid mapped to the sender label for the echo rule), or deferred
// while an auto-continue is armed.
std::expected<void, ChildError> claude_user_message_route(const child::AgentChild& c,
                                                          const boost::json::value& content,
                                                          const std::string& sender_label,
                                                          const std::optional<std::string>& message_id);

// Control requests; each answers the request id it used.
std::expected<std::string, ChildError> claude_interrupt(const child::AgentChild& c, bool cancel_queued);
std::expected<std::string, ChildError> claude_set_model(const child::AgentChild& c, std::string_view model);
std::expected<std::string, ChildError> claude_set_effort(const child::AgentChild& c, std::string_view level);
std::expected<std::string, ChildError> claude_set_permission_mode(const child::AgentChild& c, std::string_view mode);
std::expected<void, ChildError> claude_rename(const child::AgentChild& c, std::string_view title, bool remint);
void claude_set_auto_resume(const child::AgentChild& c, std::optional<bool> enabled);

std::expected<void, ChildError> claude_mcp_handle(const child::AgentChild& c, std::string_view request_id,
                                                  const protocol::McpOp& op);
std::string_view mcp_op_name(const protocol::McpOp& op);

// The app's answer to a request the child made (Claude and Muse): a
// pending prompt it answers is removed once the line is queued.
std::expected<void, ChildError> control_response_deliver(const child::AgentChild& c,
                                                         const boost::json::value& payload);

// The app's answer, delivered once: a second answer to the same request
// (two windows answering one prompt) is dropped as Duplicate. Payloads
// without response.request_id are delivered every time.
enum class ControlResponseOutcome : uint8_t { Delivered, Duplicate };
std::expected<ControlResponseOutcome, ChildError> control_response_handle(const child::AgentChild& c,
                                                                          const boost::json::value& payload);

}  // namespace quorrin::claude
