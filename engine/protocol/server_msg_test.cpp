/*
 * Checks the text of server messages against fixed texts, and two ways of writing an envelope
 * against each other. protocol_encode_envelope returns a string, while protocol_write_envelope
 * takes a byte limit and answers ready, too large or failed. The golden list supplies messages of
 * every kind, and record_of turns a line into a record for the event tests. Those follow a record
 * through its payload to the envelope, also after an edit and after its text was released.
 */
#include "engine/protocol/server_msg.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/raw_head.h"
#include "base/json/tape.h"
#include "engine/protocol/handshake.h"
#include "engine/protocol/server_msg_goldens.h"

namespace quorrin::protocol {
namespace {

namespace bj = boost::json;

using golden::goldens;
using golden::parsed;

TEST(ServerMsg, GoldenTextOfEveryKind) {
  // One flag for each alternative of the variant, so a kind added to ServerMsg without a golden
  // text fails below.
  std::vector<bool> seen(std::variant_size_v<ServerMsg>);
  for (const auto& g : goldens()) {
    EXPECT_EQ(json::to_text(g.msg), g.text);
    seen[g.msg.index()] = true;
  }
  // The word is looked up by variant index, so kServerMsgWords has to keep the order of the
  // alternatives.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden text for " << kServerMsgWords[i];
}

TEST(ServerMsg, EnvelopeText) {
  EXPECT_EQ(protocol_encode_envelope("a1", server::TurnIdle{}), R"({"v":2,"agentId":"a1","msg":{"type":"turnIdle"}})");
  EXPECT_EQ(protocol_encode_envelope(std::nullopt, server::Pong{}), R"({"v":2,"msg":{"type":"pong"}})");
  EXPECT_EQ(protocol_encode_envelope("q\"\x01", server::Pong{}),
            R"({"v":2,"agentId":"q\"\u0001","msg":{"type":"pong"}})");
}

// Reads a line into a record that carries both its value and its text. Duplicate keys are noted
// because some lines here repeat a key.
json::Sourced record_of(std::string_view line) {
  json::Tape tape;
  const json::ParseOptions opts{.note_duplicate_keys = true};
  EXPECT_TRUE(json::parse_tape_into(tape, line, opts)) << line;
  return json::tape_sourced(tape, std::string(line));
}

// An event is written from its value, compact and in the order its members
// were read, whatever the line it was read from looked like: the same text
// as the value alone gives, on both paths.
TEST(ServerMsg, AnEventIsWrittenFromItsValue) {
  struct Case {
    std::string_view line;
    std::string_view payload;
  };
  // Each line is paired with its expected payload. Numbers are rewritten: 1.10 becomes 1.1, 1e3
  // becomes 1000.0 and -0 becomes -0.0. 12345678901234567890 fits 64 unsigned bits and keeps its
  // digits, but 18446744073709551616 is one past the largest and turns into a double. Escapes that
  // aren't needed become plain UTF-8, a surrogate pair one character. A repeated key keeps its
  // first place and its last value, so a:1, b, a:4 gives a:4, b.
  const Case cases[] = {
      {R"({"type":"assistant","text":"plain"})", R"({"type":"assistant","text":"plain"})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {R"({ "w" : [ 1 ,	2 ] , "x" : { } })", R"({"w":[1,2],"x":{}})"},
      {R"({"e":"\"\\\/\b\f\n\r\t\u0001\u001f"})", R"({"e":"\"\\/\b\f\n\r\t\u0001\u001f"})"},
      {R"({"s":"\u00e9 \u20ac"})", "{\"s\":\"\xc3\xa9 \xe2\x82\xac\"}"},
      {R"({"n":[12345678901234567890,-9223372036854775808,1.5]})", R"({"n":[12345678901234567890,-9223372036854775808,1.5]})"},
      {R"({"deep":{"a":[{"b":[[],{}]},[[[1]]]]},"o":{},"l":[]})", R"({"deep":{"a":[{"b":[[],{}]},[[[1]]]]},"o":{},"l":[]})"},
      {R"({})", R"({})"},
      {R"({"n":[1.10,1e3,-0,0.10,1E21,1.0,-0.0,0.1]})", R"({"n":[1.1,1000.0,-0.0,0.1,1e21,1.0,-0.0,0.1]})"},
      {R"({"n":[18446744073709551616,123456789012345678901234567890]})", R"({"n":[1.8446744073709552e19,1.2345678901234568e29]})"},
      {R"({"s":"\/ \u001F \u0008 \ud83d\ude00"})", "{\"s\":\"/ \\u001f \\b \xf0\x9f\x98\x80\"}"},
      {R"({"\u0061":1,"b":"\u00e9"})", "{\"a\":1,\"b\":\"\xc3\xa9\"}"},
      {R"({"a":1,"b":{"c":2,"c":3},"a":4})", R"({"a":4,"b":{"c":3}})"},
      {R"({"e":"\"\\\b\f\n\r\t\u0000\u001f","u":"\u00e9"})", "{\"e\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\",\"u\":\"\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    json::Sourced rec = record_of(c.line);
    // The record is not moved, since the next line still reads its value.
    ServerMsg read = server::Event{make_payload(rec)};
    ServerMsg value = server::Event{make_payload(rec.value())};
    // The quote in the agent id makes both paths escape the prefix as well.
    std::string a = protocol_encode_envelope("agent-\"1", read);
    EXPECT_EQ(a, protocol_encode_envelope("agent-\"1", value));
    EXPECT_EQ(a, R"({"v":2,"agentId":"agent-\"1","msg":{"type":"event","payload":)" + std::string(c.payload) + "}}");
    // The direct path writes the same text.
    auto direct = protocol_write_envelope("agent-\"1", read, kHydrateFrameLimit);
    ASSERT_TRUE(std::holds_alternative<EnvelopeReady>(direct));
    EXPECT_EQ(std::get<EnvelopeReady>(direct).text, a);
    // So does a record read in part, from its head.
    const std::string_view head_keys[] = {"type"};
    // A line the head reader declines skips this check, which is no failure.
    if (auto head = json::read_raw_head(c.line, head_keys)) {
      ServerMsg part = server::Event{make_payload(json::raw_head_sourced(std::move(*head), std::string(c.line)))};
      EXPECT_EQ(protocol_encode_envelope("agent-\"1", part), a);
    }
  }
}

// A record that was changed goes out as its value, with the change.
TEST(ServerMsg, ChangedRecordIsWrittenFromItsValue) {
  json::Sourced rec = record_of(R"({"a":1,  "b":[2]})");
  rec.edit().as_object()["a"] = "changed";
  ServerMsg m = server::Event{make_payload(std::move(rec))};
  EXPECT_EQ(protocol_encode_envelope("a", m), R"({"v":2,"agentId":"a","msg":{"type":"event","payload":{"a":"changed","b":[2]}}})");
  EXPECT_EQ(protocol_encode_envelope("a", server::Event{make_payload(record_of(R"({"k":1,"k":2})"))}),
            R"({"v":2,"agentId":"a","msg":{"type":"event","payload":{"k":2}}})");
  // An event without a payload writes null.
  EXPECT_EQ(protocol_encode_envelope("a", server::Event{}), R"({"v":2,"agentId":"a","msg":{"type":"event","payload":null}})");
}

// The hub lets a record's text go once its frame is written, but only when
// nobody else holds the payload; the value stays.
TEST(ServerMsg, PayloadTextIsLetGoOnlyBySoleHolder) {
  Payload p = make_payload(record_of(R"({"a": 1})"));
  // While this second holder exists, release_text has no effect; setting it to null makes p the
  // sole holder.
  Payload other = p;
  p.release_text();
  EXPECT_EQ(other.text(), R"({"a": 1})");
  other = nullptr;
  p.release_text();
  EXPECT_FALSE(p.text());
  EXPECT_EQ(json::to_text(*p), R"({"a":1})");
  // The space after the colon is gone, which shows that the text now comes from the value.
  EXPECT_EQ(protocol_encode_envelope("a", server::Event{p}), R"({"v":2,"agentId":"a","msg":{"type":"event","payload":{"a":1}}})");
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
  // The limit is inclusive: a text of exactly that size is ready, and one byte less gives an
  // excess of 1. With a limit of 0 the excess is the whole size, so the writer has to go on
  // counting after it stops keeping bytes.
  auto exact = protocol_write_envelope("a", m, text.size());
  ASSERT_TRUE(std::holds_alternative<EnvelopeReady>(exact));
  auto over = protocol_write_envelope("a", m, text.size() - 1);
  ASSERT_TRUE(std::holds_alternative<EnvelopeTooLarge>(over));
  EXPECT_EQ(std::get<EnvelopeTooLarge>(over).excess, 1u);
  auto zero = protocol_write_envelope("a", m, 0);
  EXPECT_EQ(std::get<EnvelopeTooLarge>(zero).excess, text.size());
}

TEST(ServerMsg, CappedBufferNeverHoldsMoreThanItsLimit) {
  // About 2 MB of records against a limit of 100000 bytes. They are raw text and are not parsed on
  // the way out, so they need not be JSON.
  std::vector<std::string> big(2000, std::string(1000, 'x'));
  ServerMsg m = server::Hydrated{std::nullopt, {big}, 0, 0, 0, "c"};
  CappedBuffer buf(100000);
  size_t most = 0;
  // A sink that passes everything on and notes the peak. It looks at capacity, not size, so growth
  // by doubling past the limit would be caught too.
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
  // Once over the limit the buffer holds nothing, but written() still gives the full length.
  EXPECT_EQ(buf.bytes().size(), 0u);
  EXPECT_EQ(buf.written(), json::to_text(m).size());

  auto out = protocol_write_envelope("a", m, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<EnvelopeTooLarge>(out));
  EXPECT_EQ(std::get<EnvelopeTooLarge>(out).excess, protocol_encode_envelope("a", m).size() - (1 << 20));
}

TEST(ServerMsg, DirectPathRefusesInvalidUtf8) {
  auto out = protocol_write_envelope("a", server::ChildStderr{"bad \xff byte", false}, kHydrateFrameLimit);
  EXPECT_TRUE(std::holds_alternative<EnvelopeFailed>(out));
  // The bad bytes are the first two of a three-byte character, cut off after 100 plain ones, so
  // the check must reach the very end of a long ASCII run.
  auto long_ascii = protocol_write_envelope("a", server::ChildStderr{std::string(100, 'a') + "\xe2\x82", false},
                                           kHydrateFrameLimit);
  EXPECT_TRUE(std::holds_alternative<EnvelopeFailed>(long_ascii));
}

TEST(ServerMsg, HydratedBatchesAreFoundWithoutParsing) {
  std::string text = protocol_encode_envelope("a", server::Hydrated{});
  // The needle has no space after the colon and no closing quote, so it relies on the envelope
  // being written compactly.
  EXPECT_NE(text.find(R"("type":"hydrated)"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::protocol
