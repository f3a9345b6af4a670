/*
 * Checks the shared JSON-RPC framing, the id counter, the pending table and the conversion of user
 * content. Lines and items are mostly compared as exact text, which fixes member order as well as
 * values. The counter and table are also run together through send_tracked, once with a queue that
 * accepts and once with one that refuses.
 */
#include "engine/harness/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "engine/harness/jsonrpc/content.h"

namespace quorrin::jsonrpc {
namespace {

namespace bj = boost::json;

TEST(JsonRpcFraming, RequestLineHasItsMembersInOrderAndNoWhitespace) {
  std::string line = jsonrpc_encode_request(request_id_text(7), "model/list", bj::parse(R"({"sessionId":"s 1"})"));
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":"vuvudazid-7","method":"model/list","params":{"sessionId":"s 1"}})");
  // Names and params that need escaping stay one valid line.
  std::string odd = jsonrpc_encode_request("a\"b\n", "m\\", bj::parse(R"({"t":"x\ny","f":1.0,"n":[null,true]})"));
  // A raw newline would split the message in two on a line-based wire, so it must appear only in
  // escaped form.
  EXPECT_EQ(odd.find('\n'), std::string::npos);
  bj::value v = bj::parse(odd);
  EXPECT_EQ(v.at("id"), "a\"b\n");
  EXPECT_EQ(v.at("method"), "m\\");
  EXPECT_EQ(v.at("params").at("t"), "x\ny");
  // Parsing back yields the same double however it was spelled, so the raw line is searched for
  // "1.0".
  EXPECT_NE(odd.find(R"("f":1.0)"), std::string::npos);
}

TEST(JsonRpcFraming, NotificationAndInitializedLine) {
  bj::object n = jsonrpc_notification_object("vuvudazid/sessionStarted", bj::parse(R"({"a":1})"));
  EXPECT_EQ(bj::serialize(n), R"({"jsonrpc":"2.0","method":"vuvudazid/sessionStarted","params":{"a":1}})");
  // A null params is written out as a member, not left off.
  EXPECT_EQ(bj::serialize(jsonrpc_notification_object("x", nullptr)), R"({"jsonrpc":"2.0","method":"x","params":null})");
  EXPECT_EQ(muse_initialized_line(), R"({"jsonrpc":"2.0","method":"initialized"})");
}

// Numbers keep their full range, up to the largest uint64_t. An empty string is a present id with
// empty text, which differs from the nothing that null, true, arrays and objects give.
TEST(JsonRpcReaders, IdToString) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  } cases[] = {
      {"42", "42"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("vuvudazid-9")", "vuvudazid-9"},
      {R"("")", ""},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"id":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonrpc_id_to_string(bj::parse(c.json)), c.want) << c.json;
}

// INT64_MAX is the last code accepted; one above it parses as uint64_t and gives nothing. The
// final case holds a proper error, but inside an array, and only an object at the top is read.
TEST(JsonRpcReaders, ErrorCode) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"id":"a","error":{"code":-32602,"message":"bad"}})", -32602},
      {R"({"error":{"code":9223372036854775807}})", INT64_MAX},
      {R"({"error":{"code":9223372036854775808}})", std::nullopt},
      {R"({"error":{"code":1.5}})", std::nullopt},
      {R"({"error":{"code":"-32602"}})", std::nullopt},
      {R"({"error":{"message":"no code"}})", std::nullopt},
      {R"({"error":"text"})", std::nullopt},
      {R"({"id":"a","result":{}})", std::nullopt},
      {R"([{"error":{"code":1}}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonrpc_error_code(bj::parse(c.json)), c.want) << c.json;
}

// Two ids are taken through a counter and its copy, then four threads take 1000 each from copies
// of their own. Any copy with a separate count would show up as a duplicate.
TEST(JsonRpcIds, CounterCopiesShareOneCountAndIdsAreUniqueAcrossThreads) {
  RequestCounter counter(5);
  RequestCounter copy = counter;
  EXPECT_EQ(counter.next_id(), "vuvudazid-5");
  EXPECT_EQ(copy.next_id(), "vuvudazid-6");
  std::vector<std::vector<uint64_t>> taken(4);
  std::vector<std::thread> ts;
  for (auto& t : taken) {
    // Each thread fills its own vector, so only the count is shared; `taken` has its full size
    // beforehand and the references stay valid. The lambda is mutable because take() is not const.
    ts.emplace_back([&t, c = counter]() mutable {
      for (int i = 0; i < 1000; ++i) t.push_back(c.take());
    });
  }
  // The vectors may be read only after the join.
  for (auto& t : ts) t.join();
  std::vector<uint64_t> all;
  for (auto& t : taken) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 5 and 6 are gone, so the 4000 threaded takes cover 7 to 4006 without a gap and the next is
  // 4007.
  EXPECT_EQ(all.front(), 7u);
  EXPECT_EQ(all.back(), 4006u);
  EXPECT_EQ(counter.peek(), 4007u);
}

// Follows an accepted and a refused request through the table, then settles the accepted one.
TEST(JsonRpcPending, SendTrackedKeepsTheEntryOnlyWhenTheLineWasTaken) {
  struct Entry {
    int kind;
  };
  PendingRequests<Entry> pending;
  RequestCounter counter;
  std::vector<std::string> written;
  auto ok = [&](std::string line) -> std::expected<void, std::string> {
    written.push_back(std::move(line));
    return {};
  };
  auto refuse = [](std::string) -> std::expected<void, std::string> { return std::unexpected("queue full"); };
  // The encoder receives the id from send_tracked, so the line and the table entry cannot disagree
  // about it.
  auto encode = [](std::string_view id) { return jsonrpc_encode_request(id, "m", bj::object{}); };

  auto a = send_tracked(pending, counter, Entry{3}, encode, ok);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "vuvudazid-0");
  // Entry 8 is inserted under "vuvudazid-1" before the hand-over and erased on refusal, which
  // leaves only the first entry.
  auto b = send_tracked(pending, counter, Entry{8}, encode, refuse);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "queue full");
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending.contains("vuvudazid-1"));  // the refused one took its number all the same
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(bj::parse(written[0]).at("id"), "vuvudazid-0");
  auto e = pending.take("vuvudazid-0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, 3);
  EXPECT_FALSE(pending.take("vuvudazid-0"));  // one answer settles it once
  // Number 1 is not reused after the refusal, so an id never stands for two requests.
  EXPECT_EQ(counter.next_id(), "vuvudazid-2");
}

// ---- user message content

TEST(UserContent, PlainString) {
  auto m = muse_user_content(bj::value("hi"));
  ASSERT_TRUE(m);
  EXPECT_EQ(bj::serialize(m->items), R"([{"type":"text","text":"hi"}])");
  EXPECT_EQ(m->display_text, "hi");
  auto c = codex_user_content(bj::value("hi"));
  ASSERT_TRUE(c);
  EXPECT_EQ(bj::serialize(*c), R"([{"type":"text","text":"hi"}])");
}

// The same array goes through both conversions. Muse keeps the bare 7 and the "extra" member;
// codex drops both and takes the image's source path ahead of its url.
TEST(UserContent, MixedArray) {
  bj::value in = bj::parse(
      R"([{"type":"text","text":"a","extra":1},{"type":"image","source":{"path":"/p.png","url":"u"}},7,{"type":"text","text":"b"}])");
  // Copied so the last check can show that neither conversion altered its input.
  bj::value before = in;
  auto m = muse_user_content(in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->items, in.get_array());  // every element, unchanged
  EXPECT_EQ(m->display_text, "a\nb");
  auto c = codex_user_content(in);
  ASSERT_TRUE(c);
  EXPECT_EQ(bj::serialize(*c),
            R"([{"type":"text","text":"a"},{"type":"localImage","path":"/p.png"},{"type":"text","text":"b"}])");
  EXPECT_EQ(in, before);
}

TEST(UserContent, MuseObjectsAndOtherKinds) {
  // A displayText of the wrong type does not spoil the message: the parts are kept and the text is
  // empty.
  auto parts = muse_user_content(bj::parse(R"({"parts":[{"type":"text","text":"x"}],"displayText":5})"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->items.size(), 1u);
  EXPECT_EQ(parts->display_text, "");
  auto shown = muse_user_content(bj::parse(R"({"parts":[],"displayText":"d"})"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->display_text, "d");
  for (const char* j : {R"({"displayText":"d"})", R"({"parts":"x"})", "null", "true", "3"}) {
    EXPECT_FALSE(muse_user_content(bj::parse(j))) << j;
  }
  // An empty array is valid muse content, while the codex conversion refuses it.
  auto empty = muse_user_content(bj::parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->display_text, "");
  auto blanks = muse_user_content(bj::parse(R"([{"text":""},{"text":""}])"));
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->display_text, "\n");  // empty texts still count
}

// Covers the order in which an image path is looked for, and inputs that leave no item at all. An
// item needs a known type as well as its text or path, so text under "audio" or without a type
// does not count.
TEST(UserContent, CodexImagesAndUnsupported) {
  struct Case {
    const char* json;
    const char* want;  // null: unsupported
  } cases[] = {
      {R"([{"type":"localImage","path":"/a"}])", R"([{"type":"localImage","path":"/a"}])"},
      {R"([{"type":"image","source":{"url":"u"}}])", R"([{"type":"localImage","path":"u"}])"},
      {R"([{"type":"image","path":"/own","source":{"path":"/src"}}])", R"([{"type":"localImage","path":"/own"}])"},
      {R"([{"type":"image","path":7,"source":{"path":"/src"}}])", R"([{"type":"localImage","path":"/src"}])"},
      {R"([{"type":"image"},{"type":"image","source":"x"}])", nullptr},
      {R"([{"type":"text"},{"type":"audio","text":"a"},{"text":"no type"},"s"])", nullptr},
      {"[]", nullptr},
      {R"({"parts":[{"type":"text","text":"x"}]})", nullptr},
      {"null", nullptr},
      {"1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = codex_user_content(bj::parse(c.json));
    // Must come before the comparison, since a null `want` marks a refusal and is no text to
    // compare with.
    if (!c.want) {
      EXPECT_FALSE(got) << c.json;
    } else {
      ASSERT_TRUE(got) << c.json;
      EXPECT_EQ(bj::serialize(*got), c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace quorrin::jsonrpc
