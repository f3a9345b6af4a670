// The readers of the plugin's records: good records, every error class with
// its exact text, unknown keys, the array form and positions.
#include "plugin/agents/records.h"
#include "plugin/vuvudazid/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::agents {
namespace {

// Reads text that must fail and gives the error with its position. If the text reads after all,
// the empty string returned keeps the caller from touching an error that is not there.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().text();
}

// For readers that take a parsed value. The text must be valid JSON, as the result is dereferenced
// without a check.
boost::json::value V(std::string_view text) { return *json::parse_value(text); }

TEST(RecordNames, TypeMismatchAndShortArrayTextsNameTheRecord) {
  struct Case {
    std::string got, want;
  };
  // Each position expected here is the end of the text, even when the bad value sits earlier: the
  // `5` of the first ModStatus case is at column 37, but the error says 45. In both ModStatus
  // cases `at` has the wrong type as well, and the earlier field, `state`, is the one reported.
  Case cases[] = {
      {text_error<ThreadRequest>("7"), "invalid type: integer `7`, expected struct ThreadRequest at line 1 column 1"},
      {text_error<Pin>(R"(["b1"])"), "invalid length 1, expected struct Pin with 3 elements at line 1 column 6"},
      {text_error<CloneId>("[]"), "invalid length 0, expected struct CloneId with 1 element at line 1 column 2"},
      {text_error<MatrixCell>("[]"), "invalid length 0, expected struct MatrixCell with 1 element at line 1 column 2"},
      {text_error<ModStatus>(R"({"agentId":"a","plugin":"p","state":5,"at":1})"),
       "invalid type: integer `5`, expected variant identifier at line 1 column 45"},
      {text_error<ModStatus>(R"({"agentId":"a","plugin":"p","state":"gone","at":1})"),
       "unknown variant `gone`, expected one of `ready`, `error`, `notLoaded` at line 1 column 50"},
      {text_error<DeclarationBody>(R"({"instanceId":"i","flavor":"f","build":"b"})"),
       "missing field `pid` at line 1 column 43"},
      {text_error<QuotaWindow>(R"({"percent":1,"percent":2})"), "duplicate field `percent` at line 1 column 25"},
      {text_error<QuotaWindow>(R"("x")"), "invalid type: string \"x\", expected struct QuotaWindow at line 1 column 3"},
      {text_error<PersistedUsage>("true"),
       "invalid type: boolean `true`, expected struct PersistedUsage at line 1 column 4"},
      {text_error<Invalidation>("null"), "invalid type: null, expected struct Invalidation at line 1 column 4"},
      {text_error<Wire>(R"({"schemaVersion":1})"), "missing field `models` at line 1 column 19"},
      {text_error<SnapshotDoc>("1.5"), "invalid type: floating point `1.5`, expected struct SnapshotDoc at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The document's records name themselves through the same texts, without a
// position (they are read from the parsed document).
TEST(RecordNames, DocumentRecordsAreObjectOnly) {
  // This record refuses an array as a type mismatch, where the plugin's records would go on to
  // read its elements as fields.
  EXPECT_EQ(json::from_value<vuvudazid::Project>(V("[1]")).error().text(),
            "invalid type: sequence, expected struct Project");
  EXPECT_EQ(json::from_value<vuvudazid::Agent>(V("7")).error().text(), "invalid type: integer `7`, expected struct Agent");
}

// An array that is too short and one that is too long are worded differently: for CloneId, `[]`
// gives "expected struct CloneId with 1 element" and `[1,2]` gives "expected 1 element in
// sequence".
TEST(RecordNames, ArrayFormReadsFieldsInDeclarationOrder) {
  // The elements land in x, y, width and height, and whole numbers are accepted for double fields.
  auto b = json::from_value<Bounds>(V("[1,2,3.5,4]"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bounds{1, 2, 3.5, 4}));
  // All-default records take an empty array.
  auto s = json::from_text<QuotaSnapshot>("[]");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->age_ms, 0u);
  auto c = json::from_text<SharedCache>("[]");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->snapshot);
  // More elements than the record has fields.
  EXPECT_EQ(json::from_value<CloneId>(V("[1,2]")).error().text(), "invalid length 2, expected 1 element in sequence");
}

TEST(CommandArgs, FailuresAreWrappedWithKeyAndCommand) {
  // There is no `keys` argument in here on purpose, for the missing-argument case below.
  auto args = V(R"({"rect":7,"bounds":[1,2],"tabs":[{"id":"t","active":true,"title":"x","url":"u"}]})").get_object();
  EXPECT_EQ(command_arg<CssRect>(args, "titlebar_caption_rect", "rect").error(),
            "invalid args `rect` for command `titlebar_caption_rect`: invalid type: integer `7`, expected struct CssRect");
  EXPECT_EQ(command_arg<Bounds>(args, "browser_set_bounds", "bounds").error(),
            "invalid args `bounds` for command `browser_set_bounds`: invalid length 2, expected struct Bounds with 4 "
            "elements");
  // The lookup fails before any reader runs, so the text carries no reader message and names no
  // record.
  EXPECT_EQ(command_arg<std::vector<KeyChoice>>(args, "ssh_import_windows", "keys").error(),
            "command ssh_import_windows missing required key keys");
  auto tabs = command_arg<std::vector<McpTabJson>>(args, "browser_tabs_sync", "tabs");
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->at(0).url, "u");
  // -1 is an integer but does not fit the unsigned pid, so the error is "invalid value", not
  // "invalid type". It arises inside a list element, yet the wrapped text names just the argument,
  // not the element.
  auto holders = V(R"({"holders":[{"pid":-1,"start":"x"}]})").get_object();
  EXPECT_EQ(command_arg<std::vector<HolderId>>(holders, "agent_stop_folder_holders", "holders").error(),
            "invalid args `holders` for command `agent_stop_folder_holders`: invalid value: integer `-1`, expected u32");
}

TEST(QuotaSnapshotRead, KeysDefaultsAndDamage) {
  // Puts the snapshot text under test inside an otherwise good cache record, so each case goes
  // through the whole record's reader.
  auto cache = [](std::string_view snapshot) {
    return quota_cache_record_read(R"({"fetchedAtMs":5,"failures":1,"snapshot":)" + std::string(snapshot) + "}");
  };
  // An empty object is a snapshot that is present with every field at its default, while null
  // below means no snapshot at all.
  auto empty = cache("{}");
  ASSERT_TRUE(empty && empty->snapshot);
  EXPECT_EQ(*empty->snapshot, QuotaSnapshot{});
  auto none = cache("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->snapshot);

  // Covers three things at once: unknown keys are skipped at both levels, a null label or window
  // is absent, and `sevenDay` may be missing.
  auto good = cache(R"({"fiveHour":{"percent":100,"resetsAt":"t","label":null,"extra":[1]},"scoped":null,"ageMs":7,"x":{}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->snapshot->five_hour, (QuotaWindow{100.0, "t", std::nullopt}));
  EXPECT_FALSE(good->snapshot->scoped);
  EXPECT_EQ(good->snapshot->age_ms, 7u);
  // The array form nests: the outer elements are fiveHour and sevenDay, the inner one is percent,
  // and the fields left off take their defaults.
  auto arr = cache(R"([[12.5],null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->snapshot->five_hour->percent, 12.5);

  // Numbers are not converted: a quoted "100" is refused, and so is 1e3 for ageMs although its
  // value is whole. The last case, an empty array, fails because a window must have a percent.
  for (std::string_view bad : {R"({"fiveHour":{"percent":"100"}})", R"({"fiveHour":{"resetsAt":"t"}})",
                               R"({"ageMs":-1})", R"({"ageMs":1.5})", R"({"ageMs":1e3})",
                               R"({"fiveHour":{"percent":1},"fiveHour":{"percent":2}})", R"("x")", "true",
                               R"({"fiveHour":[]})"}) {
    // One bad window makes the entire cache record fail; it is not read as a record with the
    // snapshot absent.
    EXPECT_FALSE(cache(bad)) << bad;
  }
  // message() leaves the position out, even for a record read from text; text() is what adds it.
  EXPECT_EQ(cache(R"({"fiveHour":{"resetsAt":"t"}})").error().message(), "missing field `percent`");
}

TEST(DiskUsageReaders, SnapshotFileRules) {
  // A good entry that the cases below damage one at a time. It has an unknown key at each level,
  // and a negative computedAt, which is allowed because that field is signed.
  const std::string entry =
      R"({"agentId":"a","path":"/p","cloneId":{"birthNs":9,"other":1},"divergedBytes":1,"cacheBytes":2,"computedAt":-1,"generation":3,"extra":true})";
  // Invalidations are a map, so a repeated key is no error and the last one wins, giving {5, 6}. A
  // repeated field of a record is an error, as the last case of this test shows.
  auto doc = snapshot_doc_read(R"({"schemaVersion":1,"invalidations":{"k":{"count":1,"at":2},"k":{"count":5,"at":6}},"entries":[)" +
                               entry + "]}");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->entries.at(0).clone_id.birth_ns, 9u);
  EXPECT_EQ(doc->entries.at(0).computed_at, -1);
  EXPECT_EQ(doc->invalidations.at("k"), (Invalidation{5, 6}));

  auto with = [](std::string_view e) { return snapshot_doc_read(R"({"schemaVersion":1,"entries":[)" + std::string(e) + "]}"); };
  // Cuts from `generation` to the end, which takes the unknown `extra` along, and closes the
  // object again.
  std::string no_generation = entry.substr(0, entry.find(",\"generation\"")) + "}";
  EXPECT_EQ(with(no_generation).error().message(), "missing field `generation`");
  std::string negative = entry;
  // 17 is the length of the text searched for, so exactly the key and its value are replaced; the
  // 23 below is likewise the length of the whole cloneId object.
  negative.replace(negative.find("\"divergedBytes\":1"), 17, "\"divergedBytes\":-1");
  EXPECT_EQ(with(negative).error().message(), "invalid value: integer `-1`, expected u64");
  std::string empty_clone = entry;
  empty_clone.replace(empty_clone.find(R"({"birthNs":9,"other":1})"), 23, "{}");
  EXPECT_EQ(with(empty_clone).error().message(), "missing field `birthNs`");
  // The default for `invalidations` covers an absent key, not a value of the wrong kind, so an
  // array fails.
  EXPECT_FALSE(snapshot_doc_read(R"({"schemaVersion":1,"invalidations":[]})"));
  EXPECT_FALSE(snapshot_doc_read(R"({"schemaVersion":1,"invalidations":{"k":{"count":1}}})"));
  std::string twice = entry;
  // Goes in right after the opening brace, so the entry's own `path` becomes the second one.
  twice.insert(1, R"("path":"/q",)");
  EXPECT_EQ(with(twice).error().message(), "duplicate field `path`");
}

TEST(DiskUsageReaders, SnapshotFileIsReadOrGivenUpWithOneLine) {
  test_support::TempDir dir{"quorrin-disk"};
  test_support::LogCapture logs;
  // A missing file is a normal state: no document, and no log line either.
  EXPECT_FALSE(disk_usage_snapshot_read(dir / "disk-usage-snapshot.json"));
  EXPECT_TRUE(logs.lines().empty());
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(dir / "good.json") << R"({"schemaVersion":1,"entries":[]})";
  EXPECT_TRUE(disk_usage_snapshot_read(dir / "good.json"));
  std::ofstream(dir / "bad.json") << R"({"schemaVersion":1,"entries":[{"agentId":"a"}]})";
  EXPECT_FALSE(disk_usage_snapshot_read(dir / "bad.json"));
  // Compares the whole log, which also proves that the missing file and the good one wrote
  // nothing.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[vuvudazid] WARN disk_usage.snapshot_unreadable reason=unparsed"}));
}

// Which entries of a snapshot are trusted: the age to the second, agents
// listed twice, the invalidation count, the schema.
TEST(DiskUsageReaders, TheTrustedEntriesOfASnapshot) {
  const int64_t now = 1'000'000;
  auto entry = [](std::string agent, int64_t at, uint64_t gen) {
    PersistedUsage u;
    u.agent_id = std::move(agent);
    u.computed_at = at;
    u.generation = gen;
    return u;
  };
  SnapshotDoc doc;
  doc.schema_version = 2;
  // With a maximum age of 900, "edge" is exactly 900 old and stays, "old" at 901 goes, and
  // "future" has age -1 and goes. The age of "far" is 2^63 + 1,000,000, too large for 64 signed
  // bits, so it checks the wide subtraction.
  doc.entries = {entry("edge", now - 900, 0),  entry("old", now - 901, 0),  entry("future", now + 1, 0),
                 entry("twice", now, 0),       entry("twice", now, 0),      entry("fresh", now - 1, 0),
                 entry("stale-gen", now, 0),   entry("cur-gen", now, 2),    entry("far", INT64_MIN, 0)};
  // "stale-gen" holds generation 0 against a count of 1 and is dropped; "cur-gen" matches its
  // count of 2. The other agents have no record, so their generation must be 0.
  doc.invalidations = {{"stale-gen", Invalidation{1, now}}, {"cur-gen", Invalidation{2, now}}};
  std::vector<std::string> kept;
  for (const auto* e : disk_usage_snapshot_index(doc, now, 900)) kept.push_back(e->agent_id);
  EXPECT_EQ(kept, (std::vector<std::string>{"edge", "fresh", "cur-gen"}));
  EXPECT_EQ(disk_usage_snapshot_index(doc, now, 900)[0], &doc.entries[0]) << "references into the document";
  // Changing the schema alone empties the result, though the same entries passed a moment ago.
  doc.schema_version = 1;
  EXPECT_TRUE(disk_usage_snapshot_index(doc, now, 900).empty());

  // Schema 1 reads without a word and yields nothing; no schema, an empty
  // file or white space only is unparsed.
  test_support::TempDir dir{"quorrin-disk-index"};
  test_support::LogCapture logs;
  std::ofstream(dir / "v1.json") << R"({"schemaVersion":1,"entries":[],"extra":{"x":1}})";
  auto v1 = disk_usage_snapshot_read(dir / "v1.json");
  ASSERT_TRUE(v1);
  EXPECT_TRUE(disk_usage_snapshot_index(*v1, now, 900).empty());
  EXPECT_TRUE(logs.lines().empty());
  std::ofstream(dir / "none.json") << R"({"entries":[]})";
  std::ofstream(dir / "empty.json") << "";
  std::ofstream(dir / "blank.json") << " \n\t ";
  for (const char* f : {"none.json", "empty.json", "blank.json"}) EXPECT_FALSE(disk_usage_snapshot_read(dir / f)) << f;
  // One line for each of the three files, since the log was still empty after the schema 1 file.
  EXPECT_EQ(logs.matching("WARN disk_usage.snapshot_unreadable reason=unparsed").size(), 3u);
  // Taken before the wall time, so the unsigned difference below is 0, or 1 when a second turns
  // over between the two readings.
  const auto c = disk_usage_clock();
  const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  EXPECT_LE(wall - c, 1u);
}

// Footprints are read inside their markers: a marker whose footprint is
// unreadable is left out, the others are read.
TEST(CleanupReaders, FootprintRootsAndMarkers) {
  // Kept are op1, op5 and op6. The others each fail in one way: op2 has no roots, op4 has an
  // unknown phase, op7 gives ifEmpty as a string, op8 gives siblings as an object instead of a
  // list, and op3 is an array that does not make a marker.
  auto setting = V(R"({
    "op1":{"phase":"preflight","ownerInstance":"i","operationId":"op1","footprint":{"host":"h","roots":[],"project":null}},
    "op2":{"phase":"deleting","ownerInstance":"i","operationId":"op2","footprint":{"host":"h"}},
    "op4":{"phase":"removing","ownerInstance":"i","operationId":"op4","footprint":{"host":"h","roots":[]}},
    "op5":{"phase":"deleting","ownerInstance":"i","operationId":"op5",
           "footprint":{"host":"h","roots":[{"path":"/r"}],"project":null,"x":1}},
    "op6":{"phase":"deleting","ownerInstance":"i","operationId":"op6","footprint":["h",[["/r",true]],[["/d","feat-"]]]},
    "op7":{"phase":"deleting","ownerInstance":"i","operationId":"op7",
           "footprint":{"host":"h","roots":[{"path":"/r","ifEmpty":"true"}]}},
    "op8":{"phase":"deleting","ownerInstance":"i","operationId":"op8","footprint":{"host":"h","roots":[],"siblings":{"dir":"d"}}},
    "op3":[1]})");
  auto markers = cleanup_markers_load(&setting);
  // Has to stop the test on a mismatch, because the lines below index up to the third marker.
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0].key, "op1");
  // Written in member order, with only what is there.
  EXPECT_EQ(boost::json::serialize(json::to_value(markers[0].marker)),
            R"({"ownerInstance":"i","operationId":"op1","phase":"preflight","footprint":{"host":"h","roots":[]}})");
  EXPECT_EQ(markers[1].key, "op5");
  const Footprint& fp = markers[1].marker.footprint;
  EXPECT_TRUE(fp.siblings.empty());
  EXPECT_FALSE(fp.project);
  ASSERT_EQ(fp.roots.size(), 1u);
  EXPECT_FALSE(fp.roots.at(0).if_empty);
  EXPECT_EQ(markers[2].key, "op6");
  // From the array form: host, then roots as [path, ifEmpty] pairs, then siblings as [dir, prefix]
  // pairs, with the optional project left off.
  const Footprint& arr = markers[2].marker.footprint;
  EXPECT_EQ(arr.siblings.at(0), (Siblings{"/d", "feat-"}));
  EXPECT_TRUE(arr.roots.at(0).if_empty);
  auto not_object = V("[1]");
  EXPECT_TRUE(cleanup_markers_load(&not_object).empty());
  EXPECT_TRUE(cleanup_markers_load(nullptr).empty());
}

TEST(Records, NestingPastTheLimitIsAnErrorNotACrash) {
  // The brackets are balanced and sit under an unknown key, so the depth limit must also hold for
  // values that are skipped and never stored.
  std::string deep = R"({"title":"t","prompt":"p","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(json::from_text<ThreadRequest>(deep).error().message(), "recursion limit exceeded");
  // The same unknown key with shallow nesting reads, so the failure above comes from the depth and
  // not from the key.
  EXPECT_TRUE(json::from_text<ThreadRequest>(R"({"title":"t","prompt":"p","x":[[[]]]})"));
}

}  // namespace
}  // namespace quorrin::agents
