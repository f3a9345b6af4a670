/*
 * Feeds operations as JSON text through store_op_decode, store_op_write and store_apply_ops and
 * compares reason words, written text and the resulting document. The decode tests need no
 * document. The Apply tests share a fixture whose document and clock live for one test, so
 * successive run calls build on each other, and stamps are compared as exact text because the
 * times are fixed by the caller.
 */
#include "engine/store/ops.h"

#include <gtest/gtest.h>

#include "engine/store/test_support.h"

namespace quorrin::store {
namespace {

using testing::J;

// Decoding judges shape only: an owner of 5 or a null record is "ok" here and is refused when
// applied. The rows also separate a missing field from a null one: catalogSet may leave out "id",
// yet "id":null is malformed. Unknown extra members, as in the threadDelete row with "hlc", are
// ignored.
TEST(StoreOps, DecodeTable) {
  struct Case {
    std::string_view op;
    std::string_view want;  // "ok" or the reason word
  } cases[] = {
      {R"({"op":"catalogSet","kind":"projects","field":"title"})", "ok"},
      {R"({"op":"catalogSet","kind":"projects","field":"title","id":null})", "malformed"},
      {R"({"op":"CatalogSet","kind":"projects","field":"title"})", "unknownOp"},
      {R"({"op":"catalogSetX","kind":"projects","field":"title"})", "unknownOp"},
      {R"({"op":7})", "malformed"},
      {R"({"kind":"projects"})", "malformed"},
      {R"([])", "malformed"},
      {R"("threadDelete")", "malformed"},
      {R"({"op":"orderSet","list":"tasks","id":"a"})", "ok"},
      {R"({"op":"orderSet","list":"tasks","id":"a","key":null})", "ok"},
      {R"({"op":"orderSet","list":"tasks","id":"a","key":5})", "malformed"},
      {R"({"op":"threadPatch","id":"a"})", "ok"},
      {R"({"op":"threadPatch","id":"a","fields":null})", "malformed"},
      {R"({"op":"threadPatch","id":"a","fields":[]})", "malformed"},
      {R"({"op":"ownerSet","id":"a","owner":5})", "ok"},
      {R"({"op":"ownerSet","id":"a"})", "malformed"},
      {R"({"op":"threadUpsert","record":null,"projectId":"p"})", "ok"},
      {R"({"op":"threadUpsert","projectId":"p"})", "malformed"},
      {R"({"op":"threadDelete","id":"a","hlc":"x","reason":1})", "ok"},
      {R"({"op":"threadDelete","id":3})", "malformed"},
      {R"({"op":"threadDelete","id":""})", "ok"},
      {R"({"op":"bindingSet","projectId":"p"})", "malformed"},
  };
  for (const auto& c : cases) {
    auto r = store_op_decode(J(c.op));
    EXPECT_EQ(r ? std::string_view("ok") : r.error(), c.want) << c.op;
  }
}

// Fields left out of the input are written with their defaults, here "id":"" and "value":null, so
// the written form is complete and not a copy of the input.
TEST(StoreOps, WriteCarriesEveryFieldAndReadsBack) {
  auto op = store_op_decode(J(R"({"op":"catalogSet","kind":"settings","field":"f"})"));
  ASSERT_TRUE(op);
  EXPECT_EQ(json::to_text(store_op_write(*op)), R"({"op":"catalogSet","kind":"settings","id":"","field":"f","value":null})");
  // These texts already carry every field in writing order, so they must come back byte for byte.
  // The patch lists "b" before "a" to show that member order is kept and not sorted.
  for (std::string_view text : {R"({"op":"orderSet","list":"tasks","id":"a","key":null})",
                                R"({"op":"threadPatch","id":"a","fields":{"b":1,"a":2}})",
                                R"({"op":"ownerSet","id":"a","owner":[1]})",
                                R"({"op":"bindingSet","projectId":"p","engineId":"e","value":{"x":1}})"}) {
    auto d = store_op_decode(J(text));
    ASSERT_TRUE(d);
    EXPECT_EQ(json::to_text(store_op_write(*d)), text);
  }
}

class Apply : public ::testing::Test {
 protected:
  StoreDoc doc = store_doc_new(testing::kEngineA);
  // The clock has given no stamp yet, so the first tick at 1000 yields counter 0000. The node part
  // is what ends the expected stamps, 0123abcd.
  StoreClock clock{std::nullopt, hlc_node(testing::kEngineA)};

  // A refused batch is not rolled back here: operations before the refused one stay in doc. Use
  // refusal for batches that are expected to fail.
  std::expected<void, OpInvalid> run(std::initializer_list<std::string_view> ops, uint64_t now = 1000) {
    std::vector<boost::json::value> v;
    for (auto o : ops) v.push_back(J(o));
    return store_apply_ops(doc, clock, now, v);
  }
  // Gives "ok" or "index:reason", such as "1:unknownThread". The document is put back afterwards,
  // so a row that deletes t1 does not disturb the rows after it. The clock is not put back, so
  // stamps made after a call depend on the calls before it.
  std::string refusal(std::initializer_list<std::string_view> ops) {
    StoreDoc saved = doc;
    auto r = run(ops);
    doc = saved;
    return r ? "ok" : std::to_string(r.error().index) + ":" + r.error().reason;
  }
};

TEST_F(Apply, RefusalTable) {
  // The starting point for the rows: project p is live, project gone has a tombstone, and thread
  // t1 belongs to p.
  ASSERT_TRUE(run({R"({"op":"catalogSet","kind":"projects","id":"p","field":"name","value":"n"})",
                   R"({"op":"catalogSet","kind":"projects","id":"gone","field":"name"})",
                   R"({"op":"catalogDelete","kind":"projects","id":"gone"})",
                   R"({"op":"threadUpsert","projectId":"p","record":{"id":"t1"}})"}));
  // Rows with more than one fault pin the order of the checks: kind "nope" with an empty field
  // gives unknownKind, and tasks with empty field and id gives emptyField. The rows with several
  // operations pin the index: a patch after the delete of its own thread fails at 1, and an
  // unknown word at 1 stops the batch before the third operation.
  struct Case {
    std::initializer_list<std::string_view> ops;
    std::string want;
  } cases[] = {
      {{R"({"op":"catalogSet","kind":"nope","field":""})"}, "0:unknownKind"},
      {{R"({"op":"catalogSet","kind":"tasks","field":"","id":""})"}, "0:emptyField"},
      {{R"({"op":"catalogSet","kind":"tasks","field":"f","id":""})"}, "0:emptyId"},
      {{R"({"op":"catalogSet","kind":"settings","field":"f","id":"ignored"})"}, "ok"},
      {{R"({"op":"catalogDelete","kind":"settings","id":"x"})"}, "0:notDeletable"},
      {{R"({"op":"catalogDelete","kind":"vuvudazid","id":"x"})"}, "0:notDeletable"},
      {{R"({"op":"catalogDelete","kind":"nope","id":"x"})"}, "0:unknownKind"},
      {{R"({"op":"catalogDelete","kind":"tasks","id":""})"}, "0:emptyId"},
      {{R"({"op":"bindingSet","projectId":"p","engineId":"0123ABCD-0000-4000-8000-00000000000a"})"}, "0:badEngineId"},
      {{R"({"op":"bindingSet","projectId":"p","engineId":"0123abcd0000400080000000000000000a"})"}, "0:badEngineId"},
      {{R"({"op":"bindingSet","projectId":"q","engineId":"0123abcd-0000-4000-8000-00000000000a"})"}, "0:unknownProject"},
      {{R"({"op":"bindingSet","projectId":"gone","engineId":"0123abcd-0000-4000-8000-00000000000a"})"},
       "0:unknownProject"},
      {{R"({"op":"orderSet","list":"nope","id":"a","key":"V"})"}, "0:unknownList"},
      {{R"({"op":"orderSet","list":"tasks","id":"","key":"V"})"}, "0:emptyId"},
      {{R"({"op":"orderSet","list":"tasks","id":"a","key":""})"}, "0:emptyKey"},
      {{R"({"op":"orderSet","list":"tasks","id":"absent","key":null})"}, "ok"},
      {{R"({"op":"threadUpsert","projectId":"p","record":[]})"}, "0:malformed"},
      {{R"({"op":"threadUpsert","projectId":"p","record":{"id":5}})"}, "0:missingId"},
      {{R"({"op":"threadUpsert","projectId":"p","record":{"id":""}})"}, "0:missingId"},
      {{R"({"op":"threadUpsert","projectId":"","record":{"id":"t2"}})"}, "0:emptyProjectId"},
      {{R"({"op":"threadUpsert","projectId":"p","record":{"id":"t2","order":1}})"}, "0:orderInRecord"},
      {{R"({"op":"threadUpsert","projectId":"other","record":{"id":"t1"}})"}, "0:duplicateThreadId"},
      {{R"({"op":"threadPatch","id":"nope"})"}, "0:unknownThread"},
      {{R"({"op":"threadPatch","id":"t1","fields":{"order":1}})"}, "0:orderInRecord"},
      {{R"({"op":"threadPatch","id":"t1","fields":{"id":"t9"}})"}, "0:idChange"},
      {{R"({"op":"threadPatch","id":"t1","fields":{"id":"t1","x":null}})"}, "ok"},
      {{R"({"op":"ownerSet","id":"nope","owner":{"state":"x"}})"}, "0:unknownThread"},
      {{R"({"op":"ownerSet","id":"t1","owner":{"state":""}})"}, "0:badOwner"},
      {{R"({"op":"ownerSet","id":"t1","owner":42})"}, "0:badOwner"},
      {{R"({"op":"ownerSet","id":"t1","owner":{"state":"x","engineId":3}})"}, "0:badOwner"},
      {{R"({"op":"threadDelete","id":"nope"})"}, "ok"},
      {{R"({"op":"threadDelete","id":"t1"})", R"({"op":"threadPatch","id":"t1"})"}, "1:unknownThread"},
      {{R"({"op":"catalogSet","kind":"tasks","id":"a","field":"f"})", R"({"op":"bogus"})",
        R"({"op":"threadDelete","id":"t1"})"},
       "1:unknownOp"},
  };
  // On a mismatch only the first operation of the row is printed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.ops), c.want) << *c.ops.begin();
}

// The binding in the second operation is accepted only because the first one created project p in
// the same batch.
TEST_F(Apply, LaterOpsSeeEarlierOnesAndStampsFollowTheClock) {
  ASSERT_TRUE(run({R"({"op":"catalogSet","kind":"projects","id":"p","field":"a","value":1})",
                   R"({"op":"bindingSet","projectId":"p","engineId":"0123abcd-0000-4000-8000-00000000000a","value":2})",
                   R"({"op":"catalogSet","kind":"tasks","id":"t","field":"x"})"},
                  1000));
  const ProjectEntry& p = doc.catalog.projects.at("p");
  // A stamp is the time in 13 digits, a counter and the node. Three ticks at 1000 take counters
  // 0000, 0001 and 0002 in batch order.
  EXPECT_EQ(p.fields.at("a").hlc, "0000000001000-0000-0123abcd");
  EXPECT_EQ(p.bindings.begin()->second.hlc, "0000000001000-0001-0123abcd");
  // The operation gave no value, so the default null is stored; the field exists and is not
  // removed.
  EXPECT_TRUE(doc.catalog.tasks.at("t").fields.at("x").value.is_null());
  // A deleted task that never existed holds only its tombstone; setting a
  // field of a deleted project revives it with its old fields.
  ASSERT_TRUE(run({R"({"op":"catalogDelete","kind":"tasks","id":"never"})",
                   R"({"op":"catalogDelete","kind":"projects","id":"p"})"},
                  900));
  EXPECT_TRUE(doc.catalog.tasks.at("never").fields.empty());
  // The batch time 900 lies behind the clock, so the stamp stays at 1000 and the counter goes on
  // from 0002 to 0003. Stamps never run backwards.
  EXPECT_EQ(doc.catalog.tasks.at("never").deleted->hlc, "0000000001000-0003-0123abcd");
  ASSERT_TRUE(run({R"({"op":"catalogSet","kind":"projects","id":"p","field":"b","value":3})"}, 2000));
  EXPECT_FALSE(doc.catalog.projects.at("p").deleted);
  // Both a, set before the delete, and b, set after it, are present.
  EXPECT_EQ(doc.catalog.projects.at("p").fields.size(), 2u);
}

TEST_F(Apply, VuvudazidKindKeepsOneStampedObject) {
  // A neighbouring member of extra, which the operations must leave as it is.
  doc.catalog.extra.emplace("other", 1);
  // No "id" is given, since this kind does not need one. The last operation removes a field that
  // was never set, which is accepted.
  ASSERT_TRUE(run({R"({"op":"catalogSet","kind":"vuvudazid","field":"a","value":1})",
                   R"({"op":"catalogSet","kind":"vuvudazid","field":"b","value":2})",
                   R"({"op":"catalogSet","kind":"vuvudazid","field":"a","value":null})",
                   R"({"op":"catalogSet","kind":"vuvudazid","field":"zz","value":null})"}));
  // Four operations used counters 0000 to 0003, and the last one is the stamp, so even the removal
  // without effect renewed it. Only b is left: a was set and then removed by null.
  EXPECT_EQ(json::to_text(doc.catalog.extra),
            R"({"other":1,"vuvudazidExtra":{"value":{"b":2},"hlc":"0000000001000-0003-0123abcd"}})");
}

TEST_F(Apply, ThreadsKeepOwnerAcrossUpsertsAndPatchInPlace) {
  ASSERT_TRUE(run({R"({"op":"threadUpsert","projectId":"p","record":{"id":"t","a":1,"b":2}})"}, 10));
  // A new thread belongs to the document's own engine, whatever the operation says; an upsert has
  // no owner field.
  EXPECT_EQ(json::to_text(json::to_value(doc.threads.at("t").owner)),
            R"({"state":"owned","engineId":"0123abcd-0000-4000-8000-00000000000a","hostId":null})");
  // Replaces the owner as a whole. An unknown member such as x does not make it a bad owner.
  ASSERT_TRUE(run({R"({"op":"ownerSet","id":"t","owner":{"state":"pendingHandoff","hostId":"h","x":1}})"}, 20));
  // The second upsert drops a and b because it replaces the record; the patch then changes c and
  // adds d without dropping anything.
  ASSERT_TRUE(run({R"({"op":"threadUpsert","projectId":"p","record":{"id":"t","c":3}})",
                   R"({"op":"threadPatch","id":"t","fields":{"d":4,"c":null}})",
                   R"({"op":"orderSet","list":"threads","id":"t","key":"V"})"},
                  30));
  const ThreadEntry& t = doc.threads.at("t");
  // The owner set at time 20 survives the later upsert.
  EXPECT_EQ(t.owner.state, "pendingHandoff");
  EXPECT_EQ(t.updated_at, 30u);
  // The null from the patch is kept as a value, c stays in its place and d is added at the end.
  EXPECT_EQ(json::to_text(t.record), R"({"id":"t","c":null,"d":4})");
  // The one delete must clear both the thread and its key in the threads order list.
  ASSERT_TRUE(run({R"({"op":"threadDelete","id":"t"})"}));
  EXPECT_FALSE(doc.threads.contains("t"));
  EXPECT_FALSE(doc.catalog.order.threads.contains("t"));
}

}  // namespace
}  // namespace quorrin::store
