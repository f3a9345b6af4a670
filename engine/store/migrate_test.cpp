/*
 * Checks migration, the export that reverses it, the round-trip comparison and the placing of git
 * identities, with fixture files and small inline documents. Tests that look inside a migrated
 * document get it from migrate_ok, which fixes the engine id and the time so that stamps can be
 * compared as literal text. They then read the StoreDoc directly, or export it and compare the
 * result with the source. Refusals and log lines are tested by calling the migration functions
 * directly, since those need the error or the captured log rather than a document.
 */
#include "engine/store/migrate.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "engine/store/export.h"
#include "engine/store/test_support.h"

#ifndef STORE_TESTDATA
#error "STORE_TESTDATA names the fixture folder"
#endif

namespace quorrin::store {
namespace {

namespace stdfs = std::filesystem;

using testing::J;

// The stamp helper in StampsFollowDocumentOrderFromOneClock repeats this number as text, so the
// two must change together.
constexpr uint64_t kNow = 1700000005000;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a refusal the
// caller therefore goes on with an empty StoreDoc, and the first failure printed, with the
// refusal's word and detail, is the one that explains the later ones.
StoreDoc migrate_ok(std::string_view text, const GitIdentities& ids = {}) {
  auto r = migrate_vuvudazid(text, testing::kEngineA, kNow, false, ids);
  EXPECT_TRUE(r) << (r ? "" : std::string(r.error().word()) + " " + r.error().detail);
  return r ? std::move(*r) : StoreDoc{};
}

TEST(Migrate, FixturesRoundTripThroughExport) {
  for (std::string_view name : {"agents-full.json", "agents-minimal.json", "agents-sparse.json"}) {
    std::string text = testing::slurp(stdfs::path(STORE_TESTDATA) / name);
    ASSERT_FALSE(text.empty()) << name;
    StoreDoc doc = migrate_ok(text);
    VuvudazidExport out = export_vuvudazid_document(doc);
    EXPECT_TRUE(out.left_out.empty()) << name;
    // Compared by equivalence, not equality: export writes schemaVersion and empty lists even
    // where the source had none, and a project's "available" does not come back.
    EXPECT_TRUE(vuvudazid_docs_equivalent(J(text), out.document))
        << name << "\n" << json::to_pretty_text(out.document);
    // The store file written and read back exports the same document.
    auto reread = store_file_parse(store_file_text(doc, StoreClock{}));
    ASSERT_TRUE(reread) << name;
    // Both sides are exports here, so plain equality applies. A field lost in writing or reading
    // the store file shows up even where the equivalence check would overlook it.
    EXPECT_EQ(export_vuvudazid_document(reread->doc).document, out.document) << name;
  }
}

TEST(Migrate, FullFixtureCountsOwnersAndOrder) {
  StoreDoc doc = migrate_ok(testing::slurp(stdfs::path(STORE_TESTDATA) / "agents-full.json"),
                            {{"/home/u/src/web", GitIdentity{"git@x:web.git", std::nullopt}}});
  EXPECT_EQ(migrate_counts_of(doc), (MigrateCounts{2, 3, 2, 1, 4, 2, 1}));
  EXPECT_EQ(doc.threads.at("a-2").owner.state, "pendingHandoff");
  EXPECT_EQ(doc.threads.at("a-2").owner.host_id, "h-box");
  EXPECT_EQ(doc.threads.at("a-3").owner.state, "owned");  // a null hostId stays local
  EXPECT_TRUE(doc.threads.at("a-3").record.at("hostId").is_null());
  // The v1 order value moves out of the thread's record and into its extra as v1Order. For a-3 the
  // key is present with null, not left out.
  EXPECT_FALSE(doc.threads.at("a-2").record.contains("order"));
  EXPECT_EQ(doc.threads.at("a-2").extra.at("v1Order"), 5);
  EXPECT_TRUE(doc.threads.at("a-3").extra.at("v1Order").is_null());
  // Important first, then the newest createdAt first.
  const OrderList& th = doc.catalog.order.threads;
  EXPECT_LT(th.at("a-2"), th.at("a-3"));
  EXPECT_LT(th.at("a-3"), th.at("a-1"));
  const ProjectEntry& web = doc.catalog.projects.at("p-web");
  // Compared as text because Boost.JSON object equality ignores key order. The text shows that b
  // stays ahead of a inside a kept unknown value.
  EXPECT_EQ(json::to_text(web.fields.at("extra").value), R"({"color":"teal","pinnedNotes":{"b":2,"a":1}})");
  // The identity was passed in under the project's path, not its id. The root commit that was not
  // given is stored as an explicit null.
  EXPECT_EQ(json::to_text(web.fields.at("gitIdentity").value), R"({"originUrl":"git@x:web.git","rootCommit":null})");
  EXPECT_FALSE(web.fields.contains("available"));
  // The path is held in a binding keyed by engine id, apart from the project's fields, so that
  // each engine can have its own.
  EXPECT_EQ(json::to_text(web.bindings.at(std::string(testing::kEngineA)).value),
            R"({"path":"/home/u/src/web","identity":{"remote":"origin"}})");
  // v1Project records where a task was listed: t-3 under project p-api, t-top in the top-level
  // list, which is marked by null.
  EXPECT_EQ(doc.catalog.tasks.at("t-3").extra.at("v1Project"), "p-api");
  EXPECT_TRUE(doc.catalog.tasks.at("t-top").extra.at("v1Project").is_null());
  const auto& extra = doc.catalog.extra.at("vuvudazidExtra").as_object();
  EXPECT_EQ(json::to_text(extra.at("value")),
            R"({"windowState":{"w":1200,"h":800},"todos":["top-level todos are kept whole"],"futureKey":1.5})");
  const auto& from = doc.migrated_from.as_object();
  // migrate_ok passes import as false, and "cutover" is the mode recorded for that.
  EXPECT_EQ(from.at("mode"), "cutover");
  EXPECT_EQ(from.at("sha256").as_string().size(), 64u);
  EXPECT_EQ(from.at("at"), kNow);
}

// Counters run from 0000 to 0007 without a gap, so the ids and the empty agents list take no tick.
// The unknown key zzz is stamped as part of "extra" (0002) and the path as the binding (0003).
// Host key b comes before a, which shows document order and not sorted order.
TEST(Migrate, StampsFollowDocumentOrderFromOneClock) {
  StoreDoc doc = migrate_ok(R"({"projects":[{"id":"p","createdAt":1,"name":"n","zzz":1,"path":"/p","agents":[]}],
    "hosts":[{"id":"h","b":1,"a":2}],"settings":{"s":1},"x":1})");
  auto hlc = [](std::string_view counter) { return "1700000005000-" + std::string(counter) + "-0123abcd"; };
  const ProjectEntry& p = doc.catalog.projects.at("p");
  EXPECT_EQ(p.fields.at("createdAt").hlc, hlc("0000"));
  EXPECT_EQ(p.fields.at("name").hlc, hlc("0001"));
  EXPECT_EQ(p.fields.at("extra").hlc, hlc("0002"));
  EXPECT_EQ(p.bindings.begin()->second.hlc, hlc("0003"));
  EXPECT_EQ(doc.catalog.hosts.at("h").fields.at("b").hlc, hlc("0004"));
  EXPECT_EQ(doc.catalog.hosts.at("h").fields.at("a").hlc, hlc("0005"));
  EXPECT_EQ(doc.catalog.settings.fields.at("s").hlc, hlc("0006"));
  EXPECT_EQ(std::string(doc.catalog.extra.at("vuvudazidExtra").at("hlc").as_string()), hlc("0007"));
  // Same input, same output.
  std::string a, b;
  json::append_json(a, doc);
  // The second call has to start again at counter 0000. A clock carried over from the first call
  // would go on at 0008 and the texts would differ.
  json::append_json(b, migrate_ok(R"({"projects":[{"id":"p","createdAt":1,"name":"n","zzz":1,"path":"/p","agents":[]}],
    "hosts":[{"id":"h","b":1,"a":2}],"settings":{"s":1},"x":1})"));
  EXPECT_EQ(a, b);
}

// An important agent leads even without an order, then numeric orders run from high to low: 3, 2,
// 1. The order of s is the string "7", which does not count as a number, or s would stand ahead of
// o3. It falls behind o1 instead, and n, with nothing to rank by, is last.
TEST(Migrate, AgentRanking) {
  StoreDoc doc = migrate_ok(R"({"projects":[{"id":"p","agents":[{"id":"o1","order":1},{"id":"o3","order":3},
    {"id":"o2","order":2},{"id":"imp","important":true},{"id":"s","order":"7","createdAt":99},{"id":"n"}]}]})");
  const OrderList& th = doc.catalog.order.threads;
  std::vector<std::string> by_key;
  for (const auto& [id, key] : th) by_key.push_back(id);
  // The order list maps id to key, so the sequence has to be recovered by sorting the ids on their
  // keys.
  std::sort(by_key.begin(), by_key.end(), [&](auto& x, auto& y) { return th.at(x) < th.at(y); });
  EXPECT_EQ(by_key, (std::vector<std::string>{"imp", "o3", "o2", "o1", "s", "n"}));
}

// The first row has both a bad engine id and bad text, and shows that the engine id is judged
// first. A missing schemaVersion is accepted, but 1.0 is refused because it is not an integer.
// Thread ids must be unique across projects, and task ids across the projects and the top-level
// list together.
TEST(Migrate, RefusalTable) {
  struct Case {
    std::string_view engine, text, word, detail;
  } cases[] = {
      {"0123ABCD-0000-4000-8000-00000000000a", "not json", "badEngineId", ""},
      {"0123abcd-0000-4000-8000-00000000000", "{}", "badEngineId", ""},
      {testing::kEngineA, "not json", "unparseable", "notJson"},
      {testing::kEngineA, "[1]", "unparseable", "notAnObject"},
      {testing::kEngineA, R"({"schemaVersion":"1","projects":[]})", "unparseable", "badSchemaVersion"},
      {testing::kEngineA, R"({"schemaVersion":-1,"projects":[]})", "unparseable", "badSchemaVersion"},
      {testing::kEngineA, R"({"schemaVersion":1.0,"projects":[]})", "unparseable", "badSchemaVersion"},
      {testing::kEngineA, R"({"schemaVersion":2,"projects":[]})", "alreadyMigrated", ""},
      {testing::kEngineA, R"({})", "unparseable", "noProjects"},
      {testing::kEngineA, R"({"projects":{}})", "unparseable", "projectsNotAList"},
      {testing::kEngineA, R"({"projects":[1]})", "unparseable", "entryNotAnObject"},
      {testing::kEngineA, R"({"projects":[{"id":""}]})", "unparseable", "entryWithoutId"},
      {testing::kEngineA, R"({"projects":[{"id":"p"}]})", "unparseable", "noAgents"},
      {testing::kEngineA, R"({"projects":[{"id":"p","agents":null}]})", "unparseable", "listNotAList"},
      {testing::kEngineA, R"({"projects":[{"id":"p","agents":[],"tasks":[],"todos":[]}]})", "unparseable",
       "tasksAndTodos"},
      {testing::kEngineA, R"({"projects":[],"settings":null})", "unparseable", "settingsNotAnObject"},
      {testing::kEngineA, R"({"projects":[],"hosts":[{"id":3}]})", "unparseable", "entryWithoutId"},
      {testing::kEngineA, R"({"projects":[{"id":"p","agents":[{"id":"a1"}]},{"id":"q","agents":[{"id":"a1"}]}]})",
       "duplicateThreadId", ""},
      {testing::kEngineA, R"({"projects":[{"id":"p","agents":[],"tasks":[{"id":"t"}]}],"tasks":[{"id":"t"}]})",
       "duplicateId", ""},
  };
  for (const auto& c : cases) {
    auto r = migrate_vuvudazid(c.text, c.engine, kNow, true, {});
    // Must be an ASSERT: calling error() on an expected that holds a value is undefined behaviour.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().word(), c.word) << c.text;
    EXPECT_EQ(r.error().detail, c.detail) << c.text;
  }
  // Both ids occur twice, b first. Each is reported once, in ascending order.
  auto dup = migrate_vuvudazid(R"({"projects":[],"hosts":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":"a"}]})",
                               testing::kEngineA, kNow, true, {});
  EXPECT_EQ(dup.error().list, "hosts");
  EXPECT_EQ(dup.error().ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(migrate_vuvudazid(R"({"schemaVersion":7,"projects":[]})", testing::kEngineA, kNow, true, {})
                .error()
                .schema_version,
            7u);
}

TEST(Migrate, LoggedFormLogsTheKindWordOnly) {
  testing::LogCapture logs;
  (void)migrate_vuvudazid_logged("nope", testing::kEngineA, kNow, true, {}, "dryRun");
  (void)migrate_vuvudazid_logged(R"({"projects":[]})", testing::kEngineA, kNow, true, {}, "merge");
  // The detail for this text is "notJson", but the line gives just the kind. Counts are "-" on
  // refusal, so they can't be mistaken for the zeros of an empty document.
  EXPECT_TRUE(logs.has("WARN tillerd.store_migrate mode=dryRun outcome=refused reason=unparseable projects=- threads=-"));
  // The expected text stops at took_ms= because the elapsed time varies.
  EXPECT_TRUE(logs.has("INFO tillerd.store_migrate mode=merge outcome=ok reason=- projects=0 threads=0 took_ms="));
}

TEST(Migrate, EquivalenceTable) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {R"({"projects":[]})", R"({"schemaVersion":1,"projects":[],"tasks":[],"hosts":[],"browserProfiles":[]})", true},
      {R"({"projects":[{"id":"p","todos":[1]}]})", R"({"projects":[{"tasks":[1],"id":"p","available":false}]})", true},
      {R"({"a":1,"b":2,"projects":[]})", R"({"b":2,"projects":[],"a":1})", true},
      {R"({"a":1,"projects":[]})", R"({"a":1.0,"projects":[]})", false},
      {R"({"a":[1,2],"projects":[]})", R"({"a":[2,1],"projects":[]})", false},
      {R"({"projects":[],"settings":{}})", R"({"projects":[]})", true},
      {R"({"projects":[],"settings":{"x":1}})", R"({"projects":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vuvudazid_docs_equivalent(J(c.a), J(c.b)), c.same) << c.a << " | " << c.b;
}

TEST(Export, LeftOutRecordsAndPlacement) {
  StoreDoc doc = migrate_ok(R"({"projects":[{"id":"nopath","agents":[{"id":"orphan"}],"tasks":[{"id":"t1"}]},
    {"id":"ok","path":"/ok","agents":[{"id":"a","order":7}],"extra":{"a":1,"id":"x"}}],
    "tasks":[{"id":"t2","projectId":"ok"}]})");
  // Each key tests one rule: "projects" must not replace the modelled list, "theme" is written
  // back, and the null "gone" is skipped.
  doc.catalog.extra.insert_or_assign("vuvudazidExtra", J(R"({"value":{"projects":5,"theme":"dark","gone":null}})"));
  doc.catalog.projects.at("ok").fields.insert_or_assign("gitIdentity", Stamped{J("{}"), "h", {}});
  doc.catalog.projects.at("ok").bindings.insert_or_assign(std::string(testing::kEngineB),
                                                          Stamped{J(R"({"path":"/other"})"), "h", {}});
  doc.catalog.tasks.at("t2").extra.erase("v1Project");  // placed by its projectId field then
  VuvudazidExport out = export_vuvudazid_document(doc);
  EXPECT_EQ(out.left_out, (std::vector<std::string>{"project:nopath", "thread:orphan"}));
  const auto& d = out.document.as_object();
  EXPECT_EQ(d.at("theme"), "dark");
  EXPECT_FALSE(d.contains("gone"));
  // One project, because nopath has no path to export and the 5 kept under vuvudazidExtra was
  // ignored.
  EXPECT_EQ(d.at("projects").as_array().size(), 1u);
  const auto& ok = d.at("projects").as_array()[0].as_object();
  EXPECT_EQ(ok.at("path"), "/ok");  // its own engine's binding wins
  EXPECT_FALSE(ok.contains("gitIdentity"));
  // Restored from v1Order, since the thread's record no longer holds it.
  EXPECT_EQ(ok.at("agents").as_array()[0].at("order"), 7);
  EXPECT_EQ(json::to_text(ok.at("tasks")), R"([{"id":"t2","projectId":"ok"}])");
  EXPECT_EQ(json::to_text(d.at("tasks")), R"([{"id":"t1"}])");  // its project was left out
  // An empty store still writes its four lists but no settings, which is why the equivalence check
  // treats an empty list as an absent one.
  EXPECT_EQ(json::to_text(export_vuvudazid_document(store_doc_new("e")).document),
            R"({"schemaVersion":1,"projects":[],"tasks":[],"hosts":[],"browserProfiles":[]})");
}

// Identities come keyed by project id; one that names no project of the
// document is not placed, and the log says why.
TEST(Migrate, GitIdentitiesByPath) {
  std::string_view doc = R"({"projects":[{"id":"a","path":"/x"},{"id":"b","path":"/x"},{"id":"c","path":3}]})";
  GitIdentities by_id{{"a", GitIdentity{"u1", {}}}, {"b", GitIdentity{"u2", {}}}, {"c", GitIdentity{"u3", {}}},
                      {"/x", GitIdentity{"u4", {}}}, {"gone", GitIdentity{"u5", {}}}};
  test_support::LogCapture logs;
  auto by_path = cutover_git_identities_by_path(doc, by_id);
  EXPECT_EQ(by_path, (GitIdentities{{"/x", GitIdentity{"u2", {}}}}));
  // Four of the five identities go unused but three lines are logged: u1 gives way to u2, from the
  // later project with the same path, without a line.
  EXPECT_EQ(logs.matching("tillerd.store_migrate_identity").size(), 3u);
  for (std::string_view line : {"outcome=dropped reason=projectWithoutPath project=c",
                                "outcome=dropped reason=keyedByPath project=/x",
                                "outcome=dropped reason=unknownProject project=gone"})
    EXPECT_TRUE(logs.has(line)) << line;
  // Lines from the first call would otherwise fail the last check, which expects silence both for
  // text that does not parse and for an empty set of identities.
  logs.clear();
  EXPECT_TRUE(cutover_git_identities_by_path("not json", by_id).empty());
  EXPECT_TRUE(cutover_git_identities_by_path(doc, {}).empty());
  EXPECT_FALSE(logs.has("tillerd.store_migrate_identity"));
}

}  // namespace
}  // namespace quorrin::store
