/*
 * Checks that read_raw_record accepts a one-object text exactly when parse_tape does, repeated
 * field keys aside, that a string_view member receives the unparsed text of its value, and that
 * forms and absent members follow each record's own table. The records declared first are the
 * targets; each is paired with a json_raw_record overload that returns its field table. The tests
 * on strictness and depth use the one-member record, so most of a text is passed over instead of
 * read, while the forms test reads the nested pair.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json/raw.h"
#include "base/json/tape.h"

namespace quorrin::json {
namespace {

struct One {
  std::string_view a;
};
constexpr auto json_raw_record(std::type_identity<One>) {
  return raw_record<One>(RawForms{}, field("a", &One::a));
}

struct RawInner {
  std::string kind;
  std::string_view body;
};
constexpr auto json_raw_record(std::type_identity<RawInner>) {
  // Options are not inherited from the enclosing record: Outer takes an array, yet `"msg":[ "k", 2
  // ]` is refused because positional is not set here.
  return raw_record<RawInner>(RawForms{.refuse_unknown = true}, field("kind", &RawInner::kind),
                           field("body", &RawInner::body));
}

struct Outer {
  uint32_t v = 0;
  std::optional<std::string> id;
  RawInner msg;
  // Not zero, so a text without `count` shows 7 only if the reader left the initializer alone.
  uint64_t count = 7;
};
constexpr auto json_raw_record(std::type_identity<Outer>) {
  // Field order is also the array order: `[1,"i",{...}]` fills v, id and msg, and leaves count at
  // its default.
  return raw_record<Outer>(RawForms{.positional = true}, field("v", &Outer::v), field("id", &Outer::id, optional),
                           field("msg", &Outer::msg), field("count", &Outer::count, defaulted));
}

// What the reader passes over is held to the strict reader's rules: a text
// of one object reads exactly when the strict reader takes it.
TEST(Raw, PassesOverOnlyWhatTheStrictReaderTakes) {
  const std::string_view texts[] = {
      R"({"a":1})",
      R"( {"z":[1,{"y":"\u00e9\ud83d\ude00"},null,true,false,-0.5e+3],"a":{"b":[]}} )",
      R"({"z":"caf\u00e9 \"q\" \\ \/ \b\f\n\r\t","a":"x"})",
      "{\"z\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"a\":0}",
      R"({"a":1,"z":01})",
      R"({"a":1,"z":1.})",
      R"({"a":1,"z":-})",
      R"({"a":1,"z":1e})",
      R"({"a":1,"z":tru})",
      R"({"a":1,"z":[1,]})",
      R"({"a":1,"z":{"k" 1}})",
      R"({"a":1,"z":{"k":1,}})",
      R"({"a":1,"z":[1})",
      R"({"a":1e308,"z":[-1.7976931348623157e308,1e-999,0.5E+2]})",
      R"({"a":1,"z":"\ud800"})",
      R"({"a":1,"z":"\udc00\ud800"})",
      R"({"a":1,"z":"\x"})",
      R"({"a":1,"z":"\u12g4"})",
      "{\"a\":1,\"z\":\"\x01\"}",
      "{\"a\":1,\"z\":\"\xc0\xaf\"}",
      "{\"a\":1,\"z\":\"\xed\xa0\x80\"}",
      "{\"a\":1,\"z\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":1,\"z\":\"\xe2\x82\"}",
      "{\"a\":1,\"z\":\"\x80\"}",
      R"({"a":1} x)",
      R"({"a":1,})",
      R"({"a":1)",
      R"({"a":"x","a":"y"})",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    One one;
    const bool strict = parse_tape(text).has_value();
    // A repeated field key breaks a record rule, not the syntax, so that text must be refused
    // whatever parse_tape says of it.
    const bool repeated = text.find(R"("a":"y")") != std::string_view::npos;
    EXPECT_EQ(read_raw_record(text, one), strict && !repeated);
  }
}

TEST(Raw, AMemberReadRawIsTheExactTextOfItsValue) {
  One one;
  // The `]}` inside the string must not close the array or object early, and the spaces around the
  // value must stay out of the view while those within it are kept.
  ASSERT_TRUE(read_raw_record(R"({ "z" : 1 , "a" :  {"b" : [1, "]}"] } , "y":2})", one));
  EXPECT_EQ(one.a, R"({"b" : [1, "]}"] })");
  // An escaped key is the key it unescapes to.
  ASSERT_TRUE(read_raw_record(R"({"\u0061":"x"})", one));
  EXPECT_EQ(one.a, R"("x")");
}

TEST(Raw, FormsAndNeeds) {
  struct Case {
    std::string_view text;
    bool reads;
    uint64_t count = 0;
  };
  const Case cases[] = {
      {R"({"v":1,"id":"i","msg":{"kind":"k","body":[1]},"count":3})", true, 3},
      {R"({"msg":{"body":2,"kind":"k"},"v":1})", true, 7},              // optional and defaulted absent
      {R"({"v":1,"id":null,"msg":{"kind":"k","body":2},"x":[{}]})", true, 7},  // unknown passed over
      {R"([1,"i",{"kind":"k","body":2}])", true, 7},                     // defaulted left off the end
      {R"([1,null,{"kind":"k","body":2},9])", true, 9},
      {R"([1,{"kind":"k","body":2}])", false},                           // optional must hold its place
      {R"([1,"i",{"kind":"k","body":2},9,10])", false},                  // more than the table
      {R"([])", false},
      {R"({"id":"i","msg":{"kind":"k","body":2}})", false},              // required absent
      {R"({"v":1,"v":1,"msg":{"kind":"k","body":2}})", false},           // repeated key
      {R"({"v":1,"msg":{"kind":"k","body":2,"more":1}})", false},        // unknown refused where asked
      {R"({"v":1,"msg":{"kind":"k"}})", false},
      {R"({"v":1,"msg":[ "k", 2 ]})", false},                            // not positional there
      {R"({"v":4294967295,"msg":{"kind":"k","body":2}})", true, 7},
      {R"({"v":4294967296,"msg":{"kind":"k","body":2}})", false},        // past the member's range
      {R"({"v":-1,"msg":{"kind":"k","body":2}})", false},
      {R"({"v":1.0,"msg":{"kind":"k","body":2}})", false},
      {R"({"v":"1","msg":{"kind":"k","body":2}})", false},
      {R"({"v":1,"id":3,"msg":{"kind":"k","body":2}})", false},
      {R"({"v":1,"msg":{"kind":"k","body":2},"count":18446744073709551615})", true, 18446744073709551615u},
      {R"({"v":1,"msg":{"kind":"k","body":2},"count":18446744073709551616})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each row: the first row sets count to 3, which would otherwise hide the default of
    // 7 expected next.
    Outer o;
    ASSERT_EQ(read_raw_record(c.text, o), c.reads);
    if (c.reads) {
      EXPECT_EQ(o.msg.kind, "k");
      EXPECT_EQ(o.count, c.count);
    }
  }
  Outer o;
  ASSERT_TRUE(read_raw_record(R"([3,"\u00e9",{"body":"b","kind":"k\n"}])", o));
  EXPECT_EQ(o.v, 3u);
  EXPECT_EQ(o.id, "\xc3\xa9");
  EXPECT_EQ(o.msg.kind, "k\n");
  // A string_view member keeps its quotes, while the std::string beside it is unescaped.
  EXPECT_EQ(o.msg.body, R"("b")");
}

TEST(Raw, NoDepthIsTooDeepToPassOver) {
  // A reader that recursed once per level could exhaust the stack here.
  std::string deep = R"({"a":1,"z":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  One one;
  EXPECT_TRUE(read_raw_record(deep, one));
  deep.pop_back();
  // The text now has 100000 `[` but 99999 `]`, so the closing brace meets an array still open.
  deep.back() = '}';
  EXPECT_FALSE(read_raw_record(deep, one));
}

}  // namespace
}  // namespace quorrin::json
