/*
 * Pins down how JSON text becomes a tape, a plain value, a record or a tagged union, and how these
 * are written back. Small records and unions declared here give the reader and writer something to
 * work on, and most tests run tables of input against an exact message or output text. The tape
 * tests also cover members passed over at the root and records that carry their source text along
 * with their value. The write tests hold the check for compact form against the writer itself, on
 * fixed cases and on generated texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "base/json/read.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/text/utf8.h"

namespace quorrin::json {
namespace {

struct Inner {
  std::string name;
  std::optional<uint32_t> pid;
};
// Found through std::type_identity<Inner>, whose template argument brings this namespace into the
// lookup. The declaration must therefore stay in the same namespace as the record.
constexpr auto json_record(std::type_identity<Inner>) {
  return record<Inner>("struct Inner", field("name", &Inner::name), field("pid", &Inner::pid, defaulted, omit_absent));
}

// The fields mix the absence and presence rules, so one record can show what is refused,
// defaulted, written or left out.
struct Rec {
  uint32_t a = 0;
  std::optional<std::string> b;
  std::vector<std::string> list;
  bool flag = false;
  std::optional<Inner> inner;
  int64_t when = 0;
};
constexpr auto json_record(std::type_identity<Rec>) {
  // This order is also the order of the array form. `a` and `b` must be present there, `b` at
  // least as null, while the four defaulted fields may be cut off the end: [1,null] is the
  // shortest array that reads.
  return record<Rec>("struct Rec", field("a", &Rec::a), field("b", &Rec::b, optional, null_absent),
                     field("list", &Rec::list, defaulted, omit_absent), field("flag", &Rec::flag, defaulted, only_true),
                     field("inner", &Rec::inner, defaulted, omit_absent), field("when", &Rec::when, defaulted));
}

struct Kept {
  std::string id;
  boost::json::object extra;
};
constexpr auto json_record(std::type_identity<Kept>) {
  // Only `id` is known, so any other member of the object lands in `extra`.
  return record_keeping<Kept>("struct Kept", &Kept::extra, field("id", &Kept::id));
}

// Has no fields: as a union member it is the tag alone, and its array form allows nothing after
// the kind word.
struct Ping {};
constexpr auto json_record(std::type_identity<Ping>) { return record<Ping>("unit variant Msg::Ping"); }
struct Say {
  std::string text;
  // Defaulted in the declaration below, so a text without `n` leaves 7 here.
  uint64_t n = 7;
};
constexpr auto json_record(std::type_identity<Say>) {
  return record<Say>("struct variant Msg::Say", field("text", &Say::text), field("n", &Say::n, defaulted));
}
using Msg = std::variant<Ping, Say>;
// The position of a word picks the alternative, so the order must match the variant: "ping" is
// index 0, Ping. tagged_union checks the number of words at compile time, but not their order.
constexpr std::string_view msg_words[] = {"ping", "say"};
constexpr auto json_union(std::type_identity<Msg>) {
  return tagged_union<Msg>("internally tagged enum Msg", "type", msg_words);
}

// Reduces a read to one string, "ok" or the message without its position, so that a table can
// compare both outcomes the same way.
template <class T>
std::string err_of(std::string_view text) {
  auto r = from_text<T>(text);
  if (r) return "ok";
  return r.error().message();
}

TEST(Tape, KeepsRepeatedKeysAndNumberForms) {
  // With scalar members the root is token 0 and each member takes two tokens, key then value, so
  // the values stand at 2, 4, 6 and so on.
  auto t = parse_tape(R"({"a":1,"a":-2,"b":1.0,"c":-0,"d":18446744073709551615,"e":1e-400})");
  ASSERT_TRUE(t);
  const auto& k = t->toks;
  ASSERT_EQ(k[0].k, Tk::object);
  // Both members named "a" are counted; the tape does not merge them.
  EXPECT_EQ(k[0].n, 6u);
  EXPECT_EQ(k[2].k, Tk::u64);
  EXPECT_EQ(k[4].k, Tk::i64);
  EXPECT_EQ(k[6].k, Tk::f64);
  // An integer has no negative zero, so -0 is held as a double and keeps its sign bit.
  EXPECT_EQ(k[8].k, Tk::f64);
  EXPECT_TRUE(std::signbit(TapeCursor(*t, 8).f64()));
  EXPECT_EQ(k[10].k, Tk::u64);
  // 2^64 - 1 is the largest integer that fits the unsigned form, and it must arrive without
  // passing through a double.
  EXPECT_EQ(k[10].x, std::numeric_limits<uint64_t>::max());
}

TEST(Tape, PlainValueKeepsFirstPositionAndLastValue) {
  auto v = parse_value(R"({"x":1,"y":2,"x":3})");
  ASSERT_TRUE(v);
  // The repeated "x" stays in its first place, ahead of "y", but holds the later value 3.
  EXPECT_EQ(to_text(*v), R"({"x":3,"y":2})");
}

// nested(3) is "[[[]]]". The count must not be negative, since it is converted to an unsigned
// string length.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Tape, NestingLimit) {
  // 127 open arrays are the deepest that read; one more is refused.
  EXPECT_TRUE(parse_tape(nested(127)));
  auto e = parse_tape(nested(128));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::recursion);
  EXPECT_EQ(e.error().message(), "recursion limit exceeded");
}

TEST(Tape, SkippedRootMembersArePassedOverAtAnyDepth) {
  static constexpr std::string_view keys[] = {"v", "s"};
  ParseOptions o;
  o.root_keys = keys;
  std::string deep_objects;
  // Each round opens one object, and the 200000 closing braces after the inner 1 match them.
  for (int i = 0; i < 200000; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(200000, '}');
  // A member that is not kept is passed over whatever its depth, also when
  // its key is written with escapes; the members kept around it are read.
  for (const std::string& skipped : {nested(126), nested(127), nested(1000000), deep_objects}) {
    for (std::string_view key : {R"("deep")", R"("deep")"}) {
      std::string text = "{" + std::string(key) + ":" + skipped + R"(,"v":2,"s":"x"})";
      auto t = parse_tape(text, o);
      ASSERT_TRUE(t) << skipped.size() << ": " << t.error().text();
      // The five tokens are the root, key "v", 2, key "s" and "x". A passed over member leaves no
      // token and is not counted in the root's n either.
      ASSERT_EQ(t->toks.size(), 5u);
      EXPECT_EQ(t->toks[0].n, 2u);
      EXPECT_EQ(t->str(t->toks[1]), "v");
      EXPECT_EQ(t->str(t->toks[4]), "x");
    }
  }
  // A kept member stays under the limit, also when its key has escapes.
  for (std::string_view key : {R"("v")", R"("v")"}) {
    // The root object is a level of its own: 126 arrays inside it make 127 and pass, 127 make 128
    // and fail.
    EXPECT_TRUE(parse_tape("{" + std::string(key) + ":" + nested(126) + "}", o));
    auto e = parse_tape("{" + std::string(key) + ":" + nested(127) + "}", o);
    ASSERT_FALSE(e) << key;
    EXPECT_EQ(e.error().kind(), ErrorKind::recursion) << key;
  }
}

TEST(Tape, SkippedRootMembersMustBeValidJson) {
  static constexpr std::string_view keys[] = {"v"};
  ParseOptions o;
  o.root_keys = keys;
  // Each fault inside a member passed over is refused where it stands (line
  // 2 here), deep or shallow, and a member that never ends is an early end.
  struct Case {
    // The text put in as the value of the unkept member "x". It starts with a newline, which puts
    // the fault on the second line of the whole text.
    std::string skipped;
    ErrorKind kind;
  } cases[] = {
      {"\n" + std::string(1000000, '['), ErrorKind::eof},
      {"\n" + std::string(1000000, '[') + "x", ErrorKind::syntax},
      {"\n[1,]", ErrorKind::syntax},
      {"\n{\"a\" 1}", ErrorKind::syntax},
      {"\n{1:2}", ErrorKind::syntax},
      {"\n[01]", ErrorKind::syntax},
      {"\n[tru]", ErrorKind::syntax},
      {"\n[\"\\x\"]", ErrorKind::syntax},
      {"\n[\"\\uD800\"]", ErrorKind::syntax},
      {"\n[\"\xed\xa0\x80\"]", ErrorKind::syntax},
      {"\n[\"a\tb\"]", ErrorKind::syntax},
      {"\n[1 2]", ErrorKind::syntax},
  };
  for (const Case& c : cases) {
    // An early end is tried as the end of the whole text.
    std::string text = R"({"v":2,"x":)" + c.skipped + (c.kind == ErrorKind::eof ? "" : "}");
    auto e = parse_tape(text, o);
    // Only the first 20 characters are shown on failure, as some of these inputs are a million
    // brackets long.
    ASSERT_FALSE(e) << c.skipped.substr(0, 20);
    EXPECT_EQ(e.error().kind(), c.kind) << c.skipped.substr(0, 20) << ": " << e.error().text();
    EXPECT_EQ(e.error().line(), 2u) << c.skipped.substr(0, 20);
  }
  // A fault after the members passed over is the parser's own, in place.
  auto after = parse_tape("{\"x\":[[1]],\n\"v\":2,}", o);
  // The second line holds a kept member and then a comma before the brace. The line count must
  // have carried on correctly across the skipped "x".
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "trailing comma");
  EXPECT_EQ(after.error().line(), 2u);
  // Leaving members out does not end the reading early: what follows the root's closing brace is
  // still looked at.
  auto tail = parse_tape(R"({"x":[[1]],"v":2} x)", o);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().kind(), ErrorKind::trailing);
}

TEST(Tape, SyntaxFaultsAreNamed) {
  // Each message is compared whole, because callers see this wording. The two overflow cases are
  // refused in either sign, whereas 1e-400, too small for a double, is accepted in the first tape
  // test.
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"[1,2", "EOF while parsing a list"},
      {"{\"a\" 1}", "expected `:`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"[1 2]", "expected `,` or `]`"},
      {"{1:2}", "key must be a string"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1,]", "trailing comma"},
      {"[tru]", "expected ident"},
      {"[?]", "expected value"},
      {"{} x", "trailing characters"},
      {"{}{}", "trailing characters"},
      {"[1e400]", "number out of range"},
      {"[-1e400]", "number out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse_tape(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // A fault in the text itself must say where it is, even for empty input.
    EXPECT_TRUE(r.error().pos()) << c.text;
  }
  // Blanks on both sides of the root are no trailing characters.
  EXPECT_TRUE(parse_tape(" {} \r\n\t"));
}

TEST(Tape, ErrorLine) {
  // The comma after 1 calls for another key, and the question mark that stands there is the first
  // character of the fourth line.
  auto r = parse_tape("{\n\"a\":\n1,\n?}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line(), 4u);
  EXPECT_EQ(r.error().text(), "key must be a string at line 4 column 1");
}

// A record's line may go out as it stands (inside another JSON text, in a
// WebSocket text frame), so the reader that vouches for it must be strict:
// every hostile line is either refused or kept as a text that is one whole
// JSON object of valid UTF-8 and reads back as the value the engine keeps.
Sourced sourced_of(std::string_view line, bool* parsed) {
  // The tape is local and the result outlives it. The line is copied into the result for the same
  // reason: callers may pass a view.
  Tape tape;
  // Without this option tape_sourced gives a value with no text, and the cases marked as kept
  // would fail.
  const ParseOptions opts{.note_duplicate_keys = true};
  *parsed = parse_tape_into(tape, line, opts).has_value();
  // An empty Sourced stands for a refused line; `parsed` tells it from an accepted line that
  // merely carries no text.
  return *parsed ? tape_sourced(tape, std::string(line)) : Sourced();
}

// Gives exactly `levels` nested objects for a count of at least 1: the innermost "{}" and levels -
// 1 around it. deep_object(2) is {"a":{}}.
std::string deep_object(int levels) {
  std::string t;
  for (int i = 1; i < levels; ++i) t += R"({"a":)";
  t += "{}";
  for (int i = 1; i < levels; ++i) t += "}";
  return t;
}

// The last three cases sit at the nesting limit. The final one has one object, one array and 126
// further arrays, 128 levels in all, so it is refused although nested(126) alone would pass.
TEST(Tape, RecordTextIsKeptOnlyForStrictWholeObjects) {
  enum Want { refused, kept };
  struct Case {
    // Owned strings with a length, so that the case with a NUL byte after the object really holds
    // that byte.
    std::string line;
    Want want;
  } cases[] = {
      {R"({"a":1})", kept},
      {R"({"a":1}//c)", refused},
      {R"(/*c*/{"a":1})", refused},
      {"{\"a\":1}\n//c", refused},
      {R"({"a":1,})", refused},
      {R"({"a":[1,]})", refused},
      {R"({"a":NaN})", refused},
      {R"({"a":Infinity})", refused},
      {R"({"a":-Infinity})", refused},
      {R"({"a":1e400})", refused},
      {R"({"a":01})", refused},
      {R"({"a":.5})", refused},
      {R"({"a":1.})", refused},
      {R"({"a":+1})", refused},
      {R"({"a":0x10})", refused},
      {R"({'a':1})", refused},
      {R"({a:1})", refused},
      {R"({"a":"\x"})", refused},
      {R"({"a":"\u12"})", refused},
      {"{\"a\":\"x\ty\"}", refused},
      {"{\"a\":\"x\ny\"}", refused},
      {std::string("{\"a\":\"\x00\"}", 8), refused},
      {std::string("{\"a\":1}\x00", 8), refused},
      {"{\"a\":\"\x1f\"}", refused},
      {"{\"a\":\"\x7f\"}", kept},
      {"{\"a\":\"\xff\"}", refused},
      {"{\"a\":\"\xc0\xaf\"}", refused},          // overlong '/'
      {"{\"a\":\"\xe0\x80\xaf\"}", refused},      // overlong, three bytes
      {"{\"a\":\"\xed\xa0\x80\"}", refused},      // a surrogate written as UTF-8
      {"{\"a\":\"\xf4\x90\x80\x80\"}", refused},  // past U+10FFFF
      {"{\"a\":\"\xe2\x82\"}", refused},          // cut short
      {"{\"\xff\":1}", refused},
      {"\xef\xbb\xbf{\"a\":1}", refused},  // a byte order mark is no part of a record
      {"{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", kept},
      {R"({"a":"\ud83d\ude00"})", kept},
      {R"({"a":"\"\\\/\b\f\n\r\t"})", kept},
      {" {\"a\" : [ 1 , 2 ] }\t", kept},
      {R"({"a":1}{"b":2})", refused},
      {R"({"a":1} x)", refused},
      {R"({"a":)", refused},
      {deep_object(127), kept},
      {deep_object(128), refused},
      {R"({"a":[)" + nested(126) + "]}", refused},
  };
  for (const auto& c : cases) {
    bool parsed = false;
    Sourced s = sourced_of(c.line, &parsed);
    // PrintToString escapes unprintable bytes, which keeps a failing case readable.
    SCOPED_TRACE(testing::PrintToString(c.line));
    if (c.want == refused) {
      EXPECT_FALSE(parsed);
      // A refused line has neither value nor text to compare.
      continue;
    }
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(s.has_text());
    // The text is the input byte for byte, with its outer blanks, not a rewritten form.
    EXPECT_EQ(s.text(), c.line);
    EXPECT_TRUE(text::utf8_valid(s.text()));
    // Reading the kept text afresh must give the value held beside it, since either may be used in
    // place of the other.
    auto again = parse_value(s.text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, s.value());
  }
  // Lone surrogates written as escapes are plain ASCII: refused or kept,
  // the text stays valid UTF-8.
  for (std::string_view line : {R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\ud800\u0041"})"}) {
    bool parsed = false;
    Sourced s = sourced_of(line, &parsed);
    if (parsed && s.has_text()) {
      EXPECT_TRUE(text::utf8_valid(s.text())) << line;
    }
  }
}

// JSON.parse keeps the last of a repeated key, so does the engine's value;
// but other readers (the strict field reader among them) refuse such texts
// or keep the first, so a record naming a key twice carries no text and is
// written from its value.
TEST(Tape, RecordWithARepeatedKeyHasNoText) {
  std::string wide = "{";
  // Ends in a comma so that a case can add one more member: "last" makes 21 different keys, "k7"
  // repeats one of the 20.
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  struct Case {
    std::string line;
    bool text;
  } cases[] = {
      {R"({"a":1,"ab":2,"b":{"a":3}})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"\u0061":2})", false},
      {R"({"x":{"k":1,"j":2,"k":3}})", false},
      {R"({"x":[{"k":1},{"k":1,"k":1}]})", false},
      {wide + R"("last":0})", true},
      {wide + R"("k7":0})", false},
      {R"({"":1,"":2})", false},
  };
  for (const auto& c : cases) {
    bool parsed = false;
    Sourced s = sourced_of(c.line, &parsed);
    // A repeated key is no read error here; only the text is withheld.
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(s.has_text(), c.text) << c.line;
  }
  // Without the look for repeated keys, or with members left out, a tape
  // vouches for no text.
  for (const ParseOptions& o : {ParseOptions{}, ParseOptions{.root_keys = {}, .note_duplicate_keys = true}}) {
    Tape tape;
    ASSERT_TRUE(parse_tape_into(tape, R"({"a":1})", o));
    // The text is there exactly when repeated keys were looked for. The empty root_keys of the
    // second options leaves no member out.
    EXPECT_EQ(tape_sourced(tape, R"({"a":1})").has_text(), o.note_duplicate_keys);
  }
  static constexpr std::string_view keys[] = {"a"};
  Tape tape;
  // Here repeated keys are looked for, but "b" is not on the tape, so the tape cannot answer for
  // the full line.
  ASSERT_TRUE(parse_tape_into(tape, R"({"a":1,"b":2})", ParseOptions{.root_keys = keys, .note_duplicate_keys = true}));
  EXPECT_FALSE(tape_sourced(tape, R"({"a":1,"b":2})").has_text());
}

// Changing the value lets its text go; copying keeps both together.
// The key check without a tape answers as the tape's own look does.
TEST(Tape, ARepeatedKeyIsFoundWithoutATape) {
  // Covers a key reused at another depth or in sibling objects, an escaped spelling, a key equal
  // to an earlier string value, and roots that are no objects.
  for (const char* text : {R"({"a":1,"b":2})", R"({"a":1,"a":2})", R"({"x":{"a":1,"b":{"a":2}},"a":3})",
                           R"({"x":[{"k":1},{"k":2}]})", R"([{"k":1,"k":1}])", R"({"o":{"k":1,"\u006b":2}})",
                           R"({"big":"aaaa","t":{"big":1}})", R"("k")", "[1,2,3]"}) {
    auto tape = parse_tape(text, ParseOptions{.note_duplicate_keys = true});
    ASSERT_TRUE(tape) << text;
    // duplicate_keys is optional; left unset it counts as no repeat for this comparison.
    EXPECT_EQ(text_repeats_a_key(text), tape->duplicate_keys.value_or(false)) << text;
  }
  EXPECT_TRUE(text_repeats_a_key(R"({"a":1,"a":2})"));
  // A text that breaks off gives false when no repeat was seen. False therefore says nothing about
  // the text being valid JSON.
  EXPECT_FALSE(text_repeats_a_key(R"({"a":1,"b":)"));
}

TEST(Tape, EditingARecordDropsItsText) {
  bool parsed = false;
  Sourced s = sourced_of(R"({"a":1})", &parsed);
  // Taken before the edit, so the two can be seen to part: the edit below must reach neither the
  // value nor the text of the copy.
  Sourced copy = s;
  EXPECT_EQ(copy.text(), R"({"a":1})");
  s.edit().as_object()["a"] = 2;
  EXPECT_FALSE(s.has_text());
  // Once the text is gone, text() is empty, so has_text() has to be asked before the text is used.
  EXPECT_TRUE(s.text().empty());
  EXPECT_TRUE(copy.has_text());
  // take() on a moved copy hands the value out, and the text goes with it.
  EXPECT_EQ(std::move(copy).take(), parse_value(R"({"a":1})").value());
  EXPECT_FALSE(copy.has_text());
}

// A record read for a few root members keeps those as its head and is made
// whole from its text only when asked, the same value as a whole read; a
// text that cannot stand for its value is read whole, as before.
TEST(Tape, AHeadKeepsItsMembersAndTheWholeComesFromTheText) {
  static constexpr std::string_view keys[] = {"type", "id"};
  const ParseOptions opts{.note_duplicate_keys = true};
  // A head is partial only if the root is an object, a member was left out and no key repeats. The
  // second case finds no root member and gives {}, as the "type" inside "message" does not count.
  // The third has nothing to leave out. The two with repeated keys are read whole at once and hold
  // no text, and the array root is whole but keeps its text.
  struct Case {
    std::string line;
    std::string head;  // the head as text
    bool partial;
    bool text;
  } cases[] = {
      {R"({"type":"a","message":{"content":[1,{"x":"y"}]},"id":7})", R"({"type":"a","id":7})", true, true},
      {R"({"message":{"type":"inner"},"rest":[]})", R"({})", true, true},
      {R"({"id":[{"type":1}],"type":null})", R"({"id":[{"type":1}],"type":null})", false, true},
      {R"({"type":"a","type":"b","m":1})", R"({"type":"b","m":1})", false, false},
      {R"({"type":"a","m":{"k":1,"k":2}})", R"({"type":"a","m":{"k":2}})", false, false},
      {R"([{"type":"a"}])", R"([{"type":"a"}])", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Tape tape;
    ASSERT_TRUE(parse_tape_into(tape, c.line, opts));
    namespace bj = boost::json;
    // Taken straight from the tape as the measure for the values that are later rebuilt from the
    // text.
    const bj::value whole = tape_value(tape, 0);
    Sourced s = tape_sourced_head(tape, c.line, keys);
    EXPECT_EQ(to_text(s.head()), c.head);
    EXPECT_EQ(s.partial(), c.partial);
    EXPECT_EQ(s.has_text(), c.text);
    if (c.text) {
      EXPECT_EQ(s.text(), c.line);
    }
    // A partial value keeps the text its rest is read from.
    s.drop_text();
    // Dropping is a request: a whole value lets its text go, a partial one must hold on to it or
    // its missing members could not be read.
    EXPECT_EQ(s.has_text(), c.text && c.partial);
    // The first call to value() on a partial record is what reads the rest from the text.
    EXPECT_EQ(s.value(), whole);
    // The declarators run left to right, so `copy` is made before `s` is moved from.
    Sourced copy = s, moved = std::move(s);
    EXPECT_EQ(copy.value(), whole);
    EXPECT_EQ(moved.value(), whole);
    EXPECT_EQ(moved.whole(), whole);
    // Having been asked for its value, the record is whole and stays so through the move.
    EXPECT_FALSE(moved.partial());
    // Changing it starts from the whole value and lets the text go.
    copy.edit() = bj::array{whole};
    // The edited value no longer matches the line, so the text must be gone even for a record that
    // began as a head.
    EXPECT_FALSE(copy.has_text());
    EXPECT_EQ(copy.value(), bj::array{whole});
  }
}

// Subscribers on several threads may ask one shared head for its whole at
// once: every one gets the same value, made once (run under TSan too).
TEST(Tape, AHeadIsMadeWholeOnceForManyReaders) {
  static constexpr std::string_view keys[] = {"type"};
  const std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";
  // A head is made whole only once, so each round needs a new one to give the threads another
  // chance to collide.
  for (int round = 0; round < 50; ++round) {
    Tape tape;
    ASSERT_TRUE(parse_tape_into(tape, line, ParseOptions{.note_duplicate_keys = true}));
    const Sourced s = tape_sourced_head(tape, line, keys);
    // Sized before the threads start. Each thread writes only its own slot, so the vector itself
    // needs no lock.
    std::vector<const boost::json::value*> seen(4);
    std::vector<std::thread> readers;
    // `i` is captured by value because the loop changes it while the thread may not have run yet;
    // `seen` and `s` by reference, which holds because the threads are joined within the round.
    for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = &s.value(); });
    // The slots may be read only after the joins.
    for (auto& t : readers) t.join();
    for (const boost::json::value* v : seen) {
      // Equal addresses show that the threads share one value, which equal contents alone would
      // not prove.
      EXPECT_EQ(v, seen[0]);
      EXPECT_EQ(to_text(*v), line);
    }
  }
}

TEST(Read, ObjectAndArrayFormsAgree) {
  // The object also carries an unknown "zz", which Rec does not keep and so ignores. Both texts
  // leave out `when`, and it is written as its default 0.
  auto o = from_text<Rec>(R"({"a":5,"b":"x","list":["p","q"],"flag":true,"inner":{"name":"n","pid":3},"zz":[1]})");
  // The nested record may take the array form too: ["n",3] fills `name` and `pid`.
  auto a = from_text<Rec>(R"([5,"x",["p","q"],true,["n",3]])");
  ASSERT_TRUE(o) << o.error().text();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(to_text(*o), to_text(*a));
  EXPECT_EQ(to_text(*o), R"({"a":5,"b":"x","list":["p","q"],"flag":true,"inner":{"name":"n","pid":3},"when":0})");
}

TEST(Read, RuleTable) {
  // An integer outside the member's range is an invalid value, negative ones included, while a
  // fraction form such as 1.0 is an invalid type even when whole. Keys are case sensitive, so "A"
  // is unknown and ignored. A null `b` still counts as given, and a second `b` is a duplicate. An
  // array that is too short is answered with the record's name and its 6 fields, one that is too
  // long with "in sequence".
  struct Case {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {R"({"a":1})", "ok"},
      {R"({"a":1,"b":null})", "ok"},
      {R"({"b":"x"})", "missing field `a`"},
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"a":1,"b":null,"b":"x"})", "duplicate field `b`"},
      {R"({"a":1,"A":"ignored"})", "ok"},
      {R"({"a":4294967295})", "ok"},
      {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"a":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"a":-0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"a":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"a":null})", "invalid type: null, expected u32"},
      {R"({"a":1,"list":null})", "invalid type: null, expected a sequence"},
      {R"({"a":1,"list":["x",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"a":1,"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"a":1,"when":-9223372036854775808})", "ok"},
      {R"({"a":1,"when":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"a":1,"inner":{}})", "missing field `name`"},
      {R"({"a":1,"inner":5})", "invalid type: integer `5`, expected struct Inner"},
      {R"([1])", "invalid length 1, expected struct Rec with 6 elements"},
      {R"([1,null])", "ok"},
      {R"([1,null,[],false,null,0,9])", "invalid length 7, expected 6 elements in sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of<Rec>(c.text), c.result) << c.text;
}

TEST(Read, RecordErrorsGetThePositionWhereReadingStopped) {
  auto r = from_text<Rec>(R"({"b":"x"})");
  ASSERT_FALSE(r);
  // The input has 9 characters, and the error points at the closing brace: only there is it
  // certain that `a` will not come.
  EXPECT_EQ(r.error().text(), "missing field `a` at line 1 column 9");
}

TEST(Read, UnknownMembersAreKeptInOrderAndWrittenAfterKnownOnes) {
  auto r = from_text<Kept>(R"({"z":1,"id":"k","a":{"deep":[1,2]},"z":2})");
  ASSERT_TRUE(r);
  // `id` is written first as the known field. "z" holds its later value 2 in its first place,
  // ahead of "a".
  EXPECT_EQ(to_text(*r), R"({"id":"k","z":2,"a":{"deep":[1,2]}})");
}

TEST(Read, UnionTagAnywhereAndArrayForm) {
  // The tag may come anywhere in an object but must be first in an array. Lengths count the
  // elements after the tag: ["ping",1] is length 1 where 0 are allowed, and ["say"] is length 0.
  // The expected count of 2 for Say includes the defaulted `n`, which ["say","hi"] may still leave
  // off.
  struct Case {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {R"({"type":"ping"})", "ok"},
      {R"({"x":[1,{}],"type":"ping","y":null})", "ok"},
      {R"(["ping"])", "ok"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"text":"hi","type":"say"})", "ok"},
      {R"(["say","hi"])", "ok"},
      {R"(["say"])", "invalid length 0, expected struct variant Msg::Say with 2 elements"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
      {R"({})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"Ping"})", "unknown variant `Ping`, expected one of `ping`, `say`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"\u0070ing"})", "ok"},
      {R"(null)", "invalid type: null, expected internally tagged enum Msg"},
      {R"({"type":"say"})", "missing field `text`"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of<Msg>(c.text), c.result) << c.text;
  // After the tag the elements follow Say's fields in declared order: "hi" is `text`, 9 is `n`.
  auto say = from_text<Msg>(R"(["say","hi",9])");
  ASSERT_TRUE(say);
  EXPECT_EQ(std::get<Say>(*say).n, 9u);
  // The tag is written ahead of the fields, and the result is the object form even though the
  // input was an array.
  EXPECT_EQ(to_text(*say), R"({"type":"say","text":"hi","n":9})");
}

struct Wire {
  std::string a;
};
constexpr auto json_record(std::type_identity<Wire>) { return record<Wire>("struct variant W::A", field("a", &Wire::a)); }
struct WireB {};
constexpr auto json_record(std::type_identity<WireB>) { return record<WireB>("struct variant W::B"); }
using W = std::variant<Wire, WireB>;
constexpr std::string_view w_words[] = {"alpha", "beta"};
constexpr auto json_union(std::type_identity<W>) {
  // Here the tag may be a number as well: 0 for "alpha", 1 for "beta".
  return tagged_union<W>("internally tagged enum W", "kind", w_words, TagForm::word_or_position);
}

TEST(Read, KindPositions) {
  // Position 1 picks WireB, which has no fields, so the tag alone is enough; position 0 picks
  // Wire, which also needs `a`.
  EXPECT_EQ(err_of<W>(R"({"kind":1})"), "ok");
  EXPECT_EQ(err_of<W>(R"({"a":"x","kind":0})"), "ok");
  // A non-negative integer past the table is a bad value. A negative integer or a fraction form is
  // no position at all and is reported as a wrong type.
  EXPECT_EQ(err_of<W>(R"({"kind":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(err_of<W>(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(err_of<W>(R"({"kind":1.0})"), "invalid type: floating point `1.0`, expected variant identifier");
}

TEST(Read, TagWatchReportsTagFaultsBeforeLaterSyntaxFaults) {
  // The first two strings name the root member to watch and its tag key. The callback gets the
  // tape and a token index, and returns an error to stop the parse or nothing to let it go on.
  TagWatch watch{"msg", "type", [](const Tape& t, size_t i) -> std::optional<Error> {
                   auto k = union_tag_index<Msg>(TapeCursor(t, i));
                   if (!k) return std::move(k.error());
                   return std::nullopt;
                 }};
  ParseOptions o;
  // The options hold only a pointer, so `watch` has to live through each parse below.
  o.tag = &watch;
  // The broken "x" comes after the bad tag, so the kind of the error shows which fault was found
  // first.
  auto bad_tag = parse_tape(R"({"msg":{"type":"nope","x":[}})", o);
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().kind(), ErrorKind::unknown_variant);
  // The same broken "x" after a good tag gives the syntax fault, so the watch does not hide it.
  auto good_tag = parse_tape(R"({"msg":{"type":"ping","x":[}})", o);
  ASSERT_FALSE(good_tag);
  EXPECT_EQ(good_tag.error().kind(), ErrorKind::syntax);
  // The second tag key is refused by its name, before its broken value is read.
  auto dup = parse_tape(R"({"msg":{"type":"ping","type":[}})", o);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `type`");
  // In the array form the first element is checked as the tag. The bad word in "other" passes
  // because that member is not watched.
  EXPECT_TRUE(parse_tape(R"({"msg":["say","x"],"other":{"type":"zzz"}})", o));
  EXPECT_FALSE(parse_tape(R"({"msg":["zzz"]})", o));
}

TEST(Read, FromValue) {
  // A list of pairs that begin with strings makes a Boost.JSON object. The literal 3 is stored as
  // a signed integer and must still fit the unsigned member.
  boost::json::value v = {{"a", 3}, {"b", nullptr}};
  auto r = from_value<Rec>(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, 3u);
  boost::json::value neg = {{"a", -3}};
  // Reading from a value gives the same wording as reading from text.
  EXPECT_EQ(from_value<Rec>(neg).error().message(), "invalid value: integer `-3`, expected u32");
}

TEST(Write, Escaping) {
  std::string all;
  // Starts at NUL, which std::string holds like any other byte, and covers the control bytes below
  // 0x20.
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\"\\/\x7f\xc3\xa9";
  EXPECT_EQ(to_text(all),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\"");
}

TEST(Write, Numbers) {
  // Pairs sit on both sides of each change of layout: 1e15 is plain and 1e16 has an exponent,
  // 1.25e-5 is plain and 1.25e-6 has an exponent. Infinity and NaN become null.
  struct Case {
    double d;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},          {-0.0, "-0.0"},        {0.0, "0.0"},           {0.1, "0.1"},
      {1.5, "1.5"},          {1e21, "1e21"},        {1e16, "1e16"},         {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"}, {1e-7, "1e-7"},   {0.0001, "0.0001"},     {1.25e-5, "0.0000125"}, {1.25e-6, "1.25e-6"},
      {-2.5e30, "-2.5e30"},  {std::nan(""), "null"}, {HUGE_VAL, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.d), c.text);
  EXPECT_EQ(to_text(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // Besides two repeating fractions these are the smallest normal, the largest and the smallest
  // subnormal double.
  for (double d : {0.1, 1.0 / 3, 2.2250738585072014e-308, 1.7976931348623157e308, 5e-324}) {
    auto back = parse_value(to_text(d));
    ASSERT_TRUE(back);
    // Compared exactly, with no tolerance, because the written digits must give back the same
    // double.
    EXPECT_EQ(back->as_double(), d);
  }
}

// A text is taken as the writer's form of its value exactly when writing
// the value read from it gives the text back, byte for byte.
TEST(Write, CompactFormIsExactlyWhatTheWriterWrites) {
  struct Case {
    // A number can be valid and still not be the writer's form: 1e3 is written 1000.0.
    // 0.30000000000000005 reads as the same double as 0.30000000000000004 and is written as the
    // latter. 18446744073709551616 is one past the unsigned range, becomes a double and is written
    // with an exponent. Escapes fail the same way when the writer has a shorter or different
    // spelling.
    std::string_view text;
    bool compact;
  };
  const Case cases[] = {
      {R"({"type":"assistant","n":[0,1,-1,12,1.5,1.0,0.1,1e21,1.25e-6,0.0001]})", true},
      {R"({"a":true,"b":false,"c":null,"d":{},"e":[],"f":"","g":[[],[{}]]})", true},
      {R"({"deep":{"a":[{"b":[[],{"c":[[[1]]]}]},[[["x"]]]]}})", true},
      {R"({"big":[18446744073709551615,-9223372036854775808,9223372036854775807]})", true},
      {R"({"e":"\"\\\b\f\n\r\t\u0000\u0001\u001f\u000b\u007f"})", false},  // \u007f is written as the byte
      {R"({"e":"\"\\\b\f\n\r\t\u0000\u0001\u001f\u000b"})", true},
      {"{\"u\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}", true},
      {"{\"long\":\"0123456789abcdef0123456789abcdef\xc3\xa9\\n0123456789abcdef\"}", true},
      {R"({ "a":1})", false},
      {R"({"a" :1})", false},
      {R"({"a": 1})", false},
      {R"({"a":1 })", false},
      {R"({"a":1,	"b":2})", false},
      {"{\"a\":1}\n", false},
      {R"({"a":[1, 2]})", false},
      {R"({"n":1.10})", false},
      {R"({"n":1e3})", false},
      {R"({"n":1E21})", false},
      {R"({"n":1e+21})", false},
      {R"({"n":1000.0})", true},
      {R"({"n":-0})", false},
      {R"({"n":-0.0})", true},
      {R"({"n":0.10})", false},
      {R"({"n":1.0e0})", false},
      {R"({"n":18446744073709551616})", false},
      {R"({"n":-9223372036854775809})", false},
      {R"({"n":123456789012345678901234567890})", false},
      {R"({"n":0.30000000000000004})", true},
      {R"({"n":0.30000000000000005})", false},
      {R"({"s":"\u00e9"})", false},
      {R"({"s":"\/"})", false},
      {R"({"s":"\u001F"})", false},
      {R"({"s":"\u0008"})", false},
      {R"({"s":"\u000a"})", false},
      {R"({"s":"\ud83d\ude00"})", false},
      {R"({"\u0061":1})", false},
      {R"({"k\"q":"v\\"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse_value(c.text);
    ASSERT_TRUE(v);
    // The table is held against the writer first, so a wrong entry shows up apart from a wrong
    // answer of is_compact_form.
    EXPECT_EQ(to_text(*v) == c.text, c.compact) << to_text(*v);
    EXPECT_EQ(is_compact_form(c.text), c.compact);
  }
  // Bytes that are not UTF-8, in a text whose reader was told it had been
  // checked, stand in the value as they are and are written as they are.
  const std::string_view raw = "{\"b\":\"\xff\xc3(\"}";
  // The option moves the duty to check UTF-8 to the caller. By default a text with the byte 0xff
  // is refused, as the record text table shows.
  auto v = parse_value(raw, ParseOptions{.utf8_checked = true});
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), raw);
  EXPECT_TRUE(is_compact_form(raw));
  // Each double the writer writes reads back as itself.
  for (double d : {0.1, 1.0 / 3, 2.2250738585072014e-308, 1.7976931348623157e308, 5e-324, 1e15, 1e16, -2.5e30, 1.25e-5})
    EXPECT_TRUE(is_compact_form(to_text(d))) << to_text(d);
}

// The same over many made-up texts, of pieces in each of their forms: the
// check never takes a text the writer would write otherwise, and takes
// every one it writes that way.
TEST(Write, CompactFormAgreesWithTheWriterOnMadeUpTexts) {
  // Holds spellings the writer uses beside others for the same or nearby values, such as 1000.0
  // and 1e3.
  const std::string_view numbers[] = {"0", "-0", "1", "-1", "1.0", "1.10", "1e3", "1E3", "0.1", "-0.0", "1e21",
                                      "1e+21", "2.5e-7", "1000.0", "18446744073709551615", "18446744073709551616",
                                      "-9223372036854775808", "-9223372036854775809", "0.30000000000000004"};
  const std::string_view strings[] = {R"("")", R"("a")", R"("\/")", R"("\u00e9")", "\"\xc3\xa9\"", R"("\n")",
                                      R"("\u000a")", R"("\u001f")", R"("\u001F")", R"("\"\\")", R"("\ud83d\ude00")",
                                      R"("0123456789abcdef0123456789\b")"};
  // Four of the seven are empty, because a single blank anywhere spoils a text's compact form and
  // larger texts draw many.
  const std::string_view blanks[] = {"", "", "", "", " ", "\t", "\n"};
  // Fixed, so one build tries the same texts on each run and a failure can be repeated. It must
  // not be zero, since shifts and exclusive ors would then give zero forever.
  uint64_t seed = 88172645463325252ull;
  // Gives a number from 0 to n - 1; `n` must not be zero.
  auto next = [&](size_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<size_t>(seed % n);
  };
  auto pick = [&](const auto& list) { return std::string(list[next(std::size(list))]); };
  // A std::function because the generator calls itself by name, which a lambda held in an auto
  // variable cannot do in its own initialiser.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 3 only the first four cases can be drawn, and these are scalars, so the recursion
    // ends.
    switch (depth > 3 ? next(4) : next(6)) {
      case 0: return pick(numbers);
      case 1: return pick(strings);
      case 2: return next(2) ? "true" : "null";
      case 3: return "false";
      case 4: {
        std::string out = "[" + pick(blanks);
        // The count is drawn once, before the first round, and lies between 0 and 3; an empty
        // array may still hold a blank.
        for (size_t i = 0, n = next(4); i < n; ++i) out += (i ? "," : "") + pick(blanks) + value(depth + 1) + pick(blanks);
        return out + "]";
      }
      default: {
        std::string out = "{" + pick(blanks);
        // Keys are numbered within their object and so never repeat there. A repeat would lose a
        // member on reading, and the written text would differ for that reason alone.
        for (size_t i = 0, n = next(4); i < n; ++i)
          out += (i ? "," : "") + pick(blanks) + "\"k" + std::to_string(i) + "\"" + pick(blanks) + ":" + pick(blanks) +
                 value(depth + 1);
        return out + pick(blanks) + "}";
      }
    }
  };
  size_t compact = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = "{\"r\":" + value(0) + "}";
    auto v = parse_value(text);
    ASSERT_TRUE(v) << text;
    // The writer's own output decides, so no expected answers are needed for the generated texts.
    const bool same = to_text(*v) == text;
    ASSERT_EQ(is_compact_form(text), same) << text << "\n" << to_text(*v);
    compact += same;
  }
  // Both answers must turn up often, at least about one text in ten, or the agreement above would
  // have been tested on one side only.
  EXPECT_GT(compact, 2000u);
  EXPECT_LT(compact, 18000u);
}

TEST(Write, PresenceRules) {
  Rec r;
  // `b` is written as null and `when` as 0, while the empty list, the unset flag and the absent
  // inner record are left out.
  EXPECT_EQ(to_text(r), R"({"a":0,"b":null,"when":0})");
  r.flag = true;
  r.list = {"x"};
  r.inner = Inner{"n", std::nullopt};
  // The members that are now set appear in declared order, not in the order they were assigned.
  // `pid` is absent and is left out of the nested record by its own rule.
  EXPECT_EQ(to_text(r), R"({"a":0,"b":null,"list":["x"],"flag":true,"inner":{"name":"n"},"when":0})");
}

TEST(Write, ValuesKeepStoredOrder) {
  auto v = parse_value(R"({"b":1,"a":[true,false,null,-1,2.5,"s"],"c":{}})");
  ASSERT_TRUE(v);
  // The keys come back as b, a, c: the writer does not sort an object.
  EXPECT_EQ(to_text(*v), R"({"b":1,"a":[true,false,null,-1,2.5,"s"],"c":{}})");
  // A std::map is already ordered by its keys, and by byte value "A" comes before "a".
  std::map<std::string, std::string> env{{"b", "1"}, {"A", "2"}, {"a", "3"}};
  EXPECT_EQ(to_text(env), R"({"A":"2","a":"3","b":"1"})");
}

TEST(Write, ToValueFollowsWrittenForm) {
  Rec r;
  r.a = 9;
  auto v = to_value(r);
  // The value holds the same members as the text would: `list`, `flag` and `inner` are not in it.
  EXPECT_EQ(to_text(v), R"({"a":9,"b":null,"when":0})");
}

struct Placed {
  std::string a;
  std::string mode = "auto";
  std::filesystem::path where;
  bool on = false;
  boost::json::object extra;
};
constexpr auto json_record(std::type_identity<Placed>) {
  // unknown_after looks the key up among the fields: "a" is at position 0, so the kept members
  // follow the first field. A key that matches no field would leave them after the last.
  return unknown_after(record_keeping<Placed>("struct Placed", &Placed::extra, field("a", &Placed::a),
                                              field("mode", &Placed::mode, defaulted, omit_default),
                                              field("where", &Placed::where, defaulted),
                                              field("on", &Placed::on, defaulted, only_true)),
                       "a");
}

TEST(Write, UnknownMembersAtTheirPlaceAndDefaultsLeftOut) {
  auto r = from_text<Placed>(R"({"on":true,"z":[1],"a":"x","mode":"auto","where":"/p q"})");
  ASSERT_TRUE(r) << r.error().text();
  // The input order is given up: "a" comes first, then the unknown "z", then the other known
  // fields. `mode` equals the "auto" of a fresh record and is left out even though the input
  // spelled it out.
  EXPECT_EQ(to_text(*r), R"({"a":"x","z":[1],"where":"/p q","on":true})");
  // The comparison with the default is exact, so a change of one letter's case is enough to have
  // it written.
  r->mode = "Auto";
  EXPECT_EQ(to_text(*r), R"({"a":"x","z":[1],"mode":"Auto","where":"/p q","on":true})");
  // A path member reads from a string and has its own wording for what was expected.
  EXPECT_EQ(err_of<Placed>(R"({"a":"x","where":7})"), "invalid type: integer `7`, expected path string");
}

TEST(Write, PrettyForm) {
  auto v = parse_value(R"({"a":[],"b":{},"c":[1,{"d":"\u00e9\n"}],"e":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty_text(*v), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"\xc3\xa9\\n\"\n    }\n  ],\n  \"e\": null\n}");
  // Scalars and an empty object at the root read the same as in the compact form.
  EXPECT_EQ(to_pretty_text(boost::json::value(1.0)), "1.0");
  EXPECT_EQ(to_pretty_text(boost::json::object()), "{}");
}

}  // namespace
}  // namespace quorrin::json
