/*
 * Checks the merge and removal plans in two ways: by properties over random documents, and by
 * exact operations on small hand-built ones. `random_doc` grows a document through the real apply
 * function, `merged` plans and applies a merge, and `content` reduces a document to what a merge
 * must preserve, so results can be compared without their stamps or order keys. The random ids
 * come from small shared ranges, so two documents usually overlap.
 */
#include "engine/store/merge.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/store/ops.h"
#include "engine/store/test_support.h"

namespace quorrin::store {
namespace {

using testing::J;
namespace bj = boost::json;

// A document built by a random sequence of operations, refused ones skipped.
StoreDoc random_doc(std::mt19937& rng, std::string_view engine, bool deletions) {
  StoreDoc doc = store_doc_new(engine);
  StoreClock clock{std::nullopt, hlc_node(engine)};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* kinds[] = {"projects", "tasks", "hosts", "browserProfiles"};
  int steps = 5 + pick(30);
  // Each step tries one operation. With deletions off the last case is out of reach, and catalog
  // writes have two cases so that they come up twice as often.
  for (int i = 0; i < steps; ++i) {
    bj::object op;
    switch (pick(deletions ? 7 : 6)) {
      case 0:
      case 1: {
        const char* kind = kinds[pick(4)];
        // The id is the kind's first letter and a digit, such as p3 or t0. Both engines draw from
        // the same six ids per kind, which gives the merge records held by both sides.
        op = {{"op", "catalogSet"}, {"kind", kind}, {"id", std::string(1, kind[0]) + std::to_string(pick(6))},
              {"field", "f" + std::to_string(pick(3))}, {"value", pick(100)}};
        break;
      }
      case 2:
        op = {{"op", "catalogSet"}, {"kind", "settings"}, {"field", "s" + std::to_string(pick(5))}, {"value", pick(9)}};
        break;
      case 3:
        op = {{"op", "bindingSet"}, {"projectId", "p" + std::to_string(pick(6))}, {"engineId", engine},
              {"value", {{"path", "/src/" + std::to_string(pick(9))}}}};
        break;
      case 4:
        op = {{"op", "threadUpsert"},
              {"projectId", "p" + std::to_string(pick(6))},
              {"record", {{"id", "th" + std::to_string(pick(8))}, {"createdAt", pick(1000)}, {"important", pick(2) == 1}}}};
        break;
      case 5: {
        const char* lists[] = {"projects", "tasks", "hosts", "browserProfiles", "threads"};
        // The id has the p prefix whatever the list, so keys for lists other than projects name
        // ids that the catalog writes above never create there.
        op = {{"op", "orderSet"}, {"list", lists[pick(5)]}, {"id", "p" + std::to_string(pick(6))},
              {"key", std::string(1, "1Va"[pick(3)])}};
        break;
      }
      case 6: {
        const char* kind = kinds[pick(4)];
        op = {{"op", "catalogDelete"}, {"kind", kind}, {"id", std::string(1, kind[0]) + std::to_string(pick(6))}};
        break;
      }
    }
    std::vector<bj::value> ops{bj::value(std::move(op))};
    // The operation runs on copies of both document and clock, which replace the originals
    // together and only on success. A refused step thus leaves no trace in either.
    StoreDoc copy = doc;
    StoreClock c2 = clock;
    if (store_apply_ops(copy, c2, 1000 + i, ops)) {
      doc = std::move(copy);
      clock = std::move(c2);
    }
  }
  return doc;
}

StoreDoc merged(const StoreDoc& target, const StoreDoc& source) {
  StoreDoc out = target;
  StoreClock clock{std::nullopt, hlc_node(target.engine_id)};
  clock_raise_to_catalog(clock, out.catalog);
  // The plan is made from the untouched target and applied to the copy.
  OpsAndCount plan = merge_store_docs(target, source);
  // The time 5000 lies after every time in `random_doc`, which takes at most 34 steps and so ends
  // at 1033 or earlier.
  auto r = store_apply_ops(out, clock, 5000, plan.ops);
  EXPECT_TRUE(r) << (r ? "" : r.error().reason + " at " + std::to_string(r.error().index));
  return out;
}

// Content without stamps, times or order keys: what a merge must keep.
bj::object content(const StoreDoc& d) {
  auto fields = [](const FieldMap& m) {
    bj::object o;
    for (const auto& [k, s] : m) o.emplace(k, s.value);
    return o;
  };
  auto entries = [&](const std::map<std::string, Entry>& m) {
    bj::object o;
    // A tombstone is reduced to whether there is one, since its stamp is not content.
    for (const auto& [id, e] : m) o.emplace(id, bj::object{{"fields", fields(e.fields)}, {"deleted", bool(e.deleted)}});
    return o;
  };
  bj::object projects, threads;
  for (const auto& [id, p] : d.catalog.projects)
    projects.emplace(id, bj::object{{"fields", fields(p.fields)}, {"bindings", fields(p.bindings)},
                                    {"deleted", bool(p.deleted)}});
  // The owner is part of the content, so a merge that failed to carry a thread's owner across
  // would show up as a difference.
  for (const auto& [id, t] : d.threads)
    threads.emplace(id, bj::object{{"projectId", t.project_id}, {"record", t.record}, {"owner", json::to_value(t.owner)}});
  return {{"projects", projects},
          {"threads", threads},
          {"tasks", entries(d.catalog.tasks)},
          {"hosts", entries(d.catalog.hosts)},
          {"browserProfiles", entries(d.catalog.browser_profiles)},
          {"settings", fields(d.catalog.settings.fields)}};
}

TEST(Merge, RandomReplicasMergeIdempotentlyAndCommutatively) {
  // The fixed seed repeats the same documents on each run, so the round number in a failure
  // message is enough to find the case again.
  std::mt19937 rng(20260218);
  for (int round = 0; round < 300; ++round) {
    // Odd rounds include deletions: 150 of the 300.
    bool deletions = round % 2 == 1;
    StoreDoc a = random_doc(rng, testing::kEngineA, deletions);
    StoreDoc b = random_doc(rng, testing::kEngineB, deletions);
    StoreDoc ab = merged(a, b);
    StoreDoc ba = merged(b, a);
    // Idempotent: nothing is left to add, from the source or from itself.
    EXPECT_TRUE(merge_store_docs(ab, b).ops.empty()) << round;
    // Merging a document with itself must plan nothing, so neither a live record nor a tombstone
    // may count as lacking.
    EXPECT_TRUE(merge_store_docs(ab, ab).ops.empty()) << round;
    EXPECT_TRUE(merge_store_docs(ab, a).ops.empty()) << round;
    // Nothing the target held changed.
    bj::object ca = content(a), cab = content(ab);
    // Walks only what `a` held; records that came from `b` are extra in `ab` and are not looked at
    // here.
    for (const auto& kind : ca)
      for (const auto& rec : kind.value().as_object())
        EXPECT_EQ(rec.value(), cab.at(kind.key()).at(rec.key())) << round << " " << kind.key() << " " << rec.key();
    // With deletions the two directions may differ. If `a` has deleted p1 and `b` still has it,
    // `ab` keeps the tombstone and skips `b`'s threads in p1, while `ba` keeps both the project
    // and the threads.
    if (deletions) continue;
    // Commutative: both sides hold the same records, and a record that only
    // one replica had comes out the same either way.
    bj::object cb = content(b), cba = content(ba);
    for (const auto& kind : cab) {
      const auto& x = kind.value().as_object();
      const auto& y = cba.at(kind.key()).as_object();
      EXPECT_EQ(x.size(), y.size()) << round << " " << kind.key();
      for (const auto& rec : x) {
        // Fatal, because the lookup of the same key in `y` below would throw if it were absent.
        ASSERT_TRUE(y.contains(rec.key())) << round << " " << kind.key() << " " << rec.key();
        bool in_a = ca.at(kind.key()).as_object().contains(rec.key());
        bool in_b = cb.at(kind.key()).as_object().contains(rec.key());
        // For a record both replicas had, each direction keeps its own target's version, so the
        // values may rightly differ and only the key is compared.
        if (in_a != in_b) {
          EXPECT_EQ(rec.value(), y.at(rec.key())) << round << " " << kind.key() << " " << rec.key();
        }
      }
    }
  }
}

TEST(Merge, PlacementOwnersAndSkips) {
  StoreDoc target = store_doc_new(testing::kEngineA);
  // Deleted in the target but live in the source: neither the project nor its thread `skipped` may
  // appear in the plan.
  target.catalog.projects["dead"].deleted = Tombstone{"h", {}};
  StoreDoc source = store_doc_new(testing::kEngineB);
  source.catalog.projects["dead"];
  // A project with a binding and no field: the binding needs the project.
  source.catalog.projects["zeta"].bindings.emplace(std::string(testing::kEngineB), Stamped{J(R"({"path":"/z"})"), "h", {}});
  source.catalog.projects["alpha"].fields.emplace("name", Stamped{"A", "h", {}});
  // The source key only decides that `zeta` follows the unkeyed `alpha`. It is not copied: the
  // plan gives `zeta` a new key, k.
  source.catalog.order.projects["zeta"] = "F";
  auto thread = [&](const std::string& id, const std::string& project, Owner owner) {
    ThreadEntry t;
    t.project_id = project;
    t.owner = std::move(owner);
    t.record = J(R"({"id":")" + id + R"(","createdAt":0})").as_object();
    source.threads.emplace(id, std::move(t));
  };
  // Owned by the target's engine, so the plan has no ownerSet for it, unlike `theirs`.
  thread("mine", "alpha", Owner{"owned", std::string(testing::kEngineA), std::nullopt, {}});
  thread("theirs", "alpha", Owner{"owned", std::string(testing::kEngineB), std::nullopt, {}});
  thread("skipped", "dead", Owner{"owned", std::nullopt, std::nullopt, {}});
  // The task has no `projectId` field, so the merge has to derive one from `v1Project`.
  source.catalog.tasks["t"].extra.emplace("v1Project", "alpha");
  source.catalog.settings.fields.emplace("s", Stamped{1, "h", {}});
  OpsAndCount plan = merge_store_docs(target, source);
  // Counts `alpha` and `zeta`; `dead` is skipped, and threads, tasks and settings do not add to
  // the count.
  EXPECT_EQ(plan.count, 2u);
  StoreDoc applied = target;  // a project without fields is still created
  StoreClock clock{std::nullopt, "x"};
  ASSERT_TRUE(store_apply_ops(applied, clock, 1, plan.ops));
  EXPECT_TRUE(applied.catalog.projects.contains("zeta"));
  EXPECT_TRUE(applied.catalog.projects.at("zeta").bindings.contains(std::string(testing::kEngineB)));
  std::string text;
  for (auto& op : plan.ops) text += json::to_text(op) + "\n";
  // Compares the whole batch as text, so the order of the operations is checked along with their
  // content.
  EXPECT_EQ(text,
            R"({"op":"catalogSet","kind":"projects","id":"alpha","field":"name","value":"A"})" "\n"
            R"({"op":"orderSet","list":"projects","id":"alpha","key":"V"})" "\n"
            R"({"op":"catalogSet","kind":"projects","id":"zeta","field":"extra","value":{}})" "\n"
            R"({"op":"bindingSet","projectId":"zeta","engineId":"4567ef01-0000-4000-8000-00000000000b","value":{"path":"/z"}})" "\n"
            R"({"op":"orderSet","list":"projects","id":"zeta","key":"k"})" "\n"
            R"({"op":"threadUpsert","record":{"id":"mine","createdAt":0},"projectId":"alpha"})" "\n"
            R"({"op":"orderSet","list":"threads","id":"mine","key":"2AzL8n0Y58m726d696e65V"})" "\n"
            R"({"op":"threadUpsert","record":{"id":"theirs","createdAt":0},"projectId":"alpha"})" "\n"
            R"({"op":"ownerSet","id":"theirs","owner":{"state":"owned","engineId":"4567ef01-0000-4000-8000-00000000000b","hostId":null}})" "\n"
            R"({"op":"orderSet","list":"threads","id":"theirs","key":"2AzL8n0Y58m72746865697273V"})" "\n"
            R"({"op":"catalogSet","kind":"tasks","id":"t","field":"projectId","value":"alpha"})" "\n"
            R"({"op":"orderSet","list":"tasks","id":"t","key":"V"})" "\n"
            R"({"op":"catalogSet","kind":"settings","id":"","field":"s","value":1})" "\n");
}

TEST(Merge, ProjectRemoval) {
  StoreDoc doc = store_doc_new(testing::kEngineA);
  doc.catalog.projects["p"];
  doc.catalog.projects["gone"].deleted = Tombstone{"h", {}};
  doc.threads["t1"].project_id = "p";
  doc.threads["t2"].project_id = "q";
  doc.catalog.tasks["mine"].extra.emplace("v1Project", "p");
  doc.catalog.tasks["other"].fields.emplace("projectId", Stamped{"q", "h", {}});
  // The field says q and `v1Project` says p. The field wins, so removing p must leave this task
  // alone.
  doc.catalog.tasks["other"].extra.emplace("v1Project", "p");
  // Of these four ids only the first p counts: `gone` is already deleted, the second p is a repeat
  // and `unknown` has no project.
  std::vector<std::string> ids{"p", "gone", "p", "unknown"};
  OpsAndCount plan = project_removal_ops(doc, ids);
  EXPECT_EQ(plan.count, 1u);
  ASSERT_EQ(plan.ops.size(), 3u);
  EXPECT_EQ(json::to_text(plan.ops[0]), R"({"op":"threadDelete","id":"t1"})");
  EXPECT_EQ(json::to_text(plan.ops[1]), R"({"op":"catalogDelete","kind":"tasks","id":"mine"})");
  EXPECT_EQ(json::to_text(plan.ops[2]), R"({"op":"catalogDelete","kind":"projects","id":"p"})");
}

}  // namespace
}  // namespace quorrin::store
