// The `op` argument of `gui_mcp`: one operation on an MCP server of a chat
// agent's harness, tagged by "kind". The engine reads the same object, so
// the UI form and the wire form are one format.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace quorrin::agents {

struct McpStatus {
  bool operator==(const McpStatus&) const = default;
};
struct McpAuthenticate {
  std::string server_name;
  bool operator==(const McpAuthenticate&) const = default;
};
struct McpSubmitCallback {
  std::string server_name, callback_url;
  bool operator==(const McpSubmitCallback&) const = default;
};
struct McpReconnect {
  std::string server_name;
  bool operator==(const McpReconnect&) const = default;
};
struct McpToggle {
  std::string server_name;
  bool enabled = false;
  bool operator==(const McpToggle&) const = default;
};
struct McpClearAuth {
  std::string server_name;
  bool operator==(const McpClearAuth&) const = default;
};
using McpOp = std::variant<McpStatus, McpAuthenticate, McpSubmitCallback, McpReconnect, McpToggle, McpClearAuth>;

// The reader's message on refusal ("missing field `kind`", "unknown variant
// `Status`, expected one of ...").
std::expected<McpOp, std::string> mcp_op_read(const boost::json::value& v);
// The variant's word ("status", "toggle", ...).
std::string_view mcp_op_word(const McpOp& op);

}  // namespace quorrin::agents
