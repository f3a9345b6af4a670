// The mcp-bridge mode: a stdio MCP server for a harness that can only start
// MCP servers as child processes. One JSON-RPC message per input line is
// POSTed to the engine's MCP endpoint (a unix socket and request path, or a
// loopback URL) on a fresh connection with the bearer token from the
// environment, and each answer is written as one line.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorrin::mcp {

struct BridgeTcp {
  std::string host;  // "127.0.0.1", "localhost" or "::1"
  uint16_t port = 0;
  std::string path;
};
struct BridgeSocket {
  std::string socket_path;
  std::string path;
};
using BridgeEndpoint = std::variant<BridgeTcp, BridgeSocket>;

struct BridgeArgs {
  std::optional<std::string> url;
  std::optional<BridgeSocket> socket;
  std::string token_var = "QUORRIN_BROWSER_MCP_TOKEN";
};

struct BridgeState {
  std::optional<std::string> protocol_version;
};

// What the bridge reads of an answer's head (the bytes before its blank
// line): the status, the second word (one "+" allowed), and the first
// Content-Length line whose value is a decimal number; other lines are
// skipped. None when the status is not such a number.
struct BridgeHead {
  uint16_t status = 0;
  std::optional<uint64_t> content_length;
};
std::optional<BridgeHead> bridge_response_head(std::string_view head);

std::string bridge_usage();
// The arguments after "mcp-bridge"; an error text (the usage line, or
// "unexpected argument: …"). `token_var` is set even on error.
std::variant<BridgeArgs, std::string> bridge_args_parse(const std::vector<std::string>& args, std::string& token_var);
std::variant<BridgeEndpoint, std::string> bridge_url_parse(std::string_view url);
std::string bridge_request_text(const BridgeEndpoint& ep, std::string_view token, std::string_view body,
                                const std::optional<std::string>& version);
std::optional<std::string> bridge_status_answer(uint16_t status, std::string_view body, const boost::json::value& id);
std::string bridge_rpc_error_text(const boost::json::value& id, int64_t code, std::string_view message);
std::optional<std::string> bridge_handle_line(const BridgeEndpoint& ep, std::string_view token, BridgeState& st,
                                              std::string_view line, std::ostream& err);
// The mode: exit status 0 or 2.
int mcp_bridge_run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace quorrin::mcp
