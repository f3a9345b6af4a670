#include "plugin/tillerd_io/line_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "plugin/tillerd_io/writers.h"

namespace quorrin::tillerd_io {
namespace {

namespace server = protocol::server;
using Raw = std::vector<std::string>;
using Parsed = std::vector<boost::json::value>;

const server::Hydrated& hydrated(const Envelope& e) { return std::get<server::Hydrated>(e.msg); }
bool is_raw(const Envelope& e) { return std::holds_alternative<Raw>(hydrated(e).records.items); }
const Raw& raw(const Envelope& e) { return std::get<Raw>(hydrated(e).records.items); }

// The message as the UI would get it, and the envelope's own fields.
std::string ui_text(const Envelope& e) {
  std::string out = std::to_string(e.v) + "|" + e.agent_id.value_or("<none>") + "|";
  EXPECT_TRUE(codec_server_msg_to_json(e.msg, out));
  return out;
}

// What the general reader and the line decoder make of one frame.
struct Both {
  std::expected<Envelope, json::Error> general, line;
};
Both decode(std::string_view text) { return {codec_read_envelope(text), codec_decode_engine_line(text)}; }

constexpr std::string_view kBatch =
    R"({"v":2,"agentId":"a1","msg":{"type":"hydrated","sessionId":"s","records":[ {"a": 1} , 2,"x\u00e9" ],)"
    R"("skipped":3,"elided":4,"windowStart":5,"corr":"c"}})";

TEST(LineDecoder, FastPathKeepsRecordBytes) {
  auto [general, line] = decode(kBatch);
  ASSERT_TRUE(general && line);
  ASSERT_TRUE(is_raw(*line));
  EXPECT_FALSE(is_raw(*general));
  EXPECT_EQ(raw(*line), (Raw{R"({"a": 1})", "2", R"("x\u00e9")"}));
  const auto& h = hydrated(*line);
  EXPECT_EQ(line->v, 2u);
  EXPECT_EQ(line->agent_id, "a1");
  EXPECT_EQ(h.session_id, "s");
  EXPECT_EQ(h.skipped, 3u);
  EXPECT_EQ(h.elided, 4u);
  EXPECT_EQ(h.window_start, 5u);
  EXPECT_EQ(h.corr, "c");
  // The same list either way; raw records reach the UI as they stood.
  EXPECT_EQ(ui_text(*line), R"(2|a1|{"type":"hydrated","sessionId":"s","records":[{"a": 1},2,"x\u00e9"],)"
                            R"("skipped":3,"elided":4,"windowStart":5,"corr":"c"})");
  EXPECT_EQ(ui_text(*general), "2|a1|{\"type\":\"hydrated\",\"sessionId\":\"s\",\"records\":[{\"a\":1},2,\"x\xc3\xa9\"],"
                               "\"skipped\":3,\"elided\":4,\"windowStart\":5,\"corr\":\"c\"}");

  auto empty = codec_decode_engine_line(R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":0}})");
  ASSERT_TRUE(empty && is_raw(*empty));
  EXPECT_TRUE(raw(*empty).empty());
  EXPECT_FALSE(empty->agent_id);
  // The array forms carry no marker, so only the fast read itself sees them.
  auto array_form = detail::decode_hydrated_fast(R"( [2, null, ["hydrated", null, [{}], 1, 2]] )");
  ASSERT_TRUE(array_form && is_raw(*array_form));
  EXPECT_EQ(raw(*array_form), Raw{"{}"});
  EXPECT_EQ(hydrated(*array_form).elided, 2u);
  EXPECT_FALSE(is_raw(*codec_decode_engine_line(R"([2,null,["hydrated",null,[{}],1]])")));
}

TEST(LineDecoder, MarkerWindow) {
  EXPECT_FALSE(detail::hydrated_marker_in_head(R"("type":"hydrated)"));  // 16 bytes
  EXPECT_TRUE(detail::hydrated_marker_in_head(R"("type":"hydrated")"));
  for (size_t at = 0; at < 260; ++at) {
    std::string text = std::string(at, 'x') + R"("type":"hydrated")" + std::string(300, 'y');
    EXPECT_EQ(detail::hydrated_marker_in_head(text), at + 17 <= 256) << at;
    EXPECT_FALSE(detail::hydrated_marker_in_head(std::string(at, 'x') + R"("type":"hydrateD")" + std::string(9, 'y')));
  }
  // The marker's last byte as the 256th byte of the frame, then one later.
  std::string head = R"({"v":2,"agentId":")";
  std::string tail = R"(","msg":{"type":"hydrated","records":[1],"skipped":0}})";
  size_t pad = 256 - head.size() - std::string_view(R"(","msg":{"type":"hydrated")").size();
  std::string at_256 = head + std::string(pad, 'a') + tail;
  ASSERT_EQ(at_256.find(R"("type":"hydrated")") + 17, 256u);
  std::string at_257 = head + std::string(pad + 1, 'a') + tail;
  EXPECT_TRUE(detail::hydrated_marker_in_head(at_256));
  EXPECT_FALSE(detail::hydrated_marker_in_head(at_257));
  auto fast = codec_decode_engine_line(at_256);
  auto slow = codec_decode_engine_line(at_257);
  ASSERT_TRUE(fast && slow);
  EXPECT_TRUE(is_raw(*fast));
  EXPECT_FALSE(is_raw(*slow));
  EXPECT_EQ(hydrated(*slow).records.size(), 1u);

  // A blank after the colon is no marker: the general reader, same values.
  auto spaced = codec_decode_engine_line(R"({"v":2,"msg":{"type": "hydrated","records":[{"a": 1}],"skipped":0}})");
  ASSERT_TRUE(spaced);
  EXPECT_FALSE(is_raw(*spaced));
  EXPECT_EQ(ui_text(*spaced), R"(2|<none>|{"type":"hydrated","records":[{"a":1}],"skipped":0,"elided":0,"windowStart":0})");
}

// Frames the fast path does not take, or must hand on: the line decoder's
// answer is exactly the general reader's.
TEST(LineDecoder, OtherwiseTheGeneralReaderDecides) {
  std::string_view cases[] = {
      // another kind that holds the marker
      R"({"v":2,"msg":{"type":"event","payload":{"type":"hydrated","records":[],"skipped":0}}})",
      R"({"v":2,"agentId":"\"type\":\"hydrated\"","msg":{"type":"pong"}})",
      // trailing bytes, or blanks only
      R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":0}} x)",
      "{\"v\":2,\"msg\":{\"type\":\"hydrated\",\"records\":[],\"skipped\":0}} \r\n\t",
      // fields missing, mistyped, repeated
      R"({"v":2,"msg":{"type":"hydrated","records":[]}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":0,"elided":null}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":-1}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":1.0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":{},"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":null,"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":0,"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","type":"hydrated","records":[],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":0,"corr":5}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":18446744073709551616}})",
      R"({"v":4294967296,"msg":{"type":"hydrated","records":[],"skipped":0}})",
      R"({"v":-1,"msg":{"type":"hydrated","records":[],"skipped":0}})",
      R"({"v":2,"agentId":null,"agentId":"a","msg":{"type":"hydrated","records":[],"skipped":0}})",
      R"({"msg":{"type":"hydrated","records":[],"skipped":0}})",
      R"([2,{"type":"hydrated","records":[],"skipped":0}])",
      R"([2,null,["hydrated",null,[]]])",
      R"([2,null,["hydrated"]])",
      // malformed records
      R"({"v":2,"msg":{"type":"hydrated","records":[1,],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[01],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":["\x"],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":["\ud800"],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":["\udc00\ud800"],"skipped":0}})",
      "{\"v\":2,\"msg\":{\"type\":\"hydrated\",\"records\":[\"\x01\"],\"skipped\":0}}",
      "{\"v\":2,\"msg\":{\"type\":\"hydrated\",\"records\":[\"\xff\"],\"skipped\":0}}",
      "{\"v\":2,\"msg\":{\"type\":\"hydrated\",\"records\":[\"\xed\xa0\x80\"],\"skipped\":0}}",
      R"({"v":2,"msg":{"type":"hydrated","records":[{"a" 1}],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[tru],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[[1,2}],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[1.],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":[-],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","records":["a"],"skipped":0})",
  };
  for (std::string_view text : cases) {
    auto [general, line] = decode(text);
    ASSERT_EQ(general.has_value(), line.has_value()) << text;
    if (general) {
      EXPECT_EQ(ui_text(*general), ui_text(*line)) << text;
    } else {
      EXPECT_EQ(general.error().text(), line.error().text()) << text;
    }
  }
  auto line = codec_decode_engine_line(cases[0]);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::holds_alternative<server::Event>(line->msg));
  EXPECT_EQ(codec_decode_engine_line(cases[2]).error().message(), "trailing characters");
  EXPECT_TRUE(codec_decode_engine_line(cases[3]));
  EXPECT_EQ(codec_decode_engine_line(cases[4]).error().message(), "missing field `skipped`");
  EXPECT_EQ(codec_decode_engine_line(cases[5]).error().message(), "invalid type: null, expected u64");
}

// Records the general reader cannot hold are kept as text on the fast path:
// records deeper than the nesting limit, numbers beyond a double, also
// under a key of the message that names no field.
TEST(LineDecoder, RecordsTheGeneralReaderCannotHold) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string texts[] = {
      R"({"v":2,"msg":{"type":"hydrated","records":[)" + deep + R"(],"skipped":0}})",
      R"({"v":2,"msg":{"type":"hydrated","extra":[)" + deep + R"(,1e400],"records":[],"skipped":0}})",
  };
  for (const auto& text : texts) {
    auto [general, line] = decode(text);
    ASSERT_FALSE(general) << text;
    EXPECT_EQ(general.error().message(), "recursion limit exceeded");
    ASSERT_TRUE(line) << text;
    EXPECT_TRUE(is_raw(*line));
  }
  EXPECT_EQ(raw(*codec_decode_engine_line(texts[0])), Raw{deep});
  auto huge = codec_decode_engine_line(R"({"v":2,"msg":{"type":"hydrated","records":[1e400,-1e400],"skipped":0}})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(raw(*huge), (Raw{"1e400", "-1e400"}));
  // A record far deeper than any stack would allow costs only its bytes.
  std::string abyss = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto deepest = codec_decode_engine_line(R"({"v":2,"msg":{"type":"hydrated","records":[)" + abyss + R"(],"skipped":0}})");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(raw(*deepest)[0].size(), abyss.size());
}

TEST(LineDecoder, ProtoKeyNormalisation) {
  struct Case {
    std::string_view record;
    std::string_view kept_as;
  } cases[] = {
      {R"({"__proto__": 1, "__proto__": 2})", R"({"__proto__":2})"},
      {R"({"__proto__":1,"a":1,"a":2})", R"({"__proto__":1,"a":1,"a":2})"},
      {R"({"a": {"__proto__":1}, "b": [{"__proto__":2}]})", R"({"a": {"__proto__":1}, "b": [{"__proto__":2}]})"},
      {R"({"\u005f_proto__":1, "__pr\u006fto__":2, "b": 1, "b": 3})", R"({"__proto__":2,"b":3})"},
      {R"([{"x":[{"__proto__":{},"__proto__":[1.0,"é"]}]}])", "[{\"x\":[{\"__proto__\":[1.0,\"\xc3\xa9\"]}]}]"},
      {R"({"__proto__":1,"__proto__":[})", R"({"__proto__":1,"__proto__":[})"},
      {R"("\u0041")", R"("\u0041")"},
      {R"({"x": "__proto__", "__proto__": 0})", R"({"x": "__proto__", "__proto__": 0})"},
  };
  for (const auto& c : cases) {
    // A raw record is kept unchanged unless some object in it repeats the
    // key "__proto__": then it is written compactly from its parsed value.
    auto line = detail::decode_hydrated_fast(R"({"v":2,"msg":{"type":"hydrated","records":[)" + std::string(c.record) +
                                             R"(],"skipped":0}})");
    if (c.record.find("[}") != std::string_view::npos) continue;  // not a record at all
    ASSERT_TRUE(line) << c.record;
    EXPECT_EQ(raw(*line), Raw{std::string(c.kept_as)}) << c.record;
  }

  EXPECT_TRUE(json_has_duplicate_proto_key(R"( {"__proto__":1,"__proto__":2} )"));
  EXPECT_FALSE(json_has_duplicate_proto_key(R"({"__proto__":1,"__proto__":2} x)"));
  EXPECT_FALSE(json_has_duplicate_proto_key(R"({"__proto__":1,"__proto__":)"));
  std::string at_127 = std::string(126, '[') + R"({"__proto__":1,"__proto__":2})" + std::string(126, ']');
  std::string at_128 = "[" + at_127 + "]";
  EXPECT_TRUE(json_has_duplicate_proto_key(at_127));
  EXPECT_FALSE(json_has_duplicate_proto_key(at_128));

  auto line = codec_decode_engine_line(
      R"({"v":2,"msg":{"type":"hydrated","records":[{"__proto__":1,"__proto__":2},{"__proto__":1}],"skipped":0}})");
  ASSERT_TRUE(line && is_raw(*line));
  EXPECT_EQ(raw(*line), (Raw{R"({"__proto__":2})", R"({"__proto__":1})"}));
}

// Random damage to a batch: whenever the fast path accepts a frame, the
// general reader accepts it too and finds the same values.
TEST(LineDecoder, FastPathAgreesWithTheGeneralReader) {
  const std::string base =
      R"({"v":2,"agentId":"a\n1","msg":{"type":"hydrated","sessionId":null,"records":[{"k":[1,-2.5e3,true,null]},)"
      R"("s\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",{"":{}},[]],"skipped":12,"elided":0,"corr":"c","z":{"q":[]}}})";
  constexpr std::string_view alphabet = "{}[]\",:\\ 0-1.eEtrunlfasu\xc3\xa9";
  std::mt19937 rng(20240611);
  int fast_taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1);
      }
    }
    auto fast = detail::decode_hydrated_fast(text);
    if (!fast) continue;
    ++fast_taken;
    auto general = codec_read_envelope(text);
    ASSERT_TRUE(general) << text << " -> " << general.error().text();
    std::string general_ui = ui_text(*general);
    // Parsed records written compactly are the raw ones parsed and written again.
    std::string fast_ui;
    {
      auto h = hydrated(*fast);
      Parsed values;
      for (const auto& r : std::get<Raw>(h.records.items)) values.push_back(*json::parse_value(r));
      h.records.items = std::move(values);
      fast_ui = ui_text(Envelope{fast->v, fast->agent_id, h});
    }
    EXPECT_EQ(fast_ui, general_ui) << text;
  }
  EXPECT_GT(fast_taken, 1000);
}

// A harness record: its payload keeps its text to be read from, means what
// the general reader reads, and goes to the page as its value, written
// compact; a frame the fast path does not take is read as before.
TEST(LineDecoder, EventPayloadsKeepTheirText) {
  const std::string frame = R"({"v":1,"agentId":"a1","msg":{"type":"event","payload":{"type":"assistant","n":1.50,)"
                            R"("s":"x\u00e9\/","deep":[[{"k":null}]]}},"extra":[1,{"a":2}]})";
  auto [general, line] = decode(frame);
  ASSERT_TRUE(general && line);
  const auto& ev = std::get<server::Event>(line->msg);
  ASSERT_TRUE(ev.payload.text());
  EXPECT_EQ(*ev.payload.text(), R"({"type":"assistant","n":1.50,"s":"x\u00e9\/","deep":[[{"k":null}]]})");
  EXPECT_EQ(*ev.payload, *std::get<server::Event>(general->msg).payload);
  EXPECT_EQ(ui_text(*line), "1|a1|{\"type\":\"event\",\"payload\":{\"type\":\"assistant\",\"n\":1.5,\"s\":\"x\xc3\xa9/\",\"deep\":[[{\"k\":null}]]}}");
  EXPECT_EQ(line->agent_id, "a1");
  // Payload first, a null agent, blanks: taken too.
  auto swapped = codec_decode_engine_line(R"( {"msg": {"payload": [1, 2] , "type":"event"}, "v":3, "agentId":null} )");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(std::get<server::Event>(swapped->msg).payload.text(), "[1, 2]");
  EXPECT_FALSE(swapped->agent_id);
  // A repeated key: the value read (the last) is written, and no text kept.
  auto dup = codec_decode_engine_line(R"({"v":1,"msg":{"type":"event","payload":{"a":1,"a":2}}})");
  ASSERT_TRUE(dup);
  EXPECT_FALSE(std::get<server::Event>(dup->msg).payload.text());
  EXPECT_EQ(ui_text(*dup), R"(1|<none>|{"type":"event","payload":{"a":2}})");
  // Not the fast path's: each decided as the general reader decides.
  for (std::string_view other : {
           R"({"v":1,"msg":{"type":"event","payload":{"a":1},"x":1}})",
           R"({"v":1,"msg":{"type":"event"}})",
           R"({"msg":{"type":"event","payload":1}})",
           R"({"v":1,"msg":{"type":"event","payload":{"a":}}})",
           R"({"v":1,"msg":{"type":"event","payload":1}} x)",
           R"([1,"a",{"type":"event","payload":1}])",
           R"({"v":1,"msg":{"type":"event","payload":"\ud800"}})",
       }) {
    auto [g, l] = decode(other);
    EXPECT_EQ(g.has_value(), l.has_value()) << other;
    EXPECT_FALSE(detail::decode_event_fast(other)) << other;
  }
  // Nested to the whole frame's limit: 125 levels under the payload's root
  // read, one more does not, either way.
  auto nested = [](int levels) {
    return R"({"v":1,"msg":{"type":"event","payload":)" + std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']') + "}}";
  };
  for (int levels : {125, 126}) {
    auto [g, l] = decode(nested(levels));
    EXPECT_EQ(g.has_value(), levels == 125);
    EXPECT_EQ(l.has_value(), levels == 125);
  }
}

TEST(LineDecoder, EventFastPathAgreesWithTheGeneralReader) {
  const std::string base =
      R"({"v":1,"agentId":"a\n1","msg":{"type":"event","payload":{"type":"assistant","k":[1,-2.5e3,true,null],)"
      R"("s":"s\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","o":{"":{}},"a":[]}},"z":{"q":[]}})";
  constexpr std::string_view alphabet = "{}[]\",:\\ 0-1.eEtrunlfasu\xc3\xa9";
  std::mt19937 rng(20261227);
  int fast_taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1);
      }
    }
    auto [general, line] = decode(text);
    ASSERT_EQ(general.has_value(), line.has_value()) << text;
    auto fast = detail::decode_event_fast(text);
    if (!fast) continue;
    ++fast_taken;
    ASSERT_TRUE(general) << text << " -> " << general.error().text();
    std::string a, b;
    ASSERT_TRUE(codec_server_msg_to_json(fast->msg, a) && codec_server_msg_to_json(general->msg, b));
    EXPECT_EQ(*json::parse_value(a), *json::parse_value(b)) << text;
    EXPECT_EQ(fast->agent_id, general->agent_id) << text;
    EXPECT_EQ(fast->v, general->v) << text;
  }
  EXPECT_GT(fast_taken, 1000);
}

}  // namespace
}  // namespace quorrin::tillerd_io
