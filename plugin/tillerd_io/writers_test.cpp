/*
 * Pins the exact JSON of both writers and proves it against the readers. Client messages go from a
 * table of envelopes through the serializer, then through the engine's envelope reader and out
 * again. Server messages start as golden values or hand-written frames, pass through the line
 * decoder and are written as UI text to compare. Two of the tests mark each variant index they
 * meet, so a message kind without a case fails by name. The others cover escapes, numbers,
 * defaults and what stays in the buffer after invalid UTF-8.
 */
#include "plugin/tillerd_io/writers.h"

#include <gtest/gtest.h>

#include "base/json/tape.h"
#include "engine/protocol/server_msg_goldens.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::tillerd_io {
namespace {

namespace client = protocol::client;
namespace server = protocol::server;
using protocol::ClientEnvelope;
using protocol::golden::parsed;

// EXPECT_TRUE records a failure without ending the test, so this still has to return something
// when there is no text to hand back.
std::string serialize(const ClientEnvelope& env) {
  auto r = engine_envelope_agent_serialize(env);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::string();
}

// Starts from an empty buffer, so the result is the message text alone; appending to existing text
// has its own test at the end.
std::string ui(const protocol::ServerMsg& m) {
  std::string out;
  EXPECT_TRUE(codec_server_msg_to_json(m, out));
  return out;
}

// Leaves model, effort and the approvals reviewer unset, which this wire writes as explicit nulls.
// `config` has z before a, and the expected text keeps that order.
protocol::CodexWireSpawn codex_wire() {
  protocol::CodexWireSpawn w;
  w.approval_policy = "never";
  w.sandbox = "workspace-write";
  w.writable_roots = {"/w", "/tmp"};
  w.network_access = true;
  w.house_rules = "be kind";
  w.cwd = "/w";
  w.config = parsed(R"({"z":1,"a":[1.5,null]})");
  return w;
}

// One message of every client kind, and the exact text the app writes.
std::vector<std::pair<ClientEnvelope, std::string_view>> client_cases() {
  std::vector<std::pair<ClientEnvelope, std::string_view>> c;
  // Puts version 2 in every envelope. The expected text is kept as a view, so callers must pass
  // something that outlives the table, as the string literals below do.
  auto add = [&](std::optional<std::string> agent, protocol::ClientMsg m, std::string_view text) {
    c.emplace_back(ClientEnvelope{2, std::move(agent), std::move(m)}, text);
  };
  // Unset texts and an empty capability list leave no member at all, and neither does the missing
  // agent id. The next case sets them all and shows where each one goes.
  add(std::nullopt, client::Hello{2, {}, {}, {}, {}}, R"({"v":2,"msg":{"type":"hello","protocolVersion":2}})");
  add(std::nullopt, client::Hello{2, "0.1", "run", "Desk", {"browserRelay"}},
      R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientVersion":"0.1","clientRunId":"run",)"
      R"("clientLabel":"Desk","capabilities":["browserRelay"]}})");
  // The Claude stream wire and a false browserRelay are left out, while an empty env is still
  // written as {}.
  add("a1", client::Spawn{{"claude", "-p"}, "/w", {}, std::nullopt, protocol::WireClaudeStreamJson{}, false},
      R"({"v":2,"agentId":"a1","msg":{"type":"spawn","argv":["claude","-p"],"cwd":"/w","env":{}}})");
  // Env keys come out in byte order, whatever order they were given in: b, B, a becomes B, a, b,
  // because capitals sort before small letters.
  add("a1",
      client::Spawn{{"c"}, "/w", {{"b", "1"}, {"B", "2"}, {"a", "3"}}, "s", protocol::WireClaudeStreamJson{}, true},
      R"({"v":2,"agentId":"a1","msg":{"type":"spawn","argv":["c"],"cwd":"/w","env":{"B":"2","a":"3","b":"1"},)"
      R"("resumeSessionId":"s","browserRelay":true}})");
  add("a1", client::Spawn{{}, "/w", {}, std::nullopt, codex_wire(), false},
      R"({"v":2,"agentId":"a1","msg":{"type":"spawn","argv":[],"cwd":"/w","env":{},"wire":{"kind":"codexAppServer",)"
      R"("model":null,"effort":null,"approvalPolicy":"never","sandbox":"workspace-write","writableRoots":["/w","/tmp"],)"
      R"("networkAccess":true,"approvalsReviewer":null,"houseRules":"be kind","cwd":"/w","config":{"z":1,"a":[1.5,null]}}}})");
  // Unlike the Codex wire, this one drops its unset member instead of writing null. The empty
  // houseRules is a set text, so it stays.
  add("a1",
      client::Spawn{{"muse"}, "/w", {}, std::nullopt, protocol::WireMuseMsp{"m", "high", "auto", "/r", std::nullopt, ""},
                    false},
      R"({"v":2,"agentId":"a1","msg":{"type":"spawn","argv":["muse"],"cwd":"/w","env":{},"wire":{"kind":"museMsp",)"
      R"("modelId":"m","reasoningEffort":"high","approvalMode":"auto","vuvudazidRoot":"/r","houseRules":""}}})");
  add("a1", client::UserMessage{parsed(R"([{"type":"text","text":"hi"}])"), "m1"},
      R"({"v":2,"agentId":"a1","msg":{"type":"userMessage","content":[{"type":"text","text":"hi"}],"messageId":"m1"}})");
  // A false cancelQueued is written out, unlike a false browserRelay in a spawn, so a default
  // cannot be assumed to vanish.
  add("a1", client::Interrupt{false}, R"({"v":2,"agentId":"a1","msg":{"type":"interrupt","cancelQueued":false}})");
  // Free-form JSON keeps the order it was parsed in, b before a; only maps such as env are sorted.
  add("a1", client::ControlResponse{parsed(R"({"b":1,"a":2})")},
      R"({"v":2,"agentId":"a1","msg":{"type":"controlResponse","payload":{"b":1,"a":2}}})");
  add("a1", client::Subscribe{}, R"({"v":2,"agentId":"a1","msg":{"type":"subscribe"}})");
  add("a1", client::Unsubscribe{}, R"({"v":2,"agentId":"a1","msg":{"type":"unsubscribe"}})");
  add("a1", client::Hydrate{std::nullopt, "/w", false, std::nullopt},
      R"({"v":2,"agentId":"a1","msg":{"type":"hydrate","cwd":"/w"}})");
  // The largest 64-bit value must appear digit for digit. A detour through a double would round it
  // to 2^64, one too high.
  add("a1", client::Hydrate{"s", "/w", true, 18446744073709551615u},
      R"({"v":2,"agentId":"a1","msg":{"type":"hydrate","sessionId":"s","cwd":"/w","attributedOnly":true,)"
      R"("beforeByte":18446744073709551615}})");
  add("a1", client::UploadBegin{"a.png", 3, "u"},
      R"({"v":2,"agentId":"a1","msg":{"type":"uploadBegin","filename":"a.png","len":3,"uploadId":"u"}})");
  add("a1", client::SetPermissionMode{"plan"}, R"({"v":2,"agentId":"a1","msg":{"type":"setPermissionMode","mode":"plan"}})");
  add("a1", client::SetModel{"opus"}, R"({"v":2,"agentId":"a1","msg":{"type":"setModel","model":"opus"}})");
  add("a1", client::SetEffort{"high"}, R"({"v":2,"agentId":"a1","msg":{"type":"setEffort","level":"high"}})");
  // Unset and false are different messages: unset leaves `enabled` out, and the next case writes
  // it as false.
  add("a1", client::SetAutoResume{}, R"({"v":2,"agentId":"a1","msg":{"type":"setAutoResume"}})");
  add("a1", client::SetAutoResume{false}, R"({"v":2,"agentId":"a1","msg":{"type":"setAutoResume","enabled":false}})");
  add("a1", client::Mcp{"r", protocol::mcp_op::Toggle{"srv", true}},
      R"({"v":2,"agentId":"a1","msg":{"type":"mcp","requestId":"r","op":{"kind":"toggle","serverName":"srv","enabled":true}}})");
  add("a1", client::Mcp{"r", protocol::mcp_op::Status{}},
      R"({"v":2,"agentId":"a1","msg":{"type":"mcp","requestId":"r","op":{"kind":"status"}}})");
  add("a1", client::Mcp{"r", protocol::mcp_op::SubmitCallback{"s", "http://127.0.0.1/cb?x=1"}},
      R"({"v":2,"agentId":"a1","msg":{"type":"mcp","requestId":"r","op":{"kind":"submitCallback","serverName":"s",)"
      R"("callbackUrl":"http://127.0.0.1/cb?x=1"}}})");
  add("a1", client::CodexConfig{"r", protocol::codex_config_op::Set{"k", false}},
      R"({"v":2,"agentId":"a1","msg":{"type":"codexConfig","requestId":"r","op":{"kind":"set","key":"k","enabled":false}}})");
  add("a1", client::CodexConfig{"r", protocol::codex_config_op::List{}},
      R"({"v":2,"agentId":"a1","msg":{"type":"codexConfig","requestId":"r","op":{"kind":"list"}}})");
  add("a1", client::RenameSession{"t", false},
      R"({"v":2,"agentId":"a1","msg":{"type":"renameSession","title":"t","remint":false}})");
  add("a1", client::WorkflowCancel{"w"}, R"({"v":2,"agentId":"a1","msg":{"type":"workflowCancel","runId":"w"}})");
  add("a1", client::Release{}, R"({"v":2,"agentId":"a1","msg":{"type":"release"}})");
  add("a1", client::ReleaseIfIdle{}, R"({"v":2,"agentId":"a1","msg":{"type":"releaseIfIdle"}})");
  add(std::nullopt, client::ShutdownWhenIdle{}, R"({"v":2,"msg":{"type":"shutdownWhenIdle"}})");
  add(std::nullopt, client::RetireNow{}, R"({"v":2,"msg":{"type":"retireNow"}})");
  add(std::nullopt, client::ChildrenByPath{"/p"}, R"({"v":2,"msg":{"type":"childrenByPath","path":"/p"}})");
  // The empty query and the empty prefix list are both written, in contrast to the empty
  // capability list of a hello.
  add(std::nullopt, client::HistoryQuery{"q", "", {}, 20},
      R"({"v":2,"msg":{"type":"historyQuery","requestId":"q","query":"","cwdPrefixes":[],"limit":20}})");
  add(std::nullopt, client::HistoryRefresh{"q"}, R"({"v":2,"msg":{"type":"historyRefresh","requestId":"q"}})");
  add(std::nullopt, client::HistoryPrepareReopen{"q", "s", "/t"},
      R"({"v":2,"msg":{"type":"historyPrepareReopen","requestId":"q","sessionId":"s","targetCwd":"/t"}})");
  add(std::nullopt, client::Ping{}, R"({"v":2,"msg":{"type":"ping"}})");
  add(std::nullopt, client::StoreSnapshot{"r"}, R"({"v":2,"msg":{"type":"storeSnapshot","requestId":"r"}})");
  add(std::nullopt, client::StoreApply{"r", std::nullopt, {}},
      R"({"v":2,"msg":{"type":"storeApply","requestId":"r","ops":[]}})");
  // A null among the ops is kept as an element of its own, so the count and positions of the ops
  // survive. The case before shows that an unset revision is left out while an empty op list is
  // written as [].
  add(std::nullopt, client::StoreApply{"r", 41, {parsed(R"({"op":"threadDelete","id":"t"})"), parsed("null")}},
      R"({"v":2,"msg":{"type":"storeApply","requestId":"r","expectRevision":41,"ops":[{"op":"threadDelete","id":"t"},null]}})");
  add(std::nullopt, client::StoreSubscribe{}, R"({"v":2,"msg":{"type":"storeSubscribe"}})");
  add(std::nullopt, client::BrowserResult{"c", parsed(R"({"jsonrpc":"2.0","result":{}})")},
      R"({"v":2,"msg":{"type":"browserResult","callId":"c","response":{"jsonrpc":"2.0","result":{}}}})");
  add(std::nullopt, client::StoreMigrate{"r", "/v.json", "cutover", {}},
      R"({"v":2,"msg":{"type":"storeMigrate","requestId":"r","source":"/v.json","mode":"cutover"}})");
  // The identities are sorted by path, /a before /b, and an unset originUrl inside one is written
  // as null. The whole member is missing when the map is empty, as in the case before.
  add(std::nullopt, client::StoreMigrate{"r", "/v.json", "import", {{"/b", {std::nullopt, "c"}}, {"/a", {"u", "r"}}}},
      R"({"v":2,"msg":{"type":"storeMigrate","requestId":"r","source":"/v.json","mode":"import","gitIdentities":)"
      R"({"/a":{"originUrl":"u","rootCommit":"r"},"/b":{"originUrl":null,"rootCommit":"c"}}}})");
  return c;
}

// Every client kind is written as the exact text, and the engine's own
// reader takes it back to the same message.
TEST(ClientWriter, EveryKindReadBackByTheEngine) {
  // One flag for each alternative of the variant, so its size follows the protocol without a
  // number to keep up to date here.
  std::vector<bool> seen(std::variant_size_v<protocol::ClientMsg>);
  for (const auto& [env, text] : client_cases()) {
    std::string out = serialize(env);
    EXPECT_EQ(out, text);
    seen[env.msg.index()] = true;
    auto back = protocol::protocol_read_envelope(out);
    // Has to stop the test on failure, because the lines after it dereference `back`.
    ASSERT_TRUE(back) << out << " -> " << back.error().text();
    EXPECT_EQ(back->v, env.v);
    EXPECT_EQ(back->agent_id, env.agent_id);
    EXPECT_EQ(back->msg.index(), env.msg.index());
    // Writing the read message again compares all written fields in one step: one that the reader
    // dropped or changed shows up as a different text.
    EXPECT_EQ(serialize(*back), out);
  }
  // An alternative added to the variant without a case in the table fails here, named by its word
  // from the protocol's list.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << protocol::kClientMsgWords[i];
}

TEST(ClientWriter, TextsAndValuesAsTheEngineExpects) {
  std::string text = std::string("a\nb\tc\x01/d\"\\") + "\x7f\xc3\xa9";
  EXPECT_EQ(serialize({2, text, client::SetModel{text}}),
            "{\"v\":2,\"agentId\":\"a\\nb\\tc\\u0001/d\\\"\\\\\x7f\xc3\xa9\",\"msg\":{\"type\":\"setModel\",\"model\":"
            "\"a\\nb\\tc\\u0001/d\\\"\\\\\x7f\xc3\xa9\"}}");
  boost::json::object content;
  // JSON has no infinity, so it is expected as null. The values after it check that 0.1 stays
  // short, that a negative integer keeps its sign and that the largest unsigned value stays an
  // integer.
  content["n"] = std::numeric_limits<double>::infinity();
  content["x"] = 0.1;
  content["i"] = -5;
  content["u"] = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(serialize({7, std::nullopt, client::UserMessage{content, std::nullopt}}),
            R"({"v":7,"msg":{"type":"userMessage","content":{"n":null,"x":0.1,"i":-5,"u":18446744073709551615}}})");
  // Text that is not UTF-8 would make the engine refuse the frame: nothing is written.
  auto bad = engine_envelope_agent_serialize({2, "a", client::SetModel{"bad \xff"}});
  ASSERT_FALSE(bad);
  // A lone 0xc3 opens a two-byte sequence that is never finished. It sits in the agent id of a
  // message with no text, so this passes only if the check covers the envelope too.
  EXPECT_FALSE(engine_envelope_agent_serialize({2, "\xc3", client::Ping{}}));
}

// Every message the engine writes reads back into the same value: written
// for the UI it is the engine's own text, on the fast and the general path.
TEST(ServerRoundTrip, GoldenTextsOfEveryKind) {
  std::vector<bool> seen(std::variant_size_v<protocol::ServerMsg>);
  for (const auto& g : protocol::golden::goldens()) {
    seen[g.msg.index()] = true;
    // Each golden is framed with and without an agent id; the missing one must read back as unset,
    // not as an empty text.
    for (std::optional<std::string_view> agent : {std::optional<std::string_view>("agent-1"),
                                                  std::optional<std::string_view>()}) {
      std::string frame = protocol::protocol_encode_envelope(agent, g.msg);
      auto line = codec_decode_engine_line(frame);
      ASSERT_TRUE(line) << frame << " -> " << line.error().text();
      // The encoder is given no version, so the 2 is what it writes by itself.
      EXPECT_EQ(line->v, 2u);
      EXPECT_EQ(line->agent_id, agent ? std::optional<std::string>(*agent) : std::nullopt);
      EXPECT_EQ(line->msg.index(), g.msg.index());
      // Compared with the golden text unchanged, so even the spacing inside raw records has to
      // survive this path.
      EXPECT_EQ(ui(line->msg), g.text);
      // The general path parses records: the same text, written compactly.
      auto general = codec_read_envelope(frame);
      ASSERT_TRUE(general) << frame;
      // The golden text takes the same parse and compact write, which evens out the differences in
      // spacing that parsing loses.
      EXPECT_EQ(ui(general->msg), json::to_text(*json::parse_value(g.text)));
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << protocol::kServerMsgWords[i];
}

// The UI text follows the engine's writing rules; what the reader did not
// keep (unknown keys) is not in it, what it filled in (defaults) is.
TEST(UiForwarding, WritingRules) {
  // Each row pairs a bare message with the UI text it must give. Some members vanish when null,
  // empty or false, such as buildId, features and the `expected` of procExit. Others are filled
  // in: a historyAck without an error gains "error":null, and a bare released gains
  // "hadChild":false. Env keys are sorted, B before b, while payload objects keep their order.
  struct Case {
    // The type need not come first: a pong with x in front of it still reads as pong, and x is
    // gone. A one-element array with the type word reads as that message too.
    std::string_view msg;
    // An escaped é comes out as its two raw UTF-8 bytes, while control byte 7 is escaped again.
    std::string_view ui;
  } cases[] = {
      {R"({"type":"welcome","protocolVersion":2,"daemonVersion":"v","buildId":null,"features":[]})",
       R"({"type":"welcome","protocolVersion":2,"daemonVersion":"v"})"},
      {R"({"type":"procExit","expected":false})", R"({"type":"procExit"})"},
      {R"({"type":"procExit","signal":15,"expected":true})", R"({"type":"procExit","signal":15,"expected":true})"},
      {R"({"type":"historyAck","requestId":"r"})", R"({"type":"historyAck","requestId":"r","error":null})"},
      {R"({"type":"historyResults","requestId":"q","sessions":[{"sessionId":"s","cwd":"/","firstAt":-3,"lastAt":0}]})",
       R"({"type":"historyResults","requestId":"q","sessions":[{"sessionId":"s","cwd":"/","title":null,"aiTitle":null,)"
       R"("firstPrompt":null,"branch":null,"firstAt":-3,"lastAt":0,"snippet":null,"matchedIn":null}],)"
       R"("progress":{"indexedFiles":0,"totalFiles":0,"building":false},"error":null})"},
      {R"({"type":"event","payload":{"b":1,"a":{"d":1.5e300,"c":[]}}})",
       R"({"type":"event","payload":{"b":1,"a":{"d":1.5e300,"c":[]}}})"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":true,"env":{}})",
       R"({"type":"spawned","pid":1,"reused":false,"resumed":true})"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":true,"env":{"b":"1","B":"2"}})",
       R"({"type":"spawned","pid":1,"reused":false,"resumed":true,"env":{"B":"2","b":"1"}})"},
      {R"({"type":"session","sessionId":"s","unknown":[1,2]})", R"({"type":"session","sessionId":"s"})"},
      {R"({"type":"browserCall","callId":"c","agentId":"a","request":{"b":1,"a":2},"at":5})",
       R"({"type":"browserCall","callId":"c","agentId":"a","request":{"b":1,"a":2}})"},
      {R"({"type":"storeState","requestId":"r","revision":1})",
       R"({"type":"storeState","requestId":"r","revision":1,"store":null})"},
      {R"({"type":"released"})", R"({"type":"released","hadChild":false})"},
      {R"(["shuttingDown"])", R"({"type":"shuttingDown"})"},
      {R"({"x":1,"type":"pong"})", R"({"type":"pong"})"},
      {"{\"type\":\"childStderr\",\"text\":\"\\u00e9\\u0007\"}",
       "{\"type\":\"childStderr\",\"text\":\"\xc3\xa9\\u0007\"}"},
  };
  for (const auto& c : cases) {
    // The row is wrapped in an envelope with a version and an agent id, neither of which may show
    // up in the UI text.
    auto env = codec_decode_engine_line(R"({"v":2,"agentId":"a","msg":)" + std::string(c.msg) + "}");
    ASSERT_TRUE(env) << c.msg << " -> " << env.error().text();
    EXPECT_EQ(ui(env->msg), c.ui) << c.msg;
  }
}

TEST(UiForwarding, AppendsAndLeavesNothingOnFailure) {
  // The bracket stands for text the caller already had. The same buffer goes through one success
  // and two failures, so each check also sees what the calls before it left.
  std::string out = "[";
  ASSERT_TRUE(codec_server_msg_to_json(server::Pong{}, out));
  EXPECT_EQ(out, R"([{"type":"pong"})");
  EXPECT_FALSE(codec_server_msg_to_json(server::Busy{"bad \xff"}, out));
  // The failed message is cut off again, back to 16 bytes: the bracket and the 15 of the pong.
  EXPECT_EQ(out, R"([{"type":"pong"})");
  // The bad byte sits inside a raw record. Such records are copied without being parsed, so the
  // check over the appended text is what has to catch it.
  server::Hydrated h{std::nullopt, {std::vector<std::string>{"\"\xff\""}}, 0, 0, 0, std::nullopt};
  EXPECT_FALSE(codec_server_msg_to_json(h, out));
  EXPECT_EQ(out, R"([{"type":"pong"})");
}

}  // namespace
}  // namespace quorrin::tillerd_io
