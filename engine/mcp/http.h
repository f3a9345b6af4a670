// What the engine's MCP endpoint decides from one HTTP request on its own:
// the request head, the admission checks with their refusals, the JSON-RPC
// answers it gives itself (initialize, ping, tools/list) and the error
// objects. Pure functions; the serving task is endpoint.h's.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/net/http.h"

namespace quorrin::mcp {

inline constexpr size_t kMcpBodyLimit = 1'048'576;       // read and checked
inline constexpr size_t kMcpDeclaredLimit = 1'049'600;   // declared, before anything is read

using McpHeaderMap = std::map<std::string, std::string>;

struct McpHead {
  std::string method;
  std::string target;
  McpHeaderMap headers;
};

enum class McpRefusal : uint8_t {
  methodNotAllowed,
  tooLarge,
  unknownAgent,
  unauthorized,
  badOrigin,
  notAcceptable,
  badVersion,
  badRequest
};

std::string_view mcp_refusal_word(McpRefusal r);
uint16_t mcp_refusal_status(McpRefusal r);
// {"error":"<word>"}
std::string mcp_refusal_body(McpRefusal r);

struct McpAdmitted {
  std::string agent_id;
  boost::json::value body;
};

using McpTokenLookup = std::function<std::optional<std::string>(std::string_view agent_id)>;

// The head's bytes (request line and field lines, each ended by CR LF):
// the method before the request line's first space, the target up to the
// next space (none without a space or with an empty target); every later
// line with a ":" a field, its name trimmed and lower-cased, its value
// trimmed, a later one of a name replacing an earlier one (Authorization
// too); lines without ":" are passed over.
std::optional<McpHead> mcp_http_parse_head(std::string_view head);
// The paths the listener hands to the endpoint.
bool mcp_http_is_path(std::string_view path);
std::optional<std::string_view> mcp_http_agent_from_path(std::string_view target);
bool mcp_http_origin_allowed(std::string_view origin);
std::variant<McpAdmitted, McpRefusal> mcp_http_check(const McpHead& head, std::string_view body,
                                                     const McpTokenLookup& tokens);
// The refusals the head decides alone, in the order of mcp_http_check:
// the method, the declared length, the agent and its bearer token. A
// request refused here is answered before any of its body is read.
std::optional<McpRefusal> mcp_http_check_head(const McpHead& head, const McpTokenLookup& tokens);

// Accepted: 202 with an empty body. Answered: 200 with `body`. Relay: a
// tools/call the endpoint relays to the app.
struct McpRpcOutcome {
  enum Kind : uint8_t { Accepted, Answered, Relay } kind = Accepted;
  boost::json::value body;
};
McpRpcOutcome mcp_http_rpc(const boost::json::value& body);
boost::json::value mcp_http_rpc_error(const boost::json::value& id, int64_t code, std::string_view message);

// Decimal with one leading "+"; none for anything else (or past 64 bits).
std::optional<uint64_t> mcp_decimal(std::string_view text);

}  // namespace quorrin::mcp
