/*
 * Tests the codec through its public functions. Small helpers turn a parse or a serialisation into
 * a plain value, so most cases compare texts: documents go through the reader, are changed in
 * memory where the case needs it, and are written back. The later tests hold two routes against
 * each other, the streamed form against the serialiser's text and the tape reader against the
 * value tree. Two texts are shared, the fixture file and kRobot, both with enumeration texts that
 * read back as unknown.
 */
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "plugin/vuvudazid/codec.h"

namespace quorrin::vuvudazid {
namespace {

// Folds the three outcomes into one text, "ok", the message or "newer N", so a table row can name
// any of them.
std::string parse_message(std::string_view text) {
  auto r = vuvudazid_parse(text);
  if (r) return "ok";
  if (auto* u = std::get_if<Unparseable>(&r.error())) return u->message;
  return "newer " + std::to_string(std::get<NewerSchema>(r.error()).found);
}

// A failed parse is recorded and an empty document returned, so the calling test goes on; one that
// indexes into projects relies on the parse having worked.
Vuvudazid parse_ok(std::string_view text) {
  auto r = vuvudazid_parse(text);
  EXPECT_TRUE(r) << text;
  return r ? std::move(*r) : Vuvudazid{};
}

std::string serialize_ok(const Vuvudazid& doc) {
  auto s = vuvudazid_serialize(doc);
  EXPECT_TRUE(s) << s.error().chain();
  return s ? *s : std::string();
}

TEST(Codec, FixtureRoundTripsByteForByte) {
  auto text = fs::read_file("testdata/agents.json");
  ASSERT_TRUE(text);
  auto doc = vuvudazid_parse(*text);
  ASSERT_TRUE(doc);
  // Holds only because the fixture is already in the written form: version 1, two-space indents,
  // no newline at the end.
  EXPECT_EQ(serialize_ok(*doc), *text);
  // Its unknown enumeration texts were carried, not lost.
  EXPECT_EQ(doc->projects[0].agents[1].kind, HarnessKind::unknown);
  auto value = vuvudazid_to_value(*doc);
  ASSERT_TRUE(value);
  // The marks travel inside the records, so they show in a tree made from the document although
  // the file has none.
  EXPECT_EQ(vuvudazid_count_preserved(*value), 4u);
}

TEST(Codec, SchemaGate) {
  // The rows cover both sides of each limit: 2 is read and 3 is newer, 4294967295 still fits 32
  // bits and 4294967296 does not. A root that is not an object gets the reader's message, as the
  // gate has no version to look at.
  struct Case {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {R"({"projects":[]})", "ok"},
      {R"({"schemaVersion":0,"projects":[]})", "ok"},
      {R"({"schemaVersion":2,"projects":[]})", "ok"},
      {R"({"schemaVersion":3,"projects":[]})", "newer 3"},
      {R"({"schemaVersion":4294967295})", "newer 4294967295"},
      {R"({"schemaVersion":-1,"projects":[]})", "schemaVersion is not a non-negative integer"},
      {R"({"schemaVersion":1.5,"projects":[]})", "schemaVersion is not a non-negative integer"},
      {R"({"schemaVersion":"1","projects":[]})", "schemaVersion is not a non-negative integer"},
      {R"({"schemaVersion":null,"projects":[]})", "schemaVersion is not a non-negative integer"},
      {R"({"schemaVersion":4294967296,"projects":[]})", "schemaVersion is not a non-negative integer"},
      {R"([])", "invalid type: sequence, expected struct Vuvudazid"},
      {"\xef\xbb\xbf{\"projects\":[]}", "expected value at line 1 column 1"},
      {"{\"projects\":[]} x", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.text), c.result) << c.text;
  auto newer = vuvudazid_parse(R"({"schemaVersion":3,"projects":[],"hosts":[{"id":"h"}]})");
  ASSERT_FALSE(newer);
  EXPECT_FALSE(std::get<NewerSchema>(newer.error()).document);  // a host it cannot read: no document
  auto readable = vuvudazid_parse(R"({"schemaVersion":9,"projects":[],"future":1})");
  const auto& ns = std::get<NewerSchema>(readable.error());
  EXPECT_EQ(ns.readable, 2u);
  ASSERT_TRUE(ns.document);
  EXPECT_EQ(ns.document->schema_version, 9u);
  // The root and 127 arrays are 128 levels, the most a file may nest.
  auto nested = [](int n) { return R"({"projects":[],"x":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  EXPECT_EQ(parse_message(nested(127)), "ok");
  // The first 24 characters are the words themselves; whatever follows them is left out of the
  // comparison.
  EXPECT_EQ(parse_message(nested(128)).substr(0, 24), "recursion limit exceeded");
}

TEST(Codec, Probe) {
  // A broken `projects` does not matter to the probe, which reads no records, while text after the
  // object or bytes before it give none.
  struct Case {
    std::string_view text;
    std::optional<uint32_t> version;
  } cases[] = {
      {"{}", 0},
      {R"({"schemaVersion":7,"projects":"broken"})", 7},
      {R"({"deep":[[[{}]]],"schemaVersion":2})", 2},
      {"[]", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
      {R"({"schemaVersion":"1"})", std::nullopt},
      {R"({"schemaVersion":null})", std::nullopt},
      {R"({"schemaVersion":-1})", std::nullopt},
      {R"({"schemaVersion":4294967296})", std::nullopt},
      {"{} {}", std::nullopt},
      {"\"s\"", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vuvudazid_probe_schema(c.text), c.version) << c.text;
}

TEST(Codec, WrittenFormAlwaysCarriesVersionOneAndNoTrailingNewline) {
  // The whole default text is spelled out, so a change of member order, defaults or indentation
  // shows here.
  EXPECT_EQ(serialize_ok(vuvudazid_empty()),
            "{\n  \"schemaVersion\": 1,\n  \"projects\": [],\n  \"tasks\": [],\n  \"hosts\": [],\n"
            "  \"settings\": {\n    \"model\": \"opus\",\n    \"effort\": \"default\",\n    \"uiMode\": \"gui\"\n  },\n"
            "  \"browserProfiles\": []\n}");
  auto doc = parse_ok(R"({"schemaVersion":2,"browserProfiles":[],"projects":[],"settings":{"effort":"e","model":"m"}})");
  EXPECT_EQ(doc.schema_version, 2u);
  EXPECT_TRUE(serialize_ok(doc).starts_with("{\n  \"schemaVersion\": 1,\n  \"projects\""));
  auto compact = vuvudazid_to_text(doc);
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->starts_with(R"({"schemaVersion":2,"projects":[])")) << *compact;
}

// Holds three unknown texts, "robot", "done" and "chat", one each on an agent, a task and the
// settings. Later tests find and replace these words and insert before the two ids, so edits here
// must keep each spelling and its first occurrence.
constexpr std::string_view kRobot =
    R"({"projects":[{"id":"p","name":"N","path":"/w","createdAt":1,"agents":[)"
    R"({"id":"a","kind":"robot","label":"L","createdAt":1,"uiMode":"gui"}]}],)"
    R"("tasks":[{"id":"t","title":"T","createdAt":1,"status":"done"}],"settings":{"model":"m","effort":"e","uiMode":"chat"}})";

TEST(Codec, UnknownEnumerationTextsSurviveARewriteUntilChanged) {
  auto doc = parse_ok(kRobot);
  const Agent& a = doc.projects[0].agents[0];
  EXPECT_EQ(a.kind, HarnessKind::unknown);
  ASSERT_TRUE(a.extra.find("_preserved"));
  EXPECT_EQ(json::to_text(*a.extra.find("_preserved")), R"({"kind":"robot"})");
  const std::string compact = json::to_text(a);
  EXPECT_NE(compact.find(R"("kind":"unknown")"), std::string::npos);
  EXPECT_NE(compact.find(R"("_preserved":{"kind":"robot"})"), std::string::npos);

  std::string file = serialize_ok(doc);
  EXPECT_EQ(file.find("_preserved"), std::string::npos);
  EXPECT_NE(file.find("\"kind\": \"robot\""), std::string::npos);
  EXPECT_NE(file.find("\"status\": \"done\""), std::string::npos);
  EXPECT_NE(file.find("\"uiMode\": \"chat\""), std::string::npos);
  // A second pass must reproduce the file, which shows the restored texts are marked afresh on
  // reading.
  EXPECT_EQ(serialize_ok(parse_ok(file)), file);

  // Once the field is set to a known kind, the stale mark must not bring "robot" back.
  doc.projects[0].agents[0].kind = HarnessKind::codex;
  file = serialize_ok(doc);
  EXPECT_NE(file.find("\"kind\": \"codex\""), std::string::npos);
  EXPECT_EQ(file.find("robot"), std::string::npos);
}

TEST(Codec, PreservedMembersInTheFileAreRecomputed) {
  // Both forms of mark are planted, an object with false entries and a bare number. Reading erases
  // them and builds the marks anew from the actual fields, so the output equals that of the
  // untouched text.
  std::string hand = std::string(kRobot);
  hand.insert(hand.find(R"("id":"a")"), R"("_preserved":{"label":"forged","kind":"other"},)");
  hand.insert(hand.find(R"("id":"t")"), R"("_preserved":7,)");
  EXPECT_EQ(serialize_ok(parse_ok(hand)), serialize_ok(parse_ok(kRobot)));
}

TEST(Codec, LoweredBypassIsWrittenBackWhileStillAuto) {
  auto doc = parse_ok(R"({"projects":[{"id":"p","name":"N","path":"/w","createdAt":1,"agents":[)"
                      R"({"id":"a","kind":"claude","label":"L","createdAt":1,"permissionMode":"auto"}]}]})");
  doc.bypass_decayed_agents.insert("a");
  EXPECT_NE(serialize_ok(doc).find("\"permissionMode\": \"bypassPermissions\""), std::string::npos);
  EXPECT_EQ(doc.projects[0].agents[0].permission_mode, "auto");
  // The id stays in the set, but the mode is no longer "auto", so the edit wins.
  doc.projects[0].agents[0].permission_mode = "plan";
  EXPECT_NE(serialize_ok(doc).find("\"permissionMode\": \"plan\""), std::string::npos);
  // The byte 0xC0 cannot occur in valid UTF-8, so the path check fails before anything is written.
  doc.projects[0].path = stdfs::path(std::string("/\xc0"));
  auto bad = vuvudazid_serialize(doc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "serialize vuvudazid: path contains invalid UTF-8 characters");
}

// The file form written in pieces as it is made is the serialiser's text to
// the byte, for documents of every shape; those that need values put back
// (preserved texts, a lowered permission) take the whole text instead.
TEST(Codec, TheStreamedFileFormIsTheSerialisedTextByteForByte) {
  // Escapes, control and non-ASCII characters, negative and fractional numbers, empty containers
  // and an empty key: places where streamed indentation could part from the serialiser's.
  std::string odd = R"({"schemaVersion":0,"projects":[{"id":"p\"q","name":"N\\\u0001\u00e9\ud83d\ude00","path":"/w",)"
                    R"("createdAt":-5,"agents":[],"x":{"a":[],"b":{},"c":[{}],"d":[[],[1,-2.5,true,null]]}}],)"
                    R"("tasks":[],"settings":{"model":"m","effort":"e","uiMode":"gui"},"zz":{"":""}})";
  std::string big = std::string(kRobot);
  for (auto [from, to] : {std::pair{"robot", "codex"}, {"done", "todo"}, {"chat", "gui"}}) big.replace(big.find(from), std::string_view(from).size(), to);
  auto fixture = fs::read_file("testdata/agents.json");
  ASSERT_TRUE(fixture);
  Vuvudazid large = parse_ok(big);
  std::string details;
  // 5715 rounds add 12 bytes and 34285 add 5, 240005 in all, which spans several 64 KiB pieces.
  // The last literal is split because `c` would otherwise be read as part of the hex escape.
  for (int i = 0; i < 40000; ++i) details += (i % 7 == 0) ? "\"\\\n\t\x01" "{}[],: " : "ab\xc3\xa9" "c";
  large.tasks[0].details = details;
  Vuvudazid lowered = parse_ok(R"({"projects":[{"id":"p","name":"N","path":"/w","createdAt":1,"agents":[)"
                               R"({"id":"a","kind":"claude","label":"L","createdAt":1,"permissionMode":"auto"}]}]})");
  lowered.bypass_decayed_agents.insert("a");
  struct Case {
    std::string name;
    Vuvudazid doc;
    bool streamed;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", vuvudazid_empty(), true});
  cases.push_back({"odd shapes", parse_ok(odd), true});
  cases.push_back({"known kinds", parse_ok(big), true});
  cases.push_back({"a large description across pieces", std::move(large), true});
  cases.push_back({"preserved texts", parse_ok(*fixture), false});
  cases.push_back({"a lowered permission", std::move(lowered), false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = serialize_ok(c.doc);
    // A streamed text points at c.doc, which stays put because `cases` no longer grows.
    auto text = DocumentText::of(c.doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->streamed(), c.streamed);
    EXPECT_EQ(text->size(), want.size());
    std::string pieces;
    size_t calls = 0;
    auto fp = text->write([&](std::string_view piece) -> std::expected<void, std::error_code> {
      pieces += piece;
      ++calls;
      return {};
    });
    ASSERT_TRUE(fp);
    EXPECT_EQ(pieces, want);
    EXPECT_EQ(*fp, vuvudazid_fingerprint(want));
    // Above 131072 bytes, two pieces of 65536 cannot hold the text, so a third call is due.
    if (c.streamed && want.size() > (1u << 17)) {
      EXPECT_GT(calls, 2u);
    }
  }
  // A piece that fails stops the write with its error.
  auto text = DocumentText::of(cases[3].doc);
  ASSERT_TRUE(text);
  size_t calls = 0;
  auto fp = text->write([&](std::string_view) -> std::expected<void, std::error_code> {
    ++calls;
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  });
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error(), std::errc::no_space_on_device);
  EXPECT_EQ(calls, 1u);
}

// A text is read off its parse's tape, or through a value tree where a key
// stands twice or preservation marks are in play: both read the same.
TEST(Codec, TheTapeAndTheValueReadADocumentAlike) {
  auto fixture = fs::read_file("testdata/agents.json");
  ASSERT_TRUE(fixture);
  std::string known = std::string(kRobot);
  for (auto [from, to] : {std::pair{"robot", "codex"}, {"done", "todo"}, {"chat", "gui"}}) known.replace(known.find(from), std::string_view(from).size(), to);
  const std::string twice = R"({"projects":[],"settings":{"model":"a","effort":"e","uiMode":"gui"},)"
                            R"("settings":{"model":"b","effort":"e","uiMode":"gui"}})";
  for (const std::string& text : {*fixture, std::string(kRobot), known, twice}) {
    SCOPED_TRACE(text.substr(0, 60));
    auto value = json::parse_value(text, json::ParseOptions{.max_depth = 128});
    ASSERT_TRUE(value);
    auto by_value = vuvudazid_decode_value(*value);
    ASSERT_TRUE(by_value);
    std::string owned = text;
    auto taken = vuvudazid_parse_taking(std::move(owned));
    ASSERT_TRUE(taken);
    EXPECT_EQ(serialize_ok(*taken), serialize_ok(*by_value));
    EXPECT_EQ(serialize_ok(parse_ok(text)), serialize_ok(*by_value));
  }
  // A key given twice keeps its last value, as a value tree keeps it.
  EXPECT_EQ(parse_ok(twice).settings.model, "b");
  // The tape's errors are the value's.
  for (std::string_view bad : {R"({"projects":[],)", R"({"projects":7})", R"({"schemaVersion":-1,"projects":[]})"}) {
    auto value = json::parse_value(bad, json::ParseOptions{.max_depth = 128});
    // The expected message is built along the value route. vuvudazid_decode_value has no version
    // gate, so the refusal of -1 is spelled out.
    std::string want = !value ? value.error().text()
                              : (value->get_object().contains("schemaVersion") ? "schemaVersion is not a non-negative integer"
                                                                               : vuvudazid_decode_value(*value).error());
    EXPECT_EQ(parse_message(bad), want);
  }
}

TEST(Codec, CountPreserved) {
  // The objects hold 2 and 3 entries, whatever their types, and the bare 5 adds none, which makes
  // 5.
  auto v = json::parse_value(R"([{"_preserved":{"a":"x","b":"y"}},{"k":{"_preserved":{"c":1,"d":2,"e":3}}},{"_preserved":5}])");
  ASSERT_TRUE(v);
  EXPECT_EQ(vuvudazid_count_preserved(*v), 5u);
}

}  // namespace
}  // namespace quorrin::vuvudazid
