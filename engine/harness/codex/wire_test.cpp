/*
 * Checks the Codex wire builders and readers by feeding them small JSON values and comparing whole
 * results. Requests are compared as exact text, so member order, spacing and the presence of each
 * optional member are all part of what is pinned; a new or moved member breaks these strings. The
 * readers are given both accepted shapes and near misses, where one member has another type or
 * value. No state passes between the tests, since the functions under test work on their arguments
 * alone.
 */
#include "engine/harness/codex/wire.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorrin::codex {
namespace {

namespace bj = boost::json;

// Follows one ThreadParams through thread/start and thread/resume, first with its optional members
// unset and then with them filled. The two calls share the order of the common members; resume
// puts threadId in front of them.
TEST(CodexWire, RequestsCarryNoJsonrpcMemberAndAStringId) {
  EXPECT_EQ(codex_initialize_request("vuvudazid-0", kEngineVersion),
            R"({"id":"vuvudazid-0","method":"initialize","params":{"clientInfo":{"name":"quorrin","title":"Quorrin","version":"0.1.0"}}})");
  EXPECT_EQ(codex_encode_initialized(), R"({"method":"initialized"})");
  // Empty instructions, an empty config object and an absent model are three ways to say "not
  // given", and all three members stay out of the line below.
  ThreadParams p{"/w", "on-request", "workspace-write", "", bj::object{}, std::nullopt};
  EXPECT_EQ(codex_encode_thread_start("vuvudazid-1", p),
            R"({"id":"vuvudazid-1","method":"thread/start","params":{"cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write"}})");
  p.developer_instructions = "be brief";
  p.config = bj::parse(R"({"k":1})");
  // An empty model is still a present one, so the line carries "model":"" where nullopt would have
  // dropped the member.
  p.model = "";
  EXPECT_EQ(codex_encode_thread_resume("vuvudazid-2", "thr", p),
            R"({"id":"vuvudazid-2","method":"thread/resume","params":{"threadId":"thr","cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","developerInstructions":"be brief","config":{"k":1},"model":""}})");
  // Config is sent only as a non-empty object: an array, a number, null and {} each leave the key
  // out rather than failing the request.
  for (const char* config : {"[]", "3", "null", "{}"}) {
    p.config = bj::parse(config);
    EXPECT_EQ(bj::parse(codex_encode_thread_start("i", p)).at("params").as_object().count("config"), 0u) << config;
  }
}

// With no override set, turn/start holds just threadId and input. Each override then adds its own
// member after those two, and the three policy values go in as the JSON they are, string or
// object.
TEST(CodexWire, TurnRequests) {
  bj::array input = bj::parse(R"([{"type":"text","text":"hi"}])").as_array();
  TurnOverrides o;
  EXPECT_EQ(codex_encode_turn_start("a", "t", input, o),
            R"({"id":"a","method":"turn/start","params":{"threadId":"t","input":[{"type":"text","text":"hi"}]}})");
  o.model = "m";
  o.effort = "high";
  o.approval_policy = bj::value("never");
  o.sandbox_policy = bj::parse(R"({"type":"workspaceWrite"})");
  o.approvals_reviewer = bj::value("user");
  EXPECT_EQ(codex_encode_turn_start("a", "t", input, o),
            R"({"id":"a","method":"turn/start","params":{"threadId":"t","input":[{"type":"text","text":"hi"}],"model":"m","effort":"high","approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite"},"approvalsReviewer":"user"}})");
  // Steer names the turn under "expectedTurnId", while interrupt below uses "turnId" for the same
  // kind of value.
  EXPECT_EQ(codex_encode_turn_steer("b", "t", "turn-1", input),
            R"({"id":"b","method":"turn/steer","params":{"threadId":"t","expectedTurnId":"turn-1","input":[{"type":"text","text":"hi"}]}})");
  EXPECT_EQ(codex_encode_turn_interrupt("c", "t", "turn-1"),
            R"({"id":"c","method":"turn/interrupt","params":{"threadId":"t","turnId":"turn-1"}})");
  EXPECT_EQ(codex_encode_thread_name_set("d", "t", "n"),
            R"({"id":"d","method":"thread/name/set","params":{"threadId":"t","name":"n"}})");
}

// The version is three unsigned numbers after the first slash. Blanks before them are skipped, a
// leading plus is accepted and a fourth part is ignored. A minus, a missing or empty part, a plus
// without digits, or a number beyond uint64_t gives nothing.
TEST(CodexWire, VersionParsingAndGate) {
  struct Case {
    const char* ua;
    std::optional<Version> want;
  } cases[] = {
      {"codex_cli_rs/0.177.3 (Debian 12; x86_64) xterm", Version{0, 177, 3}},
      {"codex_cli_rs/0.161.0", Version{0, 161, 0}},
      {"x/ \t1.2.3.4/rest", Version{1, 2, 3}},
      {"x/\xE2\x80\x83" "0.170.0\xC2\xA0tail", Version{0, 170, 0}},
      {"x/+0.+161.+2", Version{0, 161, 2}},
      {"x/-0.161.2", std::nullopt},
      {"x/0.161", std::nullopt},
      {"x/0..1", std::nullopt},
      {"x/+.1.1", std::nullopt},
      {"x/0.1.99999999999999999999", std::nullopt},
      {"no slash 0.161.0", std::nullopt},
      {"x/", std::nullopt},
      {"x/   ", std::nullopt},
  };
  // The case with non-ASCII blanks splits its literal after \x83, because a hex escape takes every
  // hex digit that follows and would swallow the 0 of "0.170.0".
  for (const auto& c : cases) EXPECT_EQ(codex_parse_version(c.ua), c.want) << c.ua;
  // Versions are ordered part by part from the left, so 0.159.99 is below the minimum 0.160.1
  // although 99 exceeds 1, and 1.0.0 is above it although both later parts are smaller.
  EXPECT_FALSE(codex_version_supported({0, 160, 0}));
  EXPECT_FALSE(codex_version_supported({0, 159, 99}));
  EXPECT_TRUE(codex_version_supported({0, 160, 1}));
  EXPECT_TRUE(codex_version_supported({0, 161, 0}));
  EXPECT_TRUE(codex_version_supported({1, 0, 0}));
  EXPECT_EQ(codex_version_text(kMinVersion), "0.160.1");
}

// Each predicate reads the error member of an answer. Where a code counts, its JSON type counts
// too, and the message must also fit.
TEST(CodexWire, AnswerPredicates) {
  auto j = [](const char* s) { return bj::parse(s); };
  const char* missing = R"({"id":"a","error":{"code":-32600,"message":"no rollout found for thread id abc"}})";
  EXPECT_TRUE(codex_is_rollout_missing(j(missing)));
  EXPECT_TRUE(codex_is_rollout_missing(j(R"({"error":{"code":-32600,"message":"no rollout found for thread id"}})")));  // the prefix alone is 30 bytes
  // The code must be an integer in the JSON: -32600.0 parses as a double and is refused, though it
  // is equal in value.
  EXPECT_FALSE(codex_is_rollout_missing(j(R"({"error":{"code":-32600.0,"message":"no rollout found for thread id abc"}})")));
  EXPECT_FALSE(codex_is_rollout_missing(j(R"({"error":{"code":-32600,"message":"something else entirely, long enough"}})")));
  // The match ignores case and does not depend on a particular code, here 1.
  EXPECT_TRUE(codex_reports_no_active_turn(j(R"({"error":{"code":1,"message":"No Active Turn to steer"}})")));
  EXPECT_FALSE(codex_reports_no_active_turn(j(R"({"result":{}})")));
  EXPECT_TRUE(codex_is_list_turns_unsupported(j(R"({"error":{"code":-32601,"message":"list_turns unsupported"}})")));
  // The code alone is not enough; the same -32601 with another message is not taken as a
  // list_turns refusal.
  EXPECT_FALSE(codex_is_list_turns_unsupported(j(R"({"error":{"code":-32601,"message":"nope"}})")));
  EXPECT_EQ(codex_error_message(j(R"({"error":{"code":1}})")), std::nullopt);
  EXPECT_EQ(codex_error_message(j(R"({"error":{"message":"m"}})")), "m");
}

// A request and its later resolved notice must yield the same key, since that text is what ties
// them together: id 5 and requestId 5 both give "request/5".
TEST(CodexWire, ServerRequestsAndResolvedNotices) {
  auto j = [](const char* s) { return bj::parse(s); };
  EXPECT_EQ(codex_app_request_key(j(R"({"id":5,"method":"item/commandExecution/requestApproval","params":{}})")),
            "request/5");
  EXPECT_EQ(codex_app_request_key(j(R"({"id":"x","method":"item/tool/requestUserInput"})")), "request/x");
  // A null id cannot be answered, so the message is no app request even though its method is one
  // of the interactive ones.
  EXPECT_FALSE(codex_is_app_request(j(R"({"id":null,"method":"item/tool/requestUserInput"})")));
  EXPECT_FALSE(codex_is_app_request(j(R"({"id":1,"method":"item/other"})")));
  EXPECT_EQ(codex_app_request_key(j(R"({"id":[1],"method":"item/fileChange/requestApproval"})")), std::nullopt);
  EXPECT_EQ(codex_resolved_request_key(j(R"({"method":"serverRequest/resolved","params":{"requestId":5}})")),
            "request/5");
  // With an id the message is a request and not a notice, so it resolves nothing.
  EXPECT_EQ(codex_resolved_request_key(j(R"({"id":1,"method":"serverRequest/resolved","params":{"requestId":5}})")),
            std::nullopt);
  // The reply keeps the JSON type of the id, number 7 or string "7", so the sender can match it to
  // its request.
  EXPECT_EQ(codex_encode_unsupported_reply(bj::value(7)),
            R"({"id":7,"error":{"code":-32601,"message":"not supported by Quorrin"}})");
  EXPECT_EQ(codex_encode_unsupported_reply(bj::value("7")),
            R"({"id":"7","error":{"code":-32601,"message":"not supported by Quorrin"}})");
}

TEST(CodexWire, ReplyBuilders) {
  EXPECT_EQ(bj::serialize(codex_control_response_value("r1", "codex_config_list", bj::parse(R"({"a":1})"))),
            R"({"type":"control_response","response":{"subtype":"codex_config_list","request_id":"r1","response":{"a":1}}})");
  // The std::string type selects the failure side of ControlResult: the given subtype "mcp_status"
  // is then replaced by "error". A JSON string value would count as a result.
  EXPECT_EQ(bj::serialize(codex_control_response_value("r1", "mcp_status", std::string("boom"))),
            R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"boom"}})");
  // Only rateLimits is carried over; the neighbouring "x" is dropped.
  auto rl = codex_rate_limits_event(bj::parse(R"({"rateLimits":{"primary":null},"x":1})"));
  ASSERT_TRUE(rl);
  EXPECT_EQ(bj::serialize(*rl), R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":null}}})");
  EXPECT_FALSE(codex_rate_limits_event(bj::parse(R"({"x":1})")));
  EXPECT_FALSE(codex_rate_limits_event(bj::parse("[]")));
}

// Pins how several fields of a server entry fold into one status, and which wins when they
// disagree. A login need comes first, then a non-empty toolsError, then runtimeStatus.
TEST(CodexWire, McpStatusTranslation) {
  // Server "a" needs a login although connected, and "d" although it also has an error. The empty
  // toolsError of "b" is no failure, so "starting" decides. The "Starting" of "e" differs in case
  // and falls to the default "connected", as does the absent status of "h".
  bj::value result = bj::parse(R"({"data":[
    {"name":"a","authStatus":"notLoggedIn","runtimeStatus":"connected"},
    {"name":"b","toolsError":"","runtimeStatus":"starting","tools":{}},
    {"name":"c","toolsError":"x","runtimeStatus":"connected","tools":[1]},
    {"name":"d","toolsError":"x","runtimeStatus":"authenticationRequired"},
    {"name":"e","runtimeStatus":"Starting","tools":{"t1":{},"t2":{}}},
    {"name":"f","runtimeStatus":"cancelled"},
    {"name":"g","runtimeStatus":"failed"},
    {"name":"h"},
    {"name":""},
    {"runtimeStatus":"failed"},
    7
  ]})");
  // An error text is copied even when empty, and toolCount appears only when tools is an object:
  // "b" gets 0, "c" with an array gets none. Entries without a non-empty name, and the bare 7, are
  // left out.
  EXPECT_EQ(bj::serialize(codex_mcp_status_value(result)),
            R"({"mcpServers":[{"name":"a","status":"needs-auth"},{"name":"b","status":"pending","toolCount":0,"error":""},)"
            R"({"name":"c","status":"failed","error":"x"},{"name":"d","status":"needs-auth","error":"x"},)"
            R"({"name":"e","status":"connected","toolCount":2},{"name":"f","status":"disabled"},)"
            R"({"name":"g","status":"failed"},{"name":"h","status":"connected"}]})");
  EXPECT_EQ(bj::serialize(codex_mcp_status_value(bj::parse(R"({"data":{}})"))), R"({"mcpServers":[]})");
}

// A posture needs both policies; the reviewer is optional and may be absent without an error.
TEST(CodexWire, Postures) {
  auto ok = codex_posture_parse(R"({"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"approvalsReviewer":"x"})");
  ASSERT_TRUE(std::holds_alternative<Posture>(ok));
  EXPECT_EQ(std::get<Posture>(ok).approvals_reviewer, bj::value("x"));
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"approvalPolicy":"never"})", "codex posture needs approvalPolicy and sandboxPolicy"},
      {"[]", "codex posture must be a JSON object"},
      // Text that is no JSON: the reader's own words.
      {"not json", "expected ident at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = codex_posture_parse(c.text);
    // ASSERT leaves the test at the first wrong alternative, which keeps std::get below from
    // throwing.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    EXPECT_EQ(std::get<std::string>(r), c.err);
  }
}

}  // namespace
}  // namespace quorrin::codex
