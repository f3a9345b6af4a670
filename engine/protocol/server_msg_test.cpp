#include "engine/protocol/server_msg.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/tape.h"
#include "engine/protocol/handshake.h"

namespace quorrin::protocol {
namespace {

namespace bj = boost::json;

bj::value parsed(std::string_view text) { return *json::parse_value(text); }

struct Golden {
  ServerMsg msg;
  std::string_view text;
};

std::vector<Golden> goldens() {
  server::HistoryResults empty_results{"q1", {}, {3, 10, true}, std::nullopt};
  server::HistoryResults one_result{
      "q2", {{"s1", "/w", std::nullopt, "ai", "hi\n", "main", -5, 9, std::nullopt, "title"}}, {}, "historyIo"};
  server::Hydrated hydrated_raw{std::nullopt, {std::vector<std::string>{R"({"a": 1})", "[ 2 ]"}}, 1, 2, 3,
                                std::nullopt};
  server::Hydrated hydrated_values{"s", {std::vector<bj::value>{parsed(R"({"b":1,"a":2})")}}, 0, 0, 0, "c-1"};
  return {
      {welcome_build({}),
       R"({"type":"welcome","protocolVersion":2,"daemonVersion":"0.1.0","commit":"0a9fc429","features":["retireNow",)"
       R"("releaseIfIdle","releaseConfirmsExit","childrenByPath","setEffort","mcp","museMsp","museWorkflowControl",)"
       R"("codexAppServer","codexConfig","autoResume","browserRelay"],"buildNumber":1793084113})"},
      {welcome_build({"00ff00ff00ff00ff", EngineIdentityFacts{"e1", "g1"}, true, true}),
       R"({"type":"welcome","protocolVersion":2,"daemonVersion":"0.1.0","buildId":"00ff00ff00ff00ff",)"
       R"("commit":"0a9fc429","features":["retireNow","releaseIfIdle","releaseConfirmsExit","childrenByPath",)"
       R"("setEffort","mcp","museMsp","museWorkflowControl","codexAppServer","codexConfig","autoResume",)"
       R"("browserRelay","history","engineStore"],"buildNumber":1793084113,"engineId":"e1","generation":"g1"})"},
      {server::Spawned{42, false, false, {}, std::nullopt},
       R"({"type":"spawned","pid":42,"reused":false,"resumed":false})"},
      {server::Spawned{7, true, false, {{"b", "1"}, {"A", "2"}, {"a", "3"}}, true},
       R"({"type":"spawned","pid":7,"reused":true,"resumed":false,"env":{"A":"2","a":"3","b":"1"},"bypassLaunch":true})"},
      {server::Event{make_payload(parsed(R"({"b":1,"a":2})"))}, R"({"type":"event","payload":{"b":1,"a":2}})"},
      {server::UnparsedLine{12}, R"({"type":"unparsedLine","len":12})"},
      {server::ChildStderr{"oops \"x\"", false}, R"({"type":"childStderr","text":"oops \"x\""})"},
      {server::ChildStderr{"cut", true}, R"({"type":"childStderr","text":"cut","truncated":true})"},
      {server::Session{"s-1"}, R"({"type":"session","sessionId":"s-1"})"},
      {server::ProcExit{}, R"({"type":"procExit"})"},
      {server::ProcExit{-1, std::nullopt, false}, R"({"type":"procExit","code":-1})"},
      {server::ProcExit{std::nullopt, 9, true}, R"({"type":"procExit","signal":9,"expected":true})"},
      {server::Models{{{"opus", "opus-4"}, {"s", "s-1"}}},
       R"({"type":"models","models":[{"family":"opus","resolved":"opus-4"},{"family":"s","resolved":"s-1"}]})"},
      {server::Models{}, R"({"type":"models","models":[]})"},
      {hydrated_raw, R"({"type":"hydrated","records":[{"a": 1},[ 2 ]],"skipped":1,"elided":2,"windowStart":3})"},
      {hydrated_values,
       R"({"type":"hydrated","sessionId":"s","records":[{"b":1,"a":2}],"skipped":0,"elided":0,"windowStart":0,"corr":"c-1"})"},
      {server::TurnStarted{1700000000000}, R"({"type":"turnStarted","atMs":1700000000000})"},
      {server::TurnIdle{}, R"({"type":"turnIdle"})"},
      {server::TurnIdle{true}, R"({"type":"turnIdle","noChild":true})"},
      {server::Uploaded{"/c/.git/quorrin-pasted-images/a.png", "u1"},
       R"({"type":"uploaded","path":"/c/.git/quorrin-pasted-images/a.png","uploadId":"u1"})"},
      {server::Released{false, std::nullopt}, R"({"type":"released","hadChild":false})"},
      {server::Released{true, 99}, R"({"type":"released","hadChild":true,"pid":99})"},
      {server::Busy{"turnLive"}, R"({"type":"busy","reason":"turnLive"})"},
      {server::ChildrenInPath{"/p", {{"a1", 5, "live"}, {"a2", std::nullopt, "pending"}}},
       R"({"type":"childrenInPath","path":"/p","children":[{"agentId":"a1","pid":5,"state":"live"},{"agentId":"a2","state":"pending"}]})"},
      {empty_results,
       R"({"type":"historyResults","requestId":"q1","sessions":[],"progress":{"indexedFiles":3,"totalFiles":10,"building":true},"error":null})"},
      {one_result,
       R"({"type":"historyResults","requestId":"q2","sessions":[{"sessionId":"s1","cwd":"/w","title":null,"aiTitle":"ai",)"
       R"("firstPrompt":"hi\n","branch":"main","firstAt":-5,"lastAt":9,"snippet":null,"matchedIn":"title"}],)"
       R"("progress":{"indexedFiles":0,"totalFiles":0,"building":false},"error":"historyIo"})"},
      {server::HistoryAck{"r", std::nullopt}, R"({"type":"historyAck","requestId":"r","error":null})"},
      {server::HistoryReopenReady{"r", "s", std::nullopt, "historyUnavailable"},
       R"({"type":"historyReopenReady","requestId":"r","sessionId":"s","branch":null,"error":"historyUnavailable"})"},
      {server::ShuttingDown{}, R"({"type":"shuttingDown"})"},
      {server::Pong{}, R"({"type":"pong"})"},
      {error_msg("badEnvelope", "unparsable envelope"),
       R"({"type":"error","code":"badEnvelope","message":"unparsable envelope"})"},
      {error_msg("uploadFailed", "x", "u", "m"),
       R"({"type":"error","code":"uploadFailed","message":"x","uploadId":"u","messageId":"m"})"},
      {server::StoreState{"r", 3, parsed(R"({"z":[],"a":{}})")},
       R"({"type":"storeState","requestId":"r","revision":3,"store":{"z":[],"a":{}}})"},
      {server::StoreApplied{"r", std::numeric_limits<uint64_t>::max()},
       R"({"type":"storeApplied","requestId":"r","revision":18446744073709551615})"},
      {server::StoreChanged{5}, R"({"type":"storeChanged","revision":5})"},
      {server::BrowserCall{"c1", "a1", parsed(R"({"tool":"navigate"})")},
       R"({"type":"browserCall","callId":"c1","agentId":"a1","request":{"tool":"navigate"}})"},
      {server::BrowserDriver{"a1", "Desk"}, R"({"type":"browserDriver","agentId":"a1","label":"Desk"})"},
  };
}

TEST(ServerMsg, GoldenTextOfEveryKind) {
  std::vector<bool> seen(std::variant_size_v<ServerMsg>);
  for (const auto& g : goldens()) {
    EXPECT_EQ(json::to_text(g.msg), g.text);
    seen[g.msg.index()] = true;
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden text for " << kServerMsgWords[i];
}

TEST(ServerMsg, EnvelopeText) {
  EXPECT_EQ(protocol_encode_envelope("a1", server::TurnIdle{}), R"({"v":2,"agentId":"a1","msg":{"type":"turnIdle"}})");
  EXPECT_EQ(protocol_encode_envelope(std::nullopt, server::Pong{}), R"({"v":2,"msg":{"type":"pong"}})");
  EXPECT_EQ(protocol_encode_envelope("q\"\x01", server::Pong{}),
            R"({"v":2,"agentId":"q\"\u0001","msg":{"type":"pong"}})");
}

TEST(ServerMsg, DirectAndGeneralPathsAgree) {
  for (const auto& g : goldens()) {
    auto out = protocol_write_envelope("agent-1", g.msg, kHydrateFrameLimit);
    ASSERT_TRUE(std::holds_alternative<EnvelopeReady>(out));
    EXPECT_EQ(std::get<EnvelopeReady>(out).text, protocol_encode_envelope("agent-1", g.msg));
  }
}

TEST(ServerMsg, DirectPathLimit) {
  ServerMsg m = server::Session{"abc"};
  std::string text = protocol_encode_envelope("a", m);
  auto exact = protocol_write_envelope("a", m, text.size());
  ASSERT_TRUE(std::holds_alternative<EnvelopeReady>(exact));
  auto over = protocol_write_envelope("a", m, text.size() - 1);
  ASSERT_TRUE(std::holds_alternative<EnvelopeTooLarge>(over));
  EXPECT_EQ(std::get<EnvelopeTooLarge>(over).excess, 1u);
  auto zero = protocol_write_envelope("a", m, 0);
  EXPECT_EQ(std::get<EnvelopeTooLarge>(zero).excess, text.size());
}

TEST(ServerMsg, CappedBufferNeverHoldsMoreThanItsLimit) {
  std::vector<std::string> big(2000, std::string(1000, 'x'));
  ServerMsg m = server::Hydrated{std::nullopt, {big}, 0, 0, 0, "c"};
  CappedBuffer buf(100000);
  size_t most = 0;
  struct Watch {
    CappedBuffer& b;
    size_t& most;
    void append(const char* p, size_t n) {
      b.append(p, n);
      most = std::max(most, b.capacity());
    }
    void put(char c) { append(&c, 1); }
  } w{buf, most};
  json::write(w, m);
  EXPECT_LE(most, 100000u);
  EXPECT_EQ(buf.bytes().size(), 0u);
  EXPECT_EQ(buf.written(), json::to_text(m).size());

  auto out = protocol_write_envelope("a", m, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<EnvelopeTooLarge>(out));
  EXPECT_EQ(std::get<EnvelopeTooLarge>(out).excess, protocol_encode_envelope("a", m).size() - (1 << 20));
}

TEST(ServerMsg, DirectPathRefusesInvalidUtf8) {
  auto out = protocol_write_envelope("a", server::ChildStderr{"bad \xff byte", false}, kHydrateFrameLimit);
  EXPECT_TRUE(std::holds_alternative<EnvelopeFailed>(out));
  auto long_ascii = protocol_write_envelope("a", server::ChildStderr{std::string(100, 'a') + "\xe2\x82", false},
                                           kHydrateFrameLimit);
  EXPECT_TRUE(std::holds_alternative<EnvelopeFailed>(long_ascii));
}

TEST(ServerMsg, HydratedBatchesAreFoundWithoutParsing) {
  std::string text = protocol_encode_envelope("a", server::Hydrated{});
  EXPECT_NE(text.find(R"("type":"hydrated)"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::protocol
