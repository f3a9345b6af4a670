#include "engine/protocol/server_msg.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/tape.h"
#include "engine/protocol/handshake.h"
#include "engine/protocol/server_msg_goldens.h"

namespace quorrin::protocol {
namespace {

namespace bj = boost::json;

using golden::goldens;
using golden::parsed;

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
