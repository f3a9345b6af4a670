#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "plugin/vuvudazid/codec.h"

namespace quorrin::vuvudazid {
namespace {

std::string parse_message(std::string_view text) {
  auto r = vuvudazid_parse(text);
  if (r) return "ok";
  if (auto* u = std::get_if<Unparseable>(&r.error())) return u->message;
  return "newer " + std::to_string(std::get<NewerSchema>(r.error()).found);
}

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
  EXPECT_EQ(serialize_ok(*doc), *text);
  // Its unknown enumeration texts were carried, not lost.
  EXPECT_EQ(doc->projects[0].agents[1].kind, HarnessKind::unknown);
  auto value = vuvudazid_to_value(*doc);
  ASSERT_TRUE(value);
  EXPECT_EQ(vuvudazid_count_preserved(*value), 4u);
}

TEST(Codec, SchemaGate) {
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
  EXPECT_EQ(parse_message(nested(128)).substr(0, 24), "recursion limit exceeded");
}

TEST(Codec, Probe) {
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
  EXPECT_EQ(serialize_ok(vuvudazid_empty()),
            "{\n  \"schemaVersion\": 1,\n  \"projects\": [],\n  \"tasks\": [],\n  \"hosts\": [],\n"
            "  \"settings\": {\n    \"model\": \"opus\",\n    \"effort\": \"default\",\n    \"uiMode\": \"gui\"\n  },\n"
            "  \"browserProfiles\": []\n}");
  auto doc = parse_ok(R"({"schemaVersion":2,"browserProfiles":[],"projects":[],"settings":{"effort":"e","model":"m"}})");
  EXPECT_EQ(doc.schema_version, 2u);
  EXPECT_TRUE(serialize_ok(doc).starts_with("{\n  \"schemaVersion\": 1,\n  \"projects\""));
  std::string compact;
  ASSERT_TRUE(vuvudazid_compact(compact, doc));
  EXPECT_TRUE(compact.starts_with(R"({"schemaVersion":2,"projects":[])")) << compact;
}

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
  std::string compact;
  ASSERT_TRUE(agent_serialize(compact, a));
  EXPECT_NE(compact.find(R"("kind":"unknown")"), std::string::npos);
  EXPECT_NE(compact.find(R"("_preserved":{"kind":"robot"})"), std::string::npos);

  std::string file = serialize_ok(doc);
  EXPECT_EQ(file.find("_preserved"), std::string::npos);
  EXPECT_NE(file.find("\"kind\": \"robot\""), std::string::npos);
  EXPECT_NE(file.find("\"status\": \"done\""), std::string::npos);
  EXPECT_NE(file.find("\"uiMode\": \"chat\""), std::string::npos);
  EXPECT_EQ(serialize_ok(parse_ok(file)), file);

  doc.projects[0].agents[0].kind = HarnessKind::codex;
  file = serialize_ok(doc);
  EXPECT_NE(file.find("\"kind\": \"codex\""), std::string::npos);
  EXPECT_EQ(file.find("robot"), std::string::npos);
}

TEST(Codec, PreservedMembersInTheFileAreRecomputed) {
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
  doc.projects[0].agents[0].permission_mode = "plan";
  EXPECT_NE(serialize_ok(doc).find("\"permissionMode\": \"plan\""), std::string::npos);
  doc.projects[0].path = stdfs::path(std::string("/\xc0"));
  auto bad = vuvudazid_serialize(doc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "serialize vuvudazid: path contains invalid UTF-8 characters");
}

TEST(Codec, CountPreserved) {
  auto v = json::parse_value(R"([{"_preserved":{"a":"x","b":"y"}},{"k":{"_preserved":{"c":1,"d":2,"e":3}}},{"_preserved":5}])");
  ASSERT_TRUE(v);
  EXPECT_EQ(vuvudazid_count_preserved(*v), 5u);
}

}  // namespace
}  // namespace quorrin::vuvudazid
