/*
 * Checks the control request text, the rewritten status answer and the URL reduction, each with a
 * table of inputs and exact expected results. The request and status cases compare whole JSON
 * texts, so member order and the difference between null and absent count as well as the values.
 * Status cases pass through the reply helper, which parses, rewrites and writes back in one step.
 */
#include "engine/protocol/mcp_control.h"

#include <gtest/gtest.h>

#include "base/json/tape.h"
#include "base/json/write.h"

namespace quorrin::protocol {
namespace {

// Has one case for each operation, all with the id "r1". The last server name holds a quote, which
// shows that values are escaped, and the Toggle case covers the false branch.
TEST(McpControl, RequestLines) {
  struct Case {
    McpOp op;
    std::string_view text;
  } cases[] = {
      {mcp_op::Status{}, R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_status"}})"},
      {mcp_op::Authenticate{"gh"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_authenticate","serverName":"gh"}})"},
      {mcp_op::SubmitCallback{"gh", "http://x/cb?c=1"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_oauth_callback_url","serverName":"gh","callbackUrl":"http://x/cb?c=1"}})"},
      {mcp_op::Reconnect{"gh"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_reconnect","serverName":"gh"}})"},
      {mcp_op::Toggle{"gh", false},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_toggle","serverName":"gh","enabled":false}})"},
      {mcp_op::ClearAuth{"g\"h"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_clear_auth","serverName":"g\"h"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_control_request("r1", c.op), c.text);
}

// Dereferences the parse result unchecked, so each record given here must be valid JSON.
std::string reply(std::string_view record) { return json::to_text(mcp_status_reply(*json::parse_value(record))); }

// Goes from a well-formed answer to ever less fitting ones: no inner response, an object where the
// list belongs, a string error that displaces the servers, a numeric error that does not, list
// elements of wrong types, and a root that is an array. In the large case the url loses "u:p@" and
// everything from "/v1" on, and three tools become toolCount 3.
TEST(McpControl, StatusReply) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"mcpServers":[]}}})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"mcpServers":[]}}})"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r"}})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"mcpServers":[]}}})"},
      {R"({"response":{"request_id":"r","response":{"mcpServers":{"a":1}}}})",
       R"({"type":"control_response","response":{"subtype":null,"request_id":"r","response":{"mcpServers":[]}}})"},
      {R"({"response":{"subtype":"error","request_id":"r","error":"boom","response":{"mcpServers":[{"name":"x"}]}}})",
       R"({"type":"control_response","response":{"subtype":"error","request_id":"r","error":"boom"}})"},
      {R"({"response":{"subtype":"s","request_id":"r","error":5,"response":{"mcpServers":[{"name":"x"}]}}})",
       R"({"type":"control_response","response":{"subtype":"s","request_id":"r","response":{"mcpServers":[{"name":"x"}]}}})"},
      {R"({"response":{"subtype":"s","request_id":"r","response":{"mcpServers":[
          {"secret":"k","name":"gh","status":"connected","config":{"type":"http","url":"https://u:p@api.example.com:8443/v1?t=1#f","headers":{"a":"b"}},"tools":[1,2,3]},
          {"name":5,"tools":[]},
          7,
          {"config":{"url":"nohost"},"scope":"user","error":"e"}]}}})",
       R"({"type":"control_response","response":{"subtype":"s","request_id":"r","response":{"mcpServers":[)"
       R"({"name":"gh","status":"connected","transport":"http","host":"https://api.example.com:8443","toolCount":3},)"
       R"({"toolCount":0},{},{"scope":"user","error":"e"}]}}})"},
      {R"([1])", R"({"type":"control_response","response":{"subtype":null,"request_id":null,"response":{"mcpServers":[]}}})"},
  };
  // The input is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(reply(c.in), c.out) << c.in;
}

// The refused urls each lack one part: the separator, the scheme, or the host once user
// information and path are cut off.
TEST(McpControl, HostRule) {
  struct Case {
    std::string_view url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://h.example/x", "https://h.example"},
      {"http://user@h:80?q", "http://h:80"},
      {"ws://a@b@c#frag", "ws://c"},
      {"noscheme", std::nullopt},
      {"://h", std::nullopt},
      {"https://user@/p", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_scheme_host(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace quorrin::protocol
