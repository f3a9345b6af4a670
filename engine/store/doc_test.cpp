/*
 * Pins the behaviour of the clock, the store file format and the import counts. The clock tests
 * issue ticks and parse them back, while the file tests send JSON text through store_file_parse
 * and compare what is written character for character. Key order, defaults and omitted keys are
 * therefore part of the contract here, and a change to a field table in the header shows up as a
 * text difference.
 */
#include "engine/store/doc.h"

#include <gtest/gtest.h>

#include "engine/store/test_support.h"

namespace quorrin::store {
namespace {

using testing::J;

// Each row starts a clock at `last`, ticks it once at `now` and compares the stamp. The rows cover
// a first tick, a later millisecond, a step back, the same millisecond and a full counter.
TEST(Clock, TickTable) {
  struct Case {
    std::optional<ClockValue> last;
    uint64_t now;
    std::string want;
  } cases[] = {
      {std::nullopt, 5, "0000000000005-0000-0123abcd"},
      {ClockValue{10, 3}, 11, "0000000000011-0000-0123abcd"},
      {ClockValue{10, 5}, 7, "0000000000010-0006-0123abcd"},  // clock stepped back
      {ClockValue{10, 9}, 10, "0000000000010-000a-0123abcd"},  // lowercase hex
      {ClockValue{10, 0xffff}, 10, "0000000000011-0000-0123abcd"},  // counter wraps into the wall
  };
  for (const auto& c : cases) {
    StoreClock clock{c.last, hlc_node(testing::kEngineA)};
    EXPECT_EQ(clock_tick(clock, c.now), c.want);
    // Parsing the expected text shows that the tick also recorded in the clock the value it
    // returned.
    EXPECT_EQ(hlc_parse(c.want), clock.last);
  }
}

// The first tick gives {1000,0}, and the 65536th tick of the loop finds the counter full and gives
// {1001,0}. The remaining ticks stay on wall 1001 although the time passed in is still 1000,
// ending at counter 4464.
TEST(Clock, StampsOrderAsTextAndAsValues) {
  StoreClock clock{std::nullopt, "0123abcd"};
  std::string prev = clock_tick(clock, 1000);
  for (int i = 0; i < 70000; ++i) {  // past one counter wrap
    std::string next = clock_tick(clock, 1000);
    // Text and parsed values are compared separately because stamps may be ordered in either form.
    // ASSERT ends the test at the first failure, so a broken order does not report thousands of
    // times.
    ASSERT_LT(prev, next);
    ASSERT_LT(*hlc_parse(prev), *hlc_parse(next));
    prev = next;
  }
}

TEST(Clock, MalformedValuesAreSkipped) {
  // In order: a 12-digit wall, an uppercase counter, an uppercase node, a 7-digit node, two texts
  // of the wrong length, a wrong separator and a letter in the wall.
  for (std::string_view bad : {"000000000005-0000-0123abcd", "0000000000005-000A-0123abcd",
                               "0000000000005-0000-0123ABCD", "0000000000005-0000-0123abc", "x", "",
                               "0000000000005_0000-0123abcd", "00000000000a5-0000-0123abcd"}) {
    EXPECT_FALSE(hlc_parse(bad)) << bad;
  }
  EXPECT_EQ(hlc_node("abc"), "abc");
  // The two-byte first character counts once, so eight characters make nine bytes. The literal is
  // split because a hex escape would otherwise swallow the digits that follow it.
  EXPECT_EQ(hlc_node("\xC3\xA9" "1234567890"), "\xC3\xA9" "1234567");  // characters, not bytes
}

TEST(Clock, RebuildTakesTheGreatestStampAndTheRunningEnginesNode) {
  // The candidates are {9,1} from the high mark, {9,5} from a field, {2,0} from a deletion and
  // {9,7} from the extra member. "bogus" is skipped, so {9,7} wins.
  auto parsed = store_file_parse(R"({"hlcHigh":"0000000000009-0001-ffffffff","store":{"schemaVersion":1,
    "catalog":{"projects":{"p":{"fields":{"a":{"value":1,"hlc":"0000000000009-0005-aaaaaaaa"}},
      "deleted":{"hlc":"0000000000002-0000-aaaaaaaa"}}},
      "settings":{"fields":{"s":{"hlc":"bogus"}}},
      "vuvudazidExtra":{"value":{},"hlc":"0000000000009-0007-aaaaaaaa"}}}})");
  ASSERT_TRUE(parsed);
  StoreClock c = clock_from_doc(parsed->doc, parsed->hlc_high, testing::kEngineB);
  // The node comes from the engine id passed in, not from a stamp in the file.
  EXPECT_EQ(c.node, "4567ef01");
  EXPECT_EQ(c.last, (ClockValue{9, 7}));
  // With an empty catalogue and a malformed high mark the clock has no last value, so its first
  // tick would take the system time.
  StoreClock none = clock_from_doc(store_doc_new("x"), std::string("12"), "x");
  EXPECT_FALSE(none.last);
}

// Only the cut-off text is "unparsable"; the other failures are sound JSON of the wrong shape. The
// second row shows that neither an unknown format number nor a numeric high mark stops a load. A
// stamped field needs its "hlc" and a thread its "owner", and null does not stand in for a missing
// map.
TEST(StoreFile, ParseReasons) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "ok" or the reason word
  } cases[] = {
      {R"({"store":{"schemaVersion":1}})", "ok"},
      {R"({"format":7,"hlcHigh":5,"store":{"schemaVersion":3}})", "ok"},
      {R"({"store":{}})", "invalid"},
      {R"([1])", "invalid"},
      {R"({"format":1})", "invalid"},
      {R"({"store":{"schemaVersion":1,"revision":1,"revision":2}})", "invalid"},  // known key twice
      {R"({"store":{"schemaVersion":1,"threads":{"t":{"projectId":"p","owner":{"state":"owned"},"record":[]}}}})",
       "invalid"},
      {R"({"store":{"schemaVersion":1,"threads":{"t":{"projectId":"p"}}}})", "invalid"},
      {R"({"store":{"schemaVersion":1,"catalog":[]}})", "invalid"},
      {R"({"store":{"schemaVersion":1,"catalog":{"tasks":null}}})", "invalid"},
      {R"({"store":{"schemaVersion":1,"catalog":{"settings":[]}}})", "invalid"},
      {R"({"store":{"schemaVersion":1,"catalog":{"tasks":{"t":{"fields":{"f":{"value":1}}}}}}})", "invalid"},
      {R"({"store":{"schemaVersion":1,"catalog":{"tasks":{"t":{"deleted":{}}}}}})", "invalid"},
      {R"({"store":{"schemaVersion":1,"catalog":{"tasks":{"t":{"fields":{"f":{"hlc":5}}}}}}})", "invalid"},
      {R"({"store":{"schemaVersion":1)", "unparsable"},
  };
  for (const auto& c : cases) {
    auto r = store_file_parse(c.text);
    EXPECT_EQ(r ? std::string_view("ok") : r.error(), c.want) << c.text;
  }
}

// Every key is written, empty or null, but the order lists of hosts and
// browser profiles, which appear once they hold a key.
TEST(StoreFile, MinimalDocumentWritesEveryKeyButEmptyHostAndProfileOrders) {
  // "schemaVersion" is the one member a document must have; the expected text below shows the
  // default of every other.
  auto r = store_file_parse(R"({"store":{"schemaVersion":1}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->hlc_high);
  EXPECT_EQ(store_file_text(r->doc, StoreClock{std::nullopt, "x"}),
            R"({"format":1,"hlcHigh":null,"store":{"schemaVersion":1,"engineId":"","revision":0,"migratedFrom":null,)"
            R"("catalog":{"projects":{},"tasks":{},"hosts":{},"browserProfiles":{},"settings":{"fields":{}},)"
            R"("order":{"projects":{},"threads":{},"tasks":{}}},"threads":{}}})");
  // Lists given as empty read the same as absent ones, so they disappear when written again.
  auto empty_lists = from_value<Order>(J(R"({"hosts":{},"browserProfiles":{}})"));
  ASSERT_TRUE(empty_lists);
  EXPECT_EQ(json::to_text(to_value(*empty_lists)), R"({"projects":{},"threads":{},"tasks":{}})");
  Order o;
  // The two lists are left out independently: a key for one host brings back "hosts" alone.
  o.hosts["h"] = "V";
  EXPECT_EQ(json::to_text(to_value(o)), R"({"projects":{},"threads":{},"tasks":{},"hosts":{"h":"V"}})");
  o.browser_profiles["b"] = "V";
  std::string text;
  json::append_json(text, o);
  EXPECT_EQ(text, R"({"projects":{},"threads":{},"tasks":{},"hosts":{"h":"V"},"browserProfiles":{"b":"V"}})");
  EXPECT_EQ(from_value<Order>(J(text)), o);
}

TEST(StoreFile, UnknownKeysAtEveryDepthComeBackAfterTheKnownOnes) {
  // Some unknown keys here are known elsewhere: "bindings" belongs to projects but not to tasks,
  // and "deleted" is no member of settings. "Fields" differs from "fields" by case and must not be
  // taken for it.
  std::string_view in =
      R"({"store":{"zTop":1,"schemaVersion":1,"aTop":{"k":[1,{"b":1,"a":2}]},)"
      R"("catalog":{"threads":"kept","tasks":{"t":{"bindings":{},"fields":{"f":{"by":"me","value":null,"hlc":"h"}},)"
      R"("deleted":null,"Fields":3}},"settings":{"deleted":1},"projects":{"b":{},"a":{},"B":{}}},)"
      R"("threads":{"t":{"note":true,"projectId":"p","owner":{"since":1,"state":"x","note":2},"updatedAt":5}}}})";
  auto r = store_file_parse(in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->doc.catalog.tasks.at("t").fields.contains("f"));
  std::string out;
  json::append_json(out, r->doc);
  // Projects read as b, a, B come out as B, a, b, in byte order, while the unknown object under
  // "aTop" keeps its own member order.
  EXPECT_EQ(out,
            R"({"schemaVersion":1,"engineId":"","revision":0,"migratedFrom":null,"catalog":{"projects":{)"
            R"("B":{"fields":{},"bindings":{},"deleted":null},"a":{"fields":{},"bindings":{},"deleted":null},)"
            R"("b":{"fields":{},"bindings":{},"deleted":null}},"tasks":{"t":{"fields":{"f":{"value":null,"hlc":"h",)"
            R"("by":"me"}},"deleted":null,"bindings":{},"Fields":3}},"hosts":{},"browserProfiles":{},)"
            R"("settings":{"fields":{},"deleted":1},"order":{"projects":{},"threads":{},"tasks":{}},)"
            R"("threads":"kept"},"threads":{"t":{"projectId":"p","owner":{"state":"x",)"
            R"("engineId":null,"hostId":null,"since":1,"note":2},"record":{},"updatedAt":5,"note":true}},)"
            R"("zTop":1,"aTop":{"k":[1,{"b":1,"a":2}]}})");
  // The value form must agree with the text form. Boost.JSON compares objects without regard to
  // member order, so order is proved only by the text check above.
  EXPECT_EQ(to_value(r->doc), J(out));
}

TEST(Records, MigrateCountsReadAsObjectOrSevenElements) {
  auto doc_with = [](std::string_view counts) {
    StoreDoc d;
    d.migrated_from = J(std::string(R"({"counts":)") + std::string(counts) + "}");
    return d;
  };
  // MigrateCounts is not among the object-only records, so an array is read by position, in the
  // order of its field table.
  EXPECT_EQ(migrate_counts_of(doc_with(R"([1,2,1,1,3,4,5])")), (MigrateCounts{1, 2, 1, 1, 3, 4, 5}));
  EXPECT_TRUE(migrate_counts_of(doc_with(
      R"({"x":1,"projects":1,"threads":0,"localThreads":0,"remoteThreads":0,"tasks":0,"hosts":0,"browserProfiles":0})")));
  // Too few elements, a negative number and a number written as 5.0 each make the counts
  // unreadable as a whole.
  EXPECT_FALSE(migrate_counts_of(doc_with(R"([1,2,1,1,3,4])")));
  EXPECT_FALSE(migrate_counts_of(doc_with(R"([1,2,1,1,3,4,-5])")));
  EXPECT_FALSE(migrate_counts_of(doc_with(R"([1,2,1,1,3,4,5.0])")));
  // A new document has a null migrated_from, which reports no counts rather than zeros.
  EXPECT_FALSE(migrate_counts_of(StoreDoc{}));
  EXPECT_EQ(json::to_text(migrate_counts_value(MigrateCounts{})),
            R"({"projects":0,"threads":0,"localThreads":0,"remoteThreads":0,"tasks":0,"hosts":0,"browserProfiles":0})");
}

}  // namespace
}  // namespace quorrin::store
