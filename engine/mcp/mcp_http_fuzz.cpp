// Feeds arbitrary bytes to the MCP endpoint's readers the way it serves a
// request: the head up to its blank line, the rest as the body, the checks
// with one known agent, and the local JSON-RPC answer of an admitted body.
// An admitted request names that agent and carries its token; every answer
// is a JSON object that writes back as valid JSON.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/mcp/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin::mcp;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  auto head = mcp_http_parse_head(bytes.substr(0, end + 4));
  if (!head) return 0;
  for (const auto& [k, v] : head->headers)
    for (char c : k)
      if (c >= 'A' && c <= 'Z') std::abort();
  auto checked = mcp_http_check(*head, bytes.substr(end + 4), [](std::string_view agent) -> std::optional<std::string> {
    if (agent == "a1") return std::string("tok");
    return std::nullopt;
  });
  auto* ok = std::get_if<McpAdmitted>(&checked);
  if (!ok) return 0;
  if (ok->agent_id != "a1" || head->method != "POST") std::abort();
  McpRpcOutcome out = mcp_http_rpc(ok->body);
  if (out.kind == McpRpcOutcome::Answered) {
    if (!out.body.is_object()) std::abort();
    boost::system::error_code ec;
    (void)boost::json::parse(boost::json::serialize(out.body), ec);
    if (ec) std::abort();
  }
  return 0;
}
