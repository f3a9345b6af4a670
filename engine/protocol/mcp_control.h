// MCP operations carried out by a Claude Code harness: the control request
// line for each operation, and the compact server list the app receives in
// place of the harness's own answer to a status request; and the error form
// of the answer to an MCP or Codex settings request of the app.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::protocol {

// {"type":"control_request","request_id":…,"request":{"subtype":…,…}}, no newline.
std::string mcp_control_request(std::string_view request_id, const McpOp& op);

// Rewrites the harness's control_response to a status request. Never fails:
// missing or ill-typed parts become absent or null.
boost::json::value mcp_status_reply(const boost::json::value& record);

// "scheme://host[:port]" of a URL, or none: no user information, path,
// query or fragment ever leaves.
std::optional<std::string> url_scheme_host(std::string_view url);

// The agent event that answers an app's request with a failure:
// {"type":"control_response","response":{"subtype":"error","request_id":…,"error":…}}.
ServerMsg codex_config_error_event(std::string_view request_id, std::string_view text);
// Its text for a Codex settings request to an agent of another harness.
inline constexpr std::string_view kCodexConfigNeedsCodex = "the Codex settings dialog needs a Codex thread";

}  // namespace quorrin::protocol
