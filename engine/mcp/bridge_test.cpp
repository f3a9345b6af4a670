// The mcp-bridge mode's parsing, request bytes and answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "engine/mcp/bridge.h"

namespace quorrin::mcp {
namespace {

namespace bj = boost::json;

TEST(McpBridge, ArgumentsAndUrls) {
  std::string var = "QUORRIN_BROWSER_MCP_TOKEN";
  using V = std::vector<std::string>;
  EXPECT_TRUE(std::holds_alternative<BridgeArgs>(bridge_args_parse(V{"--url", "http://127.0.0.1:1/mcp/a"}, var)));
  EXPECT_TRUE(std::holds_alternative<BridgeArgs>(bridge_args_parse(V{"--socket", "/s", "--path", "/mcp/a"}, var)));
  for (V bad : {V{"--url", "x", "--path", "/p"}, V{"--socket", "/s"}, V{"--socket", "/s", "--path", "/"}, V{},
                V{"--token-env", ""}}) {
    EXPECT_EQ(std::get<std::string>(bridge_args_parse(bad, var)), bridge_usage());
  }
  EXPECT_EQ(std::get<std::string>(bridge_args_parse(V{"--port", "1"}, var)), "unexpected argument: --port");
  bridge_args_parse(V{"--token-env", "MY_TOK", "--url", "http://localhost:2/p"}, var);
  EXPECT_EQ(var, "MY_TOK");
  for (std::string_view bad : {"http://127.0.0.1:80", "https://127.0.0.1:80/mcp", "http://10.0.0.1:80/mcp",
                               "http://localhost/mcp", "http://localhost:/mcp", "http://127.0.0.1:70000/mcp"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(bridge_url_parse(bad))) << bad;
  }
  auto ep = std::get<BridgeEndpoint>(bridge_url_parse("http://[::1]:4000/mcp/a"));
  EXPECT_EQ(std::get<BridgeTcp>(ep).host, "::1");
  EXPECT_EQ(bridge_request_text(ep, "tok", "{}", std::string("2025-06-18")),
            "POST /mcp/a HTTP/1.1\r\nHost: [::1]:4000\r\nContent-Type: application/json\r\nAccept: application/json, "
            "text/event-stream\r\nContent-Length: 2\r\nAuthorization: Bearer tok\r\nConnection: close\r\n"
            "MCP-Protocol-Version: 2025-06-18\r\n\r\n{}");
  EXPECT_EQ(bridge_request_text(BridgeSocket{"/s", "/mcp/a"}, "t", "", std::nullopt).substr(0, 43),
            "POST /mcp/a HTTP/1.1\r\nHost: localhost\r\nCont");
}

TEST(McpBridge, AnswersAndErrors) {
  EXPECT_EQ(bridge_status_answer(200, "{\"a\":1}\n  ", 1), "{\"a\":1}");
  EXPECT_FALSE(bridge_status_answer(202, "", 1));
  EXPECT_EQ(bridge_status_answer(401, "", 5), R"({"jsonrpc":"2.0","id":5,"error":{"code":-32001,"message":"unauthorized"}})");
  EXPECT_EQ(bridge_status_answer(500, "", "a\"b"),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32603,"message":"upstream status 500"}})");
  std::ostringstream err;
  BridgeState st;
  BridgeEndpoint stale = BridgeSocket{"/nonexistent/quorrin.sock", "/mcp/a"};
  EXPECT_FALSE(bridge_handle_line(stale, "t", st, "   \n", err));
  EXPECT_EQ(bridge_handle_line(stale, "t", st, "{nope", err),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(bridge_handle_line(stale, "t", st, R"({"id":3,"method":"ping"})", err),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"socket unavailable"}})");
  EXPECT_NE(err.str().find("mcp_bridge outcome=parseError\n"), std::string::npos);
  EXPECT_NE(err.str().find("mcp_bridge outcome=socketUnavailable method=ping took_ms="), std::string::npos);
  // A loopback port nobody listens on.
  auto ep = std::get<BridgeEndpoint>(bridge_url_parse("http://127.0.0.1:1/mcp/a"));
  EXPECT_EQ(bridge_handle_line(ep, "t", st, R"({"id":4,"method":"ping"})", err),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"endpoint unreachable"}})");
}

TEST(McpBridge, NoTokenRefusedBeforeInput) {
  ::unsetenv("QUORRIN_TEST_UNSET_TOKEN");
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\n");
  std::ostringstream out, err;
  EXPECT_EQ(mcp_bridge_run({"--socket", "/s", "--path", "/mcp/a", "--token-env", "QUORRIN_TEST_UNSET_TOKEN"}, in, out, err), 2);
  EXPECT_EQ(err.str(), "mcp_bridge outcome=noToken var=QUORRIN_TEST_UNSET_TOKEN\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace quorrin::mcp
