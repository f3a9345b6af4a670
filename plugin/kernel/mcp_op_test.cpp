/*
 * Runs a table of JSON texts through the reader and compares either the operation or the exact
 * refusal text. The rows cover object and array forms, ignored extra members, unknown words,
 * absent fields and wrong types. Because whole messages are compared, a change of wording or of
 * the order of the kind words fails here.
 */
#include "plugin/kernel/mcp_op.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quorrin::agents {
namespace {

namespace bj = boost::json;

TEST(McpOpRead, ReadsEachKindAndRefusesWithTheReadersMessage) {
  // Shared tail of the unknown-variant messages; it lists the words in the order of the reader's
  // table.
  const std::string kinds = "expected one of `status`, `authenticate`, `submitCallback`, `reconnect`, `toggle`, `clearAuth`";
  struct Case {
    const char* json;
    // An empty optional marks a row that must be refused.
    std::optional<McpOp> op;
    // Compared only for refused rows; accepted rows leave it empty.
    std::string error;
  } cases[] = {
      {R"({"kind":"status","serverName":"x"})", McpStatus{}, ""},
      {R"({"serverName":"gh","kind":"authenticate"})", McpAuthenticate{"gh"}, ""},
      {R"({"kind":"authenticate","serverName":"gh","enabled":true})", McpAuthenticate{"gh"}, ""},
      {R"({"kind":"submitCallback","serverName":"","callbackUrl":" http://x "})", McpSubmitCallback{"", " http://x "}, ""},
      {R"({"kind":"reconnect","serverName":"a"})", McpReconnect{"a"}, ""},
      {R"({"kind":"toggle","serverName":"a","enabled":false})", McpToggle{"a", false}, ""},
      {R"({"kind":"clearAuth","serverName":"a"})", McpClearAuth{"a"}, ""},
      {R"(["toggle","a",true])", McpToggle{"a", true}, ""},
      {R"({"kind":"Status"})", std::nullopt, "unknown variant `Status`, " + kinds},
      {R"({"kind":"statusx"})", std::nullopt, "unknown variant `statusx`, " + kinds},
      {R"({"kind":"toggle","serverName":"a"})", std::nullopt, "missing field `enabled`"},
      {R"({"kind":"toggle","serverName":"a","enabled":"yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"submitCallback","serverName":"a"})", std::nullopt, "missing field `callbackUrl`"},
      {R"({"serverName":"a"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":7})", std::nullopt, "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"reconnect","serverName":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"("status")", std::nullopt, "invalid type: string \"status\", expected internally tagged enum McpOp"},
      {R"(null)", std::nullopt, "invalid type: null, expected internally tagged enum McpOp"},
      {R"([])", std::nullopt, "missing field `kind`"},
      // A variant's fields as an array that ends too soon: the variant's own record and count.
      {R"(["toggle","a"])", std::nullopt, "invalid length 1, expected struct variant McpOp::Toggle with 2 elements"},
      {R"(["authenticate"])", std::nullopt,
       "invalid length 0, expected struct variant McpOp::Authenticate with 1 element"},
  };
  for (const auto& c : cases) {
    // Names the row's JSON in a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.json);
    // Parsing throws on malformed text, so each row must be valid JSON even when the reader should
    // refuse it.
    auto r = mcp_op_read(bj::parse(c.json));
    if (c.op) {
      // Must stop here on a refusal, as reading the value of a failed result is undefined; this
      // also ends the test, leaving later rows unrun.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.op);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorrin::agents
