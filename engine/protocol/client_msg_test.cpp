/*
 * Checks how JSON text becomes client messages, first wrapped in an envelope that carries a
 * version and an optional agent id, then bare. The tables pair a text with whether it must be
 * read, and a loop runs the reader over them, printing the text and the reader's own error when a
 * row disagrees. Other tests look into the result: which variant alternative was chosen, which
 * defaults were filled in, and what the value looks like when written back. The tests share no
 * state, so a new rule can usually be added as one more row.
 */
#include "engine/protocol/client_msg.h"

#include <gtest/gtest.h>

#include "base/json/read.h"
#include "base/json/write.h"

namespace quorrin::protocol {
namespace {

// Builds an array nested the given number of levels deep with nothing in the innermost one:
// nest(2) is "[[]]". The count covers only these brackets, so a caller adds the objects around
// them to get the full depth.
std::string nest(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The envelope rules: object and array forms, keys, widths, nesting, trailing text.
TEST(Envelope, ReadingRules) {
  // The nesting rows show two different limits. Below a key the envelope does not know, even
  // 1000000 levels are passed over, provided that the brackets close. Inside msg the depth counts:
  // the envelope and the msg object are two levels, so nest(125) reaches 127 and is read, while
  // nest(126) reaches 128 and is refused. Keep both sides of that boundary when changing the
  // reader.
  struct Case {
    // Owns its characters, because the nesting rows are joined at run time from temporary strings.
    // A string_view here would be left pointing at freed memory once the table is built.
    std::string text;
    // Whether the envelope must be read. The version rows mark out an unsigned 32-bit integer:
    // 4294967295 passes, while 4294967296, -1, 2.0 and "2" fail. A repeated v, agentId, msg or
    // type is refused even when both values are the same, yet unknown keys are skipped.
    bool ok;
  } cases[] = {
      {R"({"v": 2, "msg": {"type": "ping"}})", true},
      {R"({"v": 2, "msg": {"type": "ping"}}  )" "\n\t\r", true},
      {R"({"v": 2, "msg": {"type": "ping"}} x)", false},
      {R"({"v": 2, "msg": {"type": "ping"}}{})", false},
      {"", false},
      {" \n ", false},
      {R"({"v": 1, "msg": {"type": "ping"}})", true},
      {R"({"v": 0, "msg": {"type": "ping"}})", true},
      {R"({"v": 4294967295, "msg": {"type": "ping"}})", true},
      {R"({"v": 4294967296, "msg": {"type": "ping"}})", false},
      {R"({"v": -1, "msg": {"type": "ping"}})", false},
      {R"({"v": 2.0, "msg": {"type": "ping"}})", false},
      {R"({"v": "2", "msg": {"type": "ping"}})", false},
      {R"({"v": null, "msg": {"type": "ping"}})", false},
      {R"({"msg": {"type": "ping"}})", false},
      {R"({"v": 2, "v": 2, "msg": {"type": "ping"}})", false},
      {R"({"v": 2, "agentId": null, "msg": {"type": "ping"}})", true},
      {R"({"v": 2, "agentId": 7, "msg": {"type": "ping"}})", false},
      {R"({"v": 2, "agentId": "", "msg": {"type": "ping"}})", true},
      {R"({"v": 2, "agentId": "a", "agentId": "a", "msg": {"type": "ping"}})", false},
      {R"({"v": 2, "msg": null})", false},
      {R"({"v": 2})", false},
      {R"({"v": 2, "msg": {}})", false},
      {R"({"v": 2, "msg": []})", false},
      {R"({"v": 2, "msg": {"type": "ping"}, "msg": {"type": "ping"}})", false},
      {R"({"v": 2, "msg": {"type": "Ping"}})", false},
      {R"({"v": 2, "msg": {"type": 25}})", false},
      {R"({"v": 2, "msg": {"type": "pong"}})", false},
      {R"({"v": 2, "msg": {"type": "ping", "type": "ping"}})", false},
      {R"({"v": 2, "msg": {"extra": 1, "type": "ping"}})", true},
      {R"({"v": 2, "msg": {"type": "ping", "extra": [1, 2]}})", true},
      {R"({"v": 2, "other": )" + nest(126) + R"(, "msg": {"type": "ping"}})", true},
      {R"({"v": 2, "other": )" + nest(127) + R"(, "msg": {"type": "ping"}})", true},
      {R"({"v": 2, "x": )" + nest(1000000) + R"(, "msg": {"type": "ping"}})", true},
      {R"({"v": 2, "x": )" + std::string(1000000, '[') + R"(, "msg": {"type": "ping"}})", false},
      {R"({"v": 2, "msg": {"type": "ping", "x": )" + nest(125) + "}}", true},
      {R"({"v": 2, "msg": {"type": "ping", "x": )" + nest(126) + "}}", false},
      {R"([2, "a", {"type": "ping"}])", true},
      {R"([2, null, {"type": "ping"}])", true},
      {R"([2, ["ping"]])", false},
      {R"([2, null, ["ping"], 0])", false},
      {R"([2, null, ["ping", 1]])", false},
      {R"([2, null, ["ping"]])", true},
      {R"("ping")", false},
      {R"({"v": 2, "msg": {"type": "ping"})", false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every row that disagrees.
  for (const auto& c : cases) {
    auto r = protocol_read_envelope(c.text);
    // The error may be asked for only when there is no value, hence the test of r before
    // r.error(). A row that was read but should have been refused therefore prints its text alone.
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().text());
  }
}

TEST(Envelope, KeepsAgentAndVersion) {
  // The array form is positional: version, agent id, message, and the message may be an array as
  // well. Version 7 shows that the reader hands on the number it finds and leaves judging it to
  // its caller.
  auto r = protocol_read_envelope(R"([7, "a1", ["ping"]])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v, 7u);
  EXPECT_EQ(r->agent_id, "a1");
  EXPECT_TRUE(std::holds_alternative<client::Ping>(r->msg));
  // A null agentId gives an empty optional, the same as leaving the key out. The message here is
  // in object form, so both envelope forms are covered by this test.
  auto none = protocol_read_envelope(R"({"v":2,"agentId":null,"msg":{"type":"subscribe"}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->agent_id);
}

TEST(Envelope, ErrorsCarryTheirLine) {
  auto r = protocol_read_envelope("{\"v\": 2,\n\"msg\": {\"type\":\n \"nope\"}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line(), 3u);
  auto syntax = protocol_read_envelope("{\"v\": 2,\n\n \"msg\": {\"type\": \"ping\",}}");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().line(), 3u);
}

// Every kind read in its object form and in its array form gives the same
// message; the written form of both is compared.
TEST(ClientMsg, ObjectAndArrayFormsAgree) {
  // In the array form the type name comes first and the fields follow by position, so null holds
  // the place of an optional field left out: in the first row two nulls keep "r" and the
  // capabilities in their slots. Fields at the end may be dropped when they are not required, as
  // in ["hello",2]. Moving a field in a message changes the meaning of its arrays.
  struct Case {
    // Keys may come in any order here, and "kind" need not be first. A kind may be a name or a
    // number: 2 stands for codexAppServer in one row, and in an array 4 stands for toggle. Keys a
    // message does not have, such as agentId in historyPrepareReopen, are skipped.
    std::string_view object;
    // The last row repeats "/b" on both sides. The later entry replaces the earlier one whole, so
    // "ignored-later" must not survive, and each side ends with an empty origin and root commit
    // "c" for that path.
    std::string_view array;
  } cases[] = {
      {R"({"type":"hello","protocolVersion":2,"clientRunId":"r","capabilities":["browserRelay"]})",
       R"(["hello",2,null,"r",null,["browserRelay"]])"},
      {R"({"type":"hello","protocolVersion":2})", R"(["hello",2])"},
      {R"({"type":"spawn","argv":["claude"],"cwd":"/w"})", R"(["spawn",["claude"],"/w"])"},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","env":{"B":"2","A":"1"},"resumeSessionId":"s",
          "wire":{"kind":"museMsp","modelId":"m","reasoningEffort":"e","approvalMode":"a","vuvudazidRoot":"/r",
          "houseRules":"h"},"browserRelay":true})",
       R"(["spawn",["c"],"/w",{"A":"1","B":"2"},"s",["museMsp","m","e","a","/r",null,"h"],true])"},
      {R"({"type":"spawn","argv":[],"cwd":"/w","wire":{"sandbox":"s","kind":2,"approvalPolicy":"p",
          "writableRoots":["/x"],"networkAccess":false,"houseRules":"","cwd":"/w","config":{"b":1,"a":2}}})",
       R"(["spawn",[],"/w",{},null,["codexAppServer",null,null,"p","s",["/x"],false,null,"","/w",{"b":1,"a":2}]])"},
      {R"({"type":"userMessage","content":[{"z":1,"a":2}],"messageId":"m"})",
       R"(["userMessage",[{"z":1,"a":2}],"m"])"},
      {R"({"type":"userMessage","content":null})", R"(["userMessage",null])"},
      {R"({"type":"interrupt"})", R"(["interrupt"])"},
      {R"({"type":"interrupt","cancelQueued":true})", R"(["interrupt",true])"},
      {R"({"type":"controlResponse","payload":{"type":"control_response"}})",
       R"(["controlResponse",{"type":"control_response"}])"},
      {R"({"type":"subscribe"})", R"(["subscribe"])"},
      {R"({"type":"hydrate","cwd":"/w"})", R"(["hydrate",null,"/w"])"},
      {R"({"type":"hydrate","sessionId":"s","cwd":"/w","attributedOnly":true,"beforeByte":18446744073709551615})",
       R"(["hydrate","s","/w",true,18446744073709551615])"},
      {R"({"type":"uploadBegin","filename":"a.png","len":3,"uploadId":"u"})", R"(["uploadBegin","a.png",3,"u"])"},
      {R"({"type":"setPermissionMode","mode":""})", R"(["setPermissionMode",""])"},
      {R"({"type":"setModel","model":"m"})", R"(["setModel","m"])"},
      {R"({"type":"setEffort","level":"high"})", R"(["setEffort","high"])"},
      {R"({"type":"setAutoResume"})", R"(["setAutoResume"])"},
      {R"({"type":"setAutoResume","enabled":false})", R"(["setAutoResume",false])"},
      {R"({"type":"mcp","requestId":"r","op":{"kind":"toggle","serverName":"s","enabled":true}})",
       R"(["mcp","r",[4,"s",true]])"},
      {R"({"type":"mcp","requestId":"r","op":{"serverName":"x","kind":"status"}})", R"(["mcp","r",["status"]])"},
      {R"({"type":"codexConfig","requestId":"r","op":{"kind":"set","key":"k","enabled":false}})",
       R"(["codexConfig","r",["set","k",false]])"},
      {R"({"type":"renameSession","title":"t"})", R"(["renameSession","t"])"},
      {R"({"type":"workflowCancel","runId":"w"})", R"(["workflowCancel","w"])"},
      {R"({"type":"release"})", R"(["release"])"},
      {R"({"type":"releaseIfIdle"})", R"(["releaseIfIdle"])"},
      {R"({"type":"shutdownWhenIdle"})", R"(["shutdownWhenIdle"])"},
      {R"({"type":"retireNow"})", R"(["retireNow"])"},
      {R"({"type":"childrenByPath","path":"/p"})", R"(["childrenByPath","/p"])"},
      {R"({"type":"historyQuery","requestId":"r","query":"","limit":20})", R"(["historyQuery","r","",[],20])"},
      {R"({"type":"historyRefresh","requestId":"r"})", R"(["historyRefresh","r"])"},
      {R"({"type":"historyPrepareReopen","requestId":"r","sessionId":"s","targetCwd":"/t","agentId":"x"})",
       R"(["historyPrepareReopen","r","s","/t"])"},
      {R"({"type":"ping"})", R"(["ping"])"},
      {R"({"type":"storeSnapshot","requestId":"r"})", R"(["storeSnapshot","r"])"},
      {R"({"type":"storeApply","requestId":"r"})", R"(["storeApply","r"])"},
      {R"({"type":"storeApply","requestId":"r","expectRevision":null,"ops":[null,1,{"op":"x"}]})",
       R"(["storeApply","r",null,[null,1,{"op":"x"}]])"},
      {R"({"type":"storeSubscribe"})", R"(["storeSubscribe"])"},
      {R"({"type":"browserResult","callId":"c","response":null})", R"(["browserResult","c",null])"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/a.json","mode":"cutover"})",
       R"(["storeMigrate","r","/a.json","cutover"])"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import",
          "gitIdentities":{"/b":{"originUrl":null},"/a":["u"],"/b":{"rootCommit":"c"}}})",
       R"(["storeMigrate","r","/s","import",{"/a":{"originUrl":"u"},"/b":["ignored-later",null],"/b":[null,"c"]}])"},
  };
  // Each row is read twice on its own, once per form, and the two results are then compared with
  // each other. The expected values themselves are spelled out in ValuesAsRead.
  for (const auto& c : cases) {
    auto o = json::from_text<ClientMsg>(c.object);
    auto a = json::from_text<ClientMsg>(c.array);
    // ASSERT rather than EXPECT, since both results are dereferenced below and that is not allowed
    // without a value. The first row that cannot be read therefore ends the test.
    ASSERT_TRUE(o) << c.object << " -> " << o.error().text();
    ASSERT_TRUE(a) << c.array << " -> " << a.error().text();
    // Compares the variant alternative first, so that a wrong message kind shows up as such and
    // not merely as a difference in the text.
    EXPECT_EQ(o->index(), a->index()) << c.object;
    // Comparing the written text needs no equality operator on the message types. It works because
    // the writer gives one form for one value: env entries given as B, A and as A, B come out
    // alike.
    EXPECT_EQ(json::to_text(*o), json::to_text(*a)) << c.object;
  }
}

// Per-kind field rules that the shared reader must honour.
TEST(ClientMsg, FieldRules) {
  // Null is where fields differ most. Optional ones such as clientLabel, messageId and
  // resumeSessionId take it as absent, but fields that merely have a default, such as
  // capabilities, env, wire and cancelQueued, refuse it and must be left out instead. Free JSON is
  // a third case: the codex config may be null but may not be missing.
  struct Case {
    std::string_view text;
    // Some rows accept values that look doubtful. An empty requestId is read, because the limits
    // on ids belong to request_id_ok, and the storeMigrate mode "Import" is read because mode is
    // plain text at this stage. Kind names, by contrast, must match in case: "Status" and
    // "CodexAppServer" are refused.
    bool ok;
  } cases[] = {
      {R"({"type":"hello","protocolVersion":1})", true},
      {R"({"type":"hello","protocolVersion":-1})", false},
      {R"({"type":"hello","protocolVersion":2.5})", false},
      {R"({"type":"hello","protocolVersion":"2"})", false},
      {R"({"type":"hello","protocolVersion":null})", false},
      {R"({"type":"hello"})", false},
      {R"({"type":"hello","protocolVersion":2,"clientLabel":null})", true},
      {R"({"type":"hello","protocolVersion":2,"capabilities":null})", false},
      {R"({"type":"hello","protocolVersion":2,"capabilities":["browserRelay",5]})", false},
      {R"({"type":"hello","protocolVersion":2,"capabilities":[]})", true},
      {R"(["hello"])", false},
      {R"(["hello",2,null,null,null,[],0])", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":null})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","browserRelay":null})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","env":null})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","env":{"A":1}})", false},
      {R"({"type":"spawn","argv":["x",5],"cwd":"/w"})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","resumeSessionId":null})", true},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":"museMsp","modelId":"m","reasoningEffort":"e",
          "approvalMode":"a","vuvudazidRoot":"/r"}})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":"codexAppServer","approvalPolicy":"p","sandbox":"s",
          "writableRoots":[],"networkAccess":null,"houseRules":"","cwd":"/w","config":null}})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":"codexAppServer","approvalPolicy":"p","sandbox":"s",
          "writableRoots":[],"networkAccess":true,"houseRules":"","cwd":"/w"}})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":"codexAppServer","approvalPolicy":"p","sandbox":"s",
          "writableRoots":[],"networkAccess":true,"houseRules":"","cwd":"/w","config":null}})", true},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":3}})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":-1}})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":"CodexAppServer"}})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"x":1,"kind":"claudeStreamJson"}})", true},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":"claudeStreamJson","kind":"claudeStreamJson"}})", false},
      {R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":["claudeStreamJson",1]})", false},
      {R"(["spawn",["c"],"/w",{},null,["claudeStreamJson"],false,1])", false},
      {R"({"type":"userMessage"})", false},
      {R"({"type":"userMessage","content":1,"content":1})", false},
      {R"({"type":"userMessage","content":"x","messageId":7})", false},
      {R"({"type":"userMessage","content":"x","messageId":null})", true},
      {R"(["userMessage","a","b","c"])", false},
      {R"(["userMessage","a",null])", true},
      {R"({"type":"interrupt","cancelQueued":null})", false},
      {R"({"type":"interrupt","zzz":{"a":[1]}})", true},
      {R"({"type":"hydrate","cwd":"/w","beforeByte":-1})", false},
      {R"({"type":"hydrate","cwd":"/w","beforeByte":1.5})", false},
      {R"({"type":"hydrate","cwd":"/w","beforeByte":"12"})", false},
      {R"({"type":"hydrate","cwd":"/w","beforeByte":0})", true},
      {R"(["controlResponse"])", false},
      {R"(["uploadBegin","a.png"])", false},
      {R"({"type":"setAutoResume","enabled":null})", true},
      {R"({"type":"setAutoResume","enabled":"true"})", false},
      {R"({"type":"renameSession","title":"t","remint":null})", false},
      {R"(["setModel"])", false},
      {R"(["renameSession"])", false},
      {R"({"type":"mcp","requestId":"r","op":{"kind":"toggle","serverName":"s"}})", false},
      {R"({"type":"mcp","requestId":"r","op":{"kind":"toggle","serverName":"s","enabled":"yes"}})", false},
      {R"({"type":"mcp","requestId":"r","op":{"kind":6}})", false},
      {R"({"type":"mcp","requestId":"r","op":{"kind":"Status"}})", false},
      {R"({"type":"mcp","requestId":5,"op":{"kind":"status"}})", false},
      {R"({"type":"mcp","requestId":"","op":{"kind":"status"}})", true},
      {R"({"type":"browserResult","callId":"c"})", false},
      {R"({"type":"historyQuery","requestId":"r","query":"","cwdPrefixes":null,"limit":20})", false},
      {R"({"type":"historyQuery","requestId":"r","query":"","limit":-1})", false},
      {R"({"type":"historyQuery","requestId":"r","query":"","limit":4294967296})", false},
      {R"({"type":"historyQuery","requestId":"r","query":"","limit":20.0})", false},
      {R"({"type":"historyQuery","requestId":"r","query":"","limit":4294967295})", true},
      {R"(["historyQuery","r","",["/p"]])", false},
      {R"(["historyQuery","r","",["/p"],20,1])", false},
      {R"({"type":"historyPrepareReopen","requestId":"r","sessionId":"s"})", false},
      {R"({"type":"storeApply","requestId":"r","expectRevision":-1})", false},
      {R"({"type":"storeApply","requestId":"r","expectRevision":1.5})", false},
      {R"({"type":"storeApply","requestId":"r","ops":null})", false},
      {R"(["storeApply"])", false},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"cutover","gitIdentities":null})", false},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"x","gitIdentities":{"/a":null}})", false},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"x","gitIdentities":{"/a":["u","c","d"]}})", false},
      {R"({"type":"storeMigrate","requestId":"r","source":"s","mode":"Import"})", true},
  };
  // The rows go straight to the message reader with no envelope around them, so a refusal here
  // comes from the rules of the message itself.
  for (const auto& c : cases) {
    auto r = json::from_text<ClientMsg>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().text());
  }
}

TEST(ClientMsg, ValuesAsRead) {
  // The key B is given twice. In a map of free names the last value wins, giving "3", whereas a
  // repeated field name of the message is refused, as the userMessage row with two contents shows.
  auto spawn = json::from_text<ClientMsg>(R"({"type":"spawn","argv":["c"],"cwd":"/w","env":{"B":"2","A":"1","B":"3"}})");
  ASSERT_TRUE(spawn);
  // Refers into the message held by spawn, so it stays valid only as long as that result is
  // neither changed nor destroyed.
  const auto& s = std::get<client::Spawn>(*spawn);
  // The keys come out sorted, A before B, although B was read first.
  EXPECT_EQ(json::to_text(s.env), R"({"A":"1","B":"3"})");
  // With no wire in the text the claudeStreamJson alternative is the default.
  EXPECT_TRUE(std::holds_alternative<WireClaudeStreamJson>(s.wire));
  EXPECT_FALSE(s.browser_relay);
  // A spawn has six fields: a seventh key is skipped and never written back,
  // and the array form takes no seventh element.
  auto more = json::from_text<ClientMsg>(R"({"type":"spawn","argv":["c"],"cwd":"/w","follow":true})");
  ASSERT_TRUE(more);
  // The skipped key must leave no trace, so the whole written text is searched for its name.
  EXPECT_EQ(json::to_text(*more).find("follow"), std::string::npos);
  // An object may stand inside an array message: the wire here is in object form, with its kind
  // given as the number 0. It is followed by the sixth and last field.
  EXPECT_TRUE(json::from_text<ClientMsg>(R"(["spawn",["c"],"/w",{},null,{"kind":0},true])"));
  EXPECT_FALSE(json::from_text<ClientMsg>(R"(["spawn",["c"],"/w",{},null,{"kind":0},true,true])"));

  auto um = json::from_text<ClientMsg>(R"({"type":"userMessage","content":[{"z":1,"a":{"y":-2,"b":1.5}}]})");
  ASSERT_TRUE(um);
  // Content is kept as JSON and not taken apart: z stays before a as it was sent, and -2 and 1.5
  // keep their spelling. Sorting the keys here would alter what the client wrote.
  EXPECT_EQ(json::to_text(std::get<client::UserMessage>(*um).content), R"([{"z":1,"a":{"y":-2,"b":1.5}}])");

  auto mig = json::from_text<ClientMsg>(
      R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import","gitIdentities":{"/b":{"originUrl":null},"/a":["u"]}})");
  ASSERT_TRUE(mig);
  const auto& ids = std::get<client::StoreMigrate>(*mig).git_identities;
  // ASSERT, because begin() is dereferenced next and that needs an entry.
  ASSERT_EQ(ids.size(), 2u);
  // "/a" was sent second but comes first, since the map is ordered by path.
  EXPECT_EQ(ids.begin()->first, "/a");
  // An identity may be an array as well, with the origin first. ["u"] stops after it, which leaves
  // the root commit empty.
  EXPECT_EQ(ids.at("/a").origin_url, "u");
  EXPECT_FALSE(ids.at("/a").root_commit);
  // A null originUrl counts as absent, so the entry equals a default identity. The path itself
  // still stays in the map.
  EXPECT_EQ(ids.at("/b"), GitIdentity{});

  // The line break inside this raw string is part of the JSON, where it is plain white space
  // between a key and its value.
  auto codex = json::from_text<ClientMsg>(R"({"type":"spawn","argv":["c"],"cwd":"/w","wire":{"kind":2,"approvalPolicy":
      "p","sandbox":"s","writableRoots":[],"networkAccess":true,"houseRules":"","cwd":"/w","config":{"z":{"q":1},"a":[]}}})");
  ASSERT_TRUE(codex);
  const auto& wire = std::get<CodexWireSpawn>(std::get<client::Spawn>(*codex).wire);
  // The config keeps its key order and its empty array, as message content does.
  EXPECT_EQ(json::to_text(wire.config), R"({"z":{"q":1},"a":[]})");
}

}  // namespace
}  // namespace quorrin::protocol
