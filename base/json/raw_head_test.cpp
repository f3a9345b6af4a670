#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <ostream>
#include <string>
#include <string_view>

#include "base/json/raw_head.h"
#include "base/json/tape.h"

namespace quorrin::json {
namespace {

constexpr std::string_view kKeys[] = {"type", "id", "n", "o"};

// What the tape makes of a text: nothing when the strict reader refuses it
// or it is not an object, else its head, whether partial, and its text.
struct Read {
  bool ok = false;
  std::string head;
  bool partial = false;
  std::string text;
  bool operator==(const Read&) const = default;
  friend void PrintTo(const Read& r, std::ostream* os) {
    *os << (r.ok ? "head " + r.head + (r.partial ? " (partial)" : "") + " text " + r.text : "refused");
  }
};

Read by_tape(std::string_view text) {
  auto tape = parse_tape(text, ParseOptions{.note_duplicate_keys = true});
  if (!tape || tape->toks[0].k != Tk::object) return {};
  Sourced s = tape_sourced_head(*tape, std::string(text), kKeys);
  return {true, boost::json::serialize(s.head()), s.partial(), std::string(s.text())};
}

Read by_raw(std::string_view text) {
  auto head = read_raw_head(text, kKeys);
  if (!head) return {};
  Sourced s = raw_head_sourced(std::move(*head), std::string(text));
  return {true, boost::json::serialize(s.head()), s.partial(), std::string(s.text())};
}

// Whatever the one-pass reader takes, the tape takes as the same head with
// the same text; what it declines is left to the tape. The records a child
// streams by are taken.
TEST(RawHead, TakesOnlyWhatTheTapeTakesAsTheSameHead) {
  struct Case {
    std::string_view text;
    bool taken;
  };
  const std::string deepest = "{\"o\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = "{\"o\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const Case cases[] = {
      {R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"hi"}]},"uuid":"u"})", true},
      {R"({"type":"a","id":7,"n":null,"o":{"x":[1,-2.5,true,false]},"rest":"r"})", true},
      {R"( {"type" : "a" , "id":"caf\u00e9 \"q\" \n"} )", true},
      {"{\"type\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"x\":\"\xe2\x82\xac\"}", true},
      {R"({"type":"a","o":{},"n":[]})", true},
      {R"({})", true},
      {R"({"x":1,"y":{"x":2}})", true},
      {R"({"id":123456789012345678})", true},
      {deepest, true},
      // Declined: the tape judges these.
      {too_deep, false},
      {R"({"id":1234567890123456789})", false},
      {R"({"id":1e3})", false},
      {R"({"x":1.5E-2})", false},
      {R"({"\u0074ype":"a"})", false},
      {R"({"type":"a","type":"b"})", false},
      {R"({"x":{"k":1,"k":2}})", false},
      {R"({"x":[{"k":1},{"k":2}],"k":3})", true},
      {R"([{"type":"a"}])", false},
      {R"("type")", false},
      // Faults: declined, and the tape refuses them too.
      {R"({"type":"a",})", false},
      {R"({"type":"a"} x)", false},
      {R"({"type":"a")", false},
      {R"({"type":01})", false},
      {R"({"type":-})", false},
      {R"({"type":tru})", false},
      {R"({"type":"\ud800"})", false},
      {R"({"type":"\x"})", false},
      {"{\"type\":\"\x01\"}", false},
      {"{\"type\":\"\xc0\xaf\"}", false},
      {"{\"type\":\"\xed\xa0\x80\"}", false},
      {R"({"type" "a"})", false},
      {R"({"o":[1,]})", false},
      {R"({"o":[1})", false},
      {R"({"o":{"k":1,}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Read raw = by_raw(c.text);
    EXPECT_EQ(raw.ok, c.taken);
    if (raw.ok) {
      EXPECT_EQ(raw, by_tape(c.text));
    }
  }
  // Keys given twice in one object are told apart from the same key in
  // objects side by side, however many keys come between.
  std::string wide = "{";
  for (int i = 0; i < 30; ++i) wide += "\"k" + std::to_string(i) + "\":{\"k\":1},";
  wide += "\"type\":\"a\"}";
  EXPECT_EQ(by_raw(wide), by_tape(wide));
  EXPECT_TRUE(by_raw(wide).ok);
  wide.insert(wide.size() - 1, ",\"k5\":2");
  EXPECT_FALSE(by_raw(wide).ok);
  EXPECT_TRUE(by_tape(wide).ok);
}

}  // namespace
}  // namespace quorrin::json
