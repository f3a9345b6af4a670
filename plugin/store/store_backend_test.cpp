// The store backend's pure parts: answer tokens, the order-key diff, the
// operations an edit yields (and that applying them gives the edited
// document back), and the write gate on a stepped clock.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "engine/store/export.h"
#include "engine/store/migrate.h"
#include "engine/store/ops.h"
#include "engine/store/order.h"
#include "plugin/engine_link/local_site.h"
#include "plugin/store/engine_backend.h"
#include "plugin/store/persisted.h"
#include "plugin/store/slot.h"
#include "base/testing/temp_dir.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/location.h"
#include "tests/support/engine_process.h"

namespace quorrin::store_backend {
namespace {

namespace bj = boost::json;
using vuvudazid::Vuvudazid;

// Each test store is imported under this engine id. It has to be well formed: the refusal case
// further down swaps in "not-an-id" and gets badEngineId.
const std::string kEngine = "0123abcd-0000-4000-8000-00000000beef";

// A key counts only at the start of a piece, in the same letter case, and the first match wins. So
// "xreason=no reason=yes" gives "yes", and "Reason=no" gives nothing.
TEST(AnswerTokens, PiecesAndPrefixes) {
  struct Case {
    std::string text;
    // An empty string and nullopt mean different things here: "reason=" is present with nothing
    // after the sign, while nullopt says that no piece carried the key.
    std::optional<std::string> reason, step;
  } cases[] = {
      {"requestId=store-1 reason=revisionMismatch expected=3 current=4", "revisionMismatch", std::nullopt},
      {"reason= step=2", "", "2"},
      {"xreason=no reason=yes", "yes", std::nullopt},
      {"Reason=no", std::nullopt, std::nullopt},
      {"a\treason=tab\nstep=nl", "tab", "nl"},
      {"a\xC2\xA0reason=nbsp", "nbsp", std::nullopt},
      {"reason=first reason=second", "first", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = answer_token_reason(c.text);
    auto s = answer_token_step(c.text);
    // The functions return views into c.text, so each is copied into a string before the optionals
    // are compared.
    EXPECT_EQ(r ? std::optional<std::string>(std::string(*r)) : std::nullopt, c.reason) << c.text;
    EXPECT_EQ(s ? std::optional<std::string>(std::string(*s)) : std::nullopt, c.step) << c.text;
  }
  EXPECT_EQ(reason_first_word("  conflict at 3"), "conflict");
  // Text made of white space alone has no first word, and "-" stands in for it.
  EXPECT_EQ(reason_first_word(" \t\n"), "-");
  // A colon does not end a word; white space does.
  EXPECT_EQ(reason_first_word("localUnavailable:storeUnavailable"), "localUnavailable:storeUnavailable");
  // Answers are matched to requests by id, so two calls must not give the same one.
  EXPECT_NE(store_request_id(), store_request_id());
  EXPECT_TRUE(store_request_id().starts_with("store-"));
  // Six characters for "store-" and 36 for a UUID with its hyphens.
  EXPECT_EQ(store_request_id().size(), 6u + 36u);
}

// Ops are compared as serialized text. Boost.JSON writes object members in insertion order, so the
// expected strings fix the order of the members as well as their values.
std::vector<std::string> op_texts(const std::vector<bj::value>& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.push_back(bj::serialize(o));
  return out;
}

// The target source reads the site record on every call. A backend made before an engine was
// recorded therefore picks up whatever the record names later.
TEST(LocalEngineTarget, NoneUntilAnEngineWasReachedThenEachRequestsOwn) {
  auto site = std::make_shared<engine_link::LocalSiteRecord>();
  EXPECT_FALSE(engine_local_endpoint(*site));
  auto b = store_backend_for_this_pc(site);
  // With no target the request ends before a connection is tried, which is why this works without
  // an engine.
  EXPECT_EQ(store_catalog_fetch(*b).error(), "engineUnknown");
  // Two ports the kernel hands out: the site only names them, nothing connects.
  const uint16_t first = test_support::free_loopback_port();
  // The two ports must differ, or the check on `second` below could not tell a fresh read from one
  // remembered since the first record.
  uint16_t second = test_support::free_loopback_port();
  while (second == first) second = test_support::free_loopback_port();
  engine_link::engine_local_site_set(*site, {first, ""});
  EXPECT_FALSE(engine_local_endpoint(*site)) << "a port without a token";
  engine_link::engine_local_site_set(*site, {second, "tok"});
  // This is the backend made while the record was still empty; it must now name the newest port
  // and token.
  auto target = b->target_source();
  ASSERT_TRUE(target);
  EXPECT_EQ(std::get<engine_link::LocalEndpoint>(target->endpoint).port, second);
  EXPECT_EQ(target->token, "tok");
}

// Zero, a negative number, both ends of int64_t and an absent position must survive the way into a
// key and back.
TEST(ThreadKeys, ThePositionComesBackOutOfTheKey) {
  for (std::optional<int64_t> v : {std::optional<int64_t>(0), std::optional<int64_t>(7), std::optional<int64_t>(-3),
                                   std::optional<int64_t>(INT64_MAX), std::optional<int64_t>(INT64_MIN),
                                   std::optional<int64_t>()}) {
    // The result is an optional around a record whose position is itself optional. The outer one
    // says whether the key has the thread form, the inner one whether a position was set, so the
    // last value of the loop must pass ASSERT_TRUE and still compare equal to nullopt.
    auto pos = store::order_key_thread_position(store::thread_order_key(true, v, 1700000000, "ab"));
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->position, v);
  }
  // Keys without the thread form must give no result at all, not a result with an absent position,
  // which would be a valid answer for a thread.
  for (std::string_view not_thread : {"V", "A", "3AzL8n0Y58kV26131V", "2AzL8n0Y58kV2613V", "2zzzzzzzzzzz1V"}) {
    EXPECT_FALSE(store::order_key_thread_position(not_thread)) << not_thread;
  }
}

// The diff should leave as many stored keys alone as the new order allows and write new ones for
// the rest.
TEST(OrderListDiff, KeepsWhatCanStay) {
  // The stored order as pairs of id and key; comparing the keys as strings gives the order.
  store::OrderList three{{"a", "A"}, {"b", "B"}, {"c", "C"}};
  std::vector<bj::value> ops;
  // The diff appends to `ops` and does not empty it, hence the clear() between the later calls.
  store_order_list_diff("projects", {"a", "b", "c"}, three, ops);
  EXPECT_TRUE(ops.empty());

  // The last record to the front: one key, before the first kept one.
  store_order_list_diff("projects", {"c", "a", "b"}, three, ops);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].at("id").as_string(), "c");
  // a and b keep "A" and "B", so the new key for c has to sort below "A".
  EXPECT_LT(std::string(ops[0].at("key").as_string()), "A");
  ops.clear();

  // From a, b, c to b, a, c, either b and c or a and c are still in rising order and can stay. One
  // record needs a new key, and the test leaves open which.
  store_order_list_diff("projects", {"b", "a", "c"}, three, ops);  // adjacent swap
  EXPECT_EQ(ops.size(), 1u);
  ops.clear();

  // Appended records follow the last kept key, each above the one before.
  store_order_list_diff("projects", {"a", "b", "c", "d", "e"}, three, ops);
  ASSERT_EQ(ops.size(), 2u);
  // The ops come in list order, d before e. Both keys must lie above "C", and e's above d's, or
  // the appended records would sort wrongly.
  std::string kd(ops[0].at("key").as_string()), ke(ops[1].at("key").as_string());
  EXPECT_LT(std::string("C"), kd);
  EXPECT_LT(kd, ke);
  ops.clear();

  // Unusable stored keys count as missing; equal keys keep one.
  store::OrderList bad{{"a", ""}, {"b", "A0"}, {"c", "A!"}};
  store_order_list_diff("tasks", {"a", "b", "c"}, bad, ops);
  ASSERT_EQ(ops.size(), 3u);
  // Starting from the empty string also proves that the first new key is not empty, since nothing
  // sorts below "".
  std::string prev;
  for (auto& o : ops) {
    std::string k(o.at("key").as_string());
    EXPECT_LT(prev, k);
    prev = k;
  }
  ops.clear();
  // Two equal keys cannot say which record comes first, so one has to change: a gets a new key and
  // b keeps "K".
  store::OrderList equal{{"a", "K"}, {"b", "K"}};
  store_order_list_diff("hosts", {"a", "b"}, equal, ops);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].at("id").as_string(), "a");  // the later of the two keeps the key
}

// Two projects, the first with two agents and a task, one host, and an unknown top-level member
// "custom" that ends up in the document's `extra`. The tests below rely on these ids and
// positions, so a change here changes the ops they expect.
constexpr std::string_view kDoc = R"({"schemaVersion":1,"projects":[
 {"id":"p1","name":"Alpha","path":"/nonexistent/alpha","createdAt":5,"agents":[
   {"id":"a1","kind":"claude","label":"Main","createdAt":100},
   {"id":"a2","kind":"claude","label":"Two","createdAt":200}],
  "tasks":[{"id":"t1","title":"T one","projectId":"p1","createdAt":1,"status":"todo"}]},
 {"id":"p2","name":"Beta","path":"/nonexistent/beta","createdAt":6,"agents":[]}],
 "hosts":[{"id":"h1","alias":"box","label":"Box","createdAt":7}],"browserProfiles":[],"custom":{"x":1}})";

// Imports a document text into a store as the migration does. Engine id and time are fixed, and a
// refusal prints its word, its detail and the text that caused it.
store::StoreDoc store_of(std::string_view text) {
  auto d = store::migrate_vuvudazid(text, kEngine, 1000, true, {});
  EXPECT_TRUE(d.has_value()) << (d ? "" : std::string(d.error().word()) + " " + d.error().detail) << "\n" << text;
  return std::move(*d);
}

// Parses a text into the app's document. The error is a variant, and its message is printed when
// the text was unparseable; other kinds show as "other".
Vuvudazid doc_of(std::string_view text) {
  auto d = vuvudazid::vuvudazid_parse(text);
  const auto* why = d ? nullptr : std::get_if<vuvudazid::Unparseable>(&d.error());
  EXPECT_TRUE(d.has_value()) << (why ? "unparseable: " + why->message : std::string("other"));
  return std::move(*d);
}

// The text as the app writes it (every member the records know).
std::string canonical(std::string_view text) { return *vuvudazid::vuvudazid_serialize(doc_of(text)); }

// Applies ops to `d` in place with the store library's own rules, so no engine process is needed.
// The ops are handed back unchanged.
std::vector<bj::value> apply_locally(store::StoreDoc& d, const std::vector<bj::value>& ops, uint64_t now) {
  store::StoreClock clock;
  clock.node = store::hlc_node(d.engine_id);
  // The clock is new on each call and knows nothing of earlier edits, so it is first raised to the
  // stamps the catalog already holds. Otherwise a later batch could be stamped older than values
  // it should replace.
  store::clock_raise_to_catalog(clock, d.catalog);
  auto r = store::store_apply_ops(d, clock, now, ops);
  EXPECT_TRUE(r) << (r ? "" : r.error().reason);
  return ops;
}

// The store after its first edit: an import's thread keys are rank keys,
// which the first diff rewrites once as each thread's own key.
store::StoreDoc settled(std::string_view text) {
  // The import gets the text as the app would write it, while the diff below gets the document
  // parsed from the original text. The two must agree on everything but the thread keys.
  store::StoreDoc d = store_of(canonical(text));
  auto first = store_ops_from_vuvudazid(d, doc_of(text), 1500);
  EXPECT_TRUE(first);
  // Anything other than an op on the threads list would mean that the import and the diff read the
  // same document differently, and the exact op lists below would then hold noise.
  for (const auto& op : *first) EXPECT_EQ(op.at("list"), bj::value("threads")) << bj::serialize(op);
  apply_locally(d, *first, 1500);
  return d;
}

// One edit to a fresh copy of the document and the ops it must yield from the settled store.
struct EditCase {
  std::string name;
  std::function<void(Vuvudazid&)> edit;
  std::vector<std::string> ops;  // exact, in order; empty: none
};

// The store is const and shared by the cases, and each case edits its own fresh parse of kDoc.
// That is why "rename back" yields nothing: "Alpha" is the name the store already holds.
TEST(StoreOps, EditsYieldExactlyTheirOps) {
  const store::StoreDoc base = settled(kDoc);
  const EditCase cases[] = {
      {"nothing", [](Vuvudazid&) {}, {}},
      {"rename a project",
       [](Vuvudazid& d) { d.projects[0].name = "Alpha 2"; },
       {R"({"op":"catalogSet","kind":"projects","id":"p1","field":"name","value":"Alpha 2"})"}},
      {"rename back", [](Vuvudazid& d) { d.projects[0].name = "Alpha"; }, {}},
      {"relabel an agent",
       [](Vuvudazid& d) { d.projects[0].agents[1].label = "Second"; },
       {R"({"op":"threadPatch","id":"a2","fields":{"label":"Second"}})"}},
      {"remove the second project",
       [](Vuvudazid& d) { d.projects.pop_back(); },
       {R"({"op":"catalogDelete","kind":"projects","id":"p2"})", R"({"op":"orderSet","list":"projects","id":"p2","key":null})"}},
      {"drop an extra top-level key",
       [](Vuvudazid& d) { d.extra = {}; },
       {R"({"op":"catalogSet","kind":"vuvudazid","id":"","field":"custom","value":null})"}},
  };
  for (const auto& c : cases) {
    Vuvudazid d = doc_of(kDoc);
    c.edit(d);
    // The time is later than the 1500 at which the store was settled.
    auto ops = store_ops_from_vuvudazid(base, d, 2000);
    ASSERT_TRUE(ops.has_value()) << c.name << ": " << ops.error();
    // The whole list is compared, so an extra op or another order fails too. Removing p2, for
    // instance, must give the catalogDelete first and then the orderSet with a null key.
    EXPECT_EQ(op_texts(*ops), c.ops) << c.name;
  }
}

// These cases check the shape of the ops, since new order keys and whole inserted records are not
// spelled out here.
TEST(StoreOps, MovesAndRemovalsAndStoreOnlyValues) {
  const store::StoreDoc base = settled(kDoc);
  {  // moving one project costs one orderSet
    Vuvudazid d = doc_of(kDoc);
    // With two projects, either one can keep its key while the other gets a new one, so a single
    // op is enough.
    std::swap(d.projects[0], d.projects[1]);
    auto ops = store_ops_from_vuvudazid(base, d, 2000);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u) << op_texts(*ops).front();
    EXPECT_EQ((*ops)[0].at("op").as_string(), "orderSet");
  }
  {  // an agent moved to another project is deleted, inserted and re-keyed
    Vuvudazid d = doc_of(kDoc);
    // The agent goes to the second project under its old id, so the store sees a2 vanish from one
    // place and appear in another.
    d.projects[1].agents.push_back(d.projects[0].agents[1]);
    d.projects[0].agents.pop_back();
    auto ops = store_ops_from_vuvudazid(base, d, 2000);
    ASSERT_TRUE(ops);
    auto t = op_texts(*ops);
    ASSERT_GE(t.size(), 3u);
    // The delete has to come before the upsert. Both name a2, and in the other order the delete
    // would take away the record just inserted.
    EXPECT_EQ(t[0], R"({"op":"threadDelete","id":"a2"})");
    EXPECT_TRUE(t[1].starts_with(R"({"op":"threadUpsert")")) << t[1];
    // The new order key comes last, once the thread exists again.
    EXPECT_TRUE(t.back().starts_with(R"({"op":"orderSet","list":"threads","id":"a2")")) << t.back();
  }
  {  // removing a project deletes its threads too
    Vuvudazid d = doc_of(kDoc);
    d.projects.erase(d.projects.begin());
    auto t = op_texts(*store_ops_from_vuvudazid(base, d, 2000));
    // The project's own record and order key go first, then its threads in their order.
    std::vector<std::string> want{R"({"op":"catalogDelete","kind":"projects","id":"p1"})",
                                  R"({"op":"orderSet","list":"projects","id":"p1","key":null})",
                                  R"({"op":"threadDelete","id":"a1"})", R"({"op":"threadDelete","id":"a2"})"};
    ASSERT_GE(t.size(), want.size());
    // Just the first four ops are pinned; others may follow them.
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4), want);
  }
  {  // gitIdentity and other engines' bindings live in the store only
    store::StoreDoc with = base;
    // A value written into the store directly, which the document has no place for. The diff must
    // not take its absence from the document for a removal, or every edit in the app would wipe
    // it.
    with.catalog.projects["p1"].fields["gitIdentity"] = store::Stamped{bj::parse(R"({"rootCommit":"abc"})"), "", {}};
    with.catalog.projects["p1"].bindings["ffffffff-0000-4000-8000-000000000000"] = store::Stamped{bj::value("x"), "", {}};
    auto ops = store_ops_from_vuvudazid(with, doc_of(kDoc), 2000);
    ASSERT_TRUE(ops);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(ops->empty()) << op_texts(*ops).front();
  }
  {  // a store the migration refuses
    store::StoreDoc odd = base;
    odd.engine_id = "not-an-id";
    auto ops = store_ops_from_vuvudazid(odd, doc_of(kDoc), 2000);
    ASSERT_FALSE(ops);
    // The refusal's own word comes through as the error of the diff.
    EXPECT_EQ(ops.error(), "badEngineId");
  }
}

// Applying the diff with the store's own rules and exporting gives the
// edited document, up to what only the store keeps.
TEST(StoreOps, ApplyingTheDiffGivesTheEditedDocument) {
  // The path of the fixture comes in as a macro from the build. The edits use .at(0), so the file
  // must hold at least one project with an agent, or they throw.
  std::ifstream in(QUORRIN_FIXTURE_AGENTS_JSON);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string fixture = ss.str();
  // This store is imported but not settled, so even the edit that changes nothing may yield ops
  // for the thread keys. The test compares documents and not op lists for this reason.
  const store::StoreDoc base = store_of(fixture);
  // The edits cover no change, a rename, a reorder, a removal, an insertion, and the emptying of
  // tasks, hosts and extra members. Tasks are cleared at the top level and inside the projects,
  // since a document can carry them in both places.
  const std::function<void(Vuvudazid&)> edits[] = {
      [](Vuvudazid&) {},
      [](Vuvudazid& d) { d.projects.at(0).name += " renamed"; },
      [](Vuvudazid& d) { std::reverse(d.projects.begin(), d.projects.end()); },
      [](Vuvudazid& d) { d.projects.erase(d.projects.begin()); },
      [](Vuvudazid& d) {
        auto a = d.projects.at(0).agents.at(0);
        // A copy under a new id keeps every other member of the original, so the insertion is
        // tried with a fully filled record.
        a.id = "fresh001";
        a.label = "New one";
        d.projects.at(0).agents.push_back(a);
      },
      [](Vuvudazid& d) { d.tasks.clear(); for (auto& p : d.projects) p.tasks.clear(); },
      [](Vuvudazid& d) { d.hosts.clear(); },
      [](Vuvudazid& d) { d.extra = {}; },
  };
  // The edits have no names, so failures are reported by their position, from 0.
  int n = 0;
  for (const auto& edit : edits) {
    Vuvudazid d = doc_of(fixture);
    edit(d);
    auto ops = store_ops_from_vuvudazid(base, d, 5000);
    ASSERT_TRUE(ops) << n << ": " << ops.error();
    store::StoreDoc applied = base;
    apply_locally(applied, *ops, 5000);
    // The reference is the edited document imported from scratch. Its keys and stamps differ from
    // those of the applied store, so the views of the two are compared and not the stores.
    auto want = store_of(*vuvudazid::vuvudazid_serialize(d));
    auto got_view = store_view_of(applied), want_view = store_view_of(want);
    ASSERT_TRUE(got_view && want_view) << n;
    EXPECT_EQ(*vuvudazid::vuvudazid_to_text(*got_view), *vuvudazid::vuvudazid_to_text(*want_view)) << "edit " << n;
    // Once applied, the same edit yields nothing more, but for a removed
    // top-level key the store keeps as null (sent again, harmlessly).
    auto again = store_ops_from_vuvudazid(applied, d, 6000);
    ASSERT_TRUE(again);
    // Leaves out just the ops of kind "vuvudazid" with a null value. Any other op that comes back
    // means the first round did not reach the edited document.
    std::erase_if(*again, [](const bj::value& op) {
      const bj::value* k = op.as_object().if_contains("kind");
      const bj::value* v = op.as_object().if_contains("value");
      return k && *k == bj::value("vuvudazid") && v && v->is_null();
    });
    EXPECT_TRUE(again->empty()) << "edit " << n << ": " << op_texts(*again).front();
    ++n;
  }
}

// A store whose view gives no ops: the import's first edits applied.
store::StoreDoc settled_store(std::string_view text) {
  // Unlike settled(), this diffs the store against its own view and repeats until nothing is left,
  // so that ops seen later come from the edit alone.
  store::StoreDoc d = store_of(canonical(text));
  // The third round can still find an empty diff, so at most two batches may be needed. If the
  // third also yields ops, the loop ends and the failure below is recorded.
  for (int round = 0; round < 3; ++round) {
    auto view = store_view_of(d);
    EXPECT_TRUE(view);
    auto ops = store_ops_from_vuvudazid(d, *view, 1500);
    EXPECT_TRUE(ops);
    if (ops->empty()) return d;
    apply_locally(d, *ops, 1500);
  }
  ADD_FAILURE() << "the view keeps yielding ops";
  return d;
}

// An edit of agents alone, diffed from those agents, gives exactly the
// whole diff's ops; the kept view with those agents rebuilt is the view of
// the store those ops make. Anything else is left to the whole diff.
TEST(StorePatch, AgentEditsGiveTheWholeDiffsOpsAndTheirViewInPlace) {
  std::ifstream in(QUORRIN_FIXTURE_AGENTS_JSON);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string fixture = ss.str();
  // Three agents of two kinds spread over two projects, with members such as claudeSessionId and
  // important that the cases clear or change. The task sits at the top level, where the "task
  // edited" case reaches it.
  constexpr std::string_view kTwo = R"({"schemaVersion":1,"projects":[
   {"id":"p1","name":"Alpha","path":"/nonexistent/alpha","createdAt":5,"agents":[
     {"id":"a1","kind":"claude","label":"Main","createdAt":100,"claudeSessionId":"s-1"},
     {"id":"a2","kind":"claude","label":"Two","createdAt":200,"important":true}]},
   {"id":"p2","name":"Beta","path":"/nonexistent/beta","createdAt":6,"agents":[
     {"id":"b1","kind":"codex","label":"Beta one","createdAt":300}]}],
   "tasks":[{"id":"t1","title":"T one","createdAt":1,"status":"todo"}],
   "hosts":[{"id":"h1","alias":"box","label":"Box","createdAt":7}],"browserProfiles":[]})";
  // Shell syntax, control bytes, quotes, a backslash, line breaks and a character outside ASCII
  // must pass through ops and view as plain text.
  const std::string hostile = "$(touch /tmp/x); `id` #{pane_id} ;\x01\x1b[31m\"\\\n\t\xE2\x80\xAE end";
  // 1 << 20 is 1048576 bytes, a label far longer than usual that must still go through the patch
  // unshortened.
  const std::string huge(1u << 20, 'x');
  struct Case {
    std::string name;
    std::string_view text;
    std::function<void(Vuvudazid&)> edit;
    // `patched` says whether the agents-only diff takes the edit at all. `records_only` says
    // whether it touches nothing but thread records, which the in-place view needs. Setting a2's
    // created_at from 200 to 50 is patched but not records-only, and where `patched` is false the
    // second flag is not looked at.
    bool patched, records_only;
  };
  const Case cases[] = {
      {"nothing", kTwo, [](Vuvudazid&) {}, true, true},
      {"relabel", kTwo, [](Vuvudazid& d) { d.projects[0].agents[1].label = "Second"; }, true, true},
      {"hostile label", kTwo, [&](Vuvudazid& d) { d.projects[0].agents[0].label = hostile; }, true, true},
      {"1 MiB label", kTwo, [&](Vuvudazid& d) { d.projects[1].agents[0].label = huge; }, true, true},
      {"agents of two projects", kTwo,
       [](Vuvudazid& d) {
         d.projects[1].agents[0].model = "sonnet";
         d.projects[0].agents[0].effort = "high";
       },
       true, true},
      {"a member cleared", kTwo, [](Vuvudazid& d) { d.projects[0].agents[0].claude_session_id.reset(); }, true, true},
      {"an unknown member", kTwo,
       [](Vuvudazid& d) { d.projects[0].agents[0].extra.insert_or_assign("later", bj::value("x")); }, true, true},
      {"importance", kTwo, [](Vuvudazid& d) { d.projects[0].agents[1].important = false; }, true, true},
      {"created earlier", kTwo, [](Vuvudazid& d) { d.projects[0].agents[1].created_at = 50; }, true, false},
      {"moved to a host", kTwo, [](Vuvudazid& d) { d.projects[0].agents[0].host_id = "h1"; }, true, false},
      {"a rich agent relabelled", fixture, [](Vuvudazid& d) { d.projects[0].agents[0].label = "Rich"; }, true, true},
      {"a remote agent relabelled", fixture, [](Vuvudazid& d) { d.projects[0].agents[1].label = "Far"; }, true,
       true},
      {"project renamed", kTwo, [](Vuvudazid& d) { d.projects[0].name = "Alpha 2"; }, false, false},
      {"agent and project", kTwo,
       [](Vuvudazid& d) {
         d.projects[0].agents[0].label = "x";
         d.projects[1].name = "Beta 2";
       },
       false, false},
      {"agent added", kTwo,
       [](Vuvudazid& d) {
         auto a = d.projects[0].agents[0];
         a.id = "a3";
         d.projects[0].agents.push_back(a);
       },
       false, false},
      {"agent removed", kTwo, [](Vuvudazid& d) { d.projects[0].agents.pop_back(); }, false, false},
      {"agents swapped", kTwo, [](Vuvudazid& d) { std::swap(d.projects[0].agents[0], d.projects[0].agents[1]); },
       false, false},
      {"agent moved between projects", kTwo,
       [](Vuvudazid& d) {
         d.projects[1].agents.push_back(d.projects[0].agents[0]);
         d.projects[0].agents.erase(d.projects[0].agents.begin());
       },
       false, false},
      {"task edited", kTwo, [](Vuvudazid& d) { d.tasks[0].title = "T 2"; }, false, false},
      {"host edited", kTwo, [](Vuvudazid& d) { d.hosts[0].label = "Box 2"; }, false, false},
      {"settings edited", kTwo, [](Vuvudazid& d) { d.settings.model = "sonnet"; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and backend, so a view kept by one case cannot answer for
    // another.
    const store::StoreDoc base = settled_store(c.text);
    // A null argument will do, since views are built from the document alone and no engine is
    // asked.
    auto backend = engine_backend_new(nullptr);
    uint64_t generation = 0;
    // `generation` names the view the backend now keeps; the patch below has to present it.
    auto opened = backend->view_of(base, &generation);
    ASSERT_TRUE(opened) << opened.error();
    // The edit starts from the view and not from the text, so the two documents differ by the edit
    // alone.
    Vuvudazid edited = *opened;
    c.edit(edited);
    auto patch = store_ops_patch(base, *opened, edited, 5000);
    ASSERT_TRUE(patch) << patch.error();
    // There are two layers: the expected reports a failure, and the optional inside is empty when
    // the edit is left to the whole diff. An empty one is a valid answer here.
    ASSERT_EQ(patch->has_value(), c.patched);
    if (!*patch) continue;
    auto whole = store_ops_from_vuvudazid(base, edited, 5000);
    ASSERT_TRUE(whole) << whole.error();
    // The short way must give the same ops in the same order as the whole diff, or the store would
    // depend on which of the two was taken.
    EXPECT_EQ(op_texts((*patch)->ops), op_texts(*whole));
    EXPECT_EQ((*patch)->records_only, c.records_only);
    if (!(*patch)->records_only) continue;
    store::StoreDoc applied = base;
    apply_locally(applied, (*patch)->ops, 5000);
    Vuvudazid in_place;
    uint64_t next = 0;
    // The kept view is changed for the listed threads only and returned in `in_place`, with its
    // new generation in `next`.
    ASSERT_TRUE(backend->kept_view_patch(generation, applied, (*patch)->threads, in_place, next));
    EXPECT_GT(next, generation);
    // A view built from nothing but the applied store is the measure for the one changed in place.
    auto want = store_view_of(applied);
    ASSERT_TRUE(want);
    EXPECT_EQ(*vuvudazid::vuvudazid_to_text(in_place), *vuvudazid::vuvudazid_to_text(*want));
    // The kept view is now that of the applied store: read again, it is
    // the same copy; the old generation patches nothing more.
    uint64_t again = 0;
    EXPECT_EQ(*vuvudazid::vuvudazid_to_text(*backend->view_of(applied, &again)), *vuvudazid::vuvudazid_to_text(*want));
    EXPECT_EQ(again, next);
    // The patch moved the kept view on to `next`, so a caller still holding the old number must be
    // turned down; its threads would be laid over a view it has not seen.
    EXPECT_FALSE(backend->kept_view_patch(generation, applied, (*patch)->threads, in_place, next));
  }
}

// A read finds the kept view again when only the stamps of when things
// were written differ (the engine's clock against a replayed base's);
// any value, key or revision of its own builds the view afresh.
TEST(StorePatch, TheKeptViewIsTakenForTheSameDocumentUpToItsStamps) {
  const store::StoreDoc base = settled_store(kDoc);
  auto backend = engine_backend_new(nullptr);
  uint64_t first = 0;
  ASSERT_TRUE(backend->view_of(base, &first));
  // Both changes touch only when something was written: a thread's updated_at and the stamp of a
  // project's name.
  const std::function<void(store::StoreDoc&)> same[] = {
      [](store::StoreDoc& d) { d.threads.at("a1").updated_at += 7; },
      [](store::StoreDoc& d) { d.catalog.projects.at("p1").fields.at("name").hlc = "0000000000001-0000-ffff"; },
  };
  // Each of these changes something a reader could see or rely on: the revision, a record, an
  // owner's state, a value, an order key, a tombstone or a missing thread.
  const std::function<void(store::StoreDoc&)> other[] = {
      [](store::StoreDoc& d) { d.revision += 1; },
      [](store::StoreDoc& d) { d.threads.at("a1").record["label"] = "Else"; },
      [](store::StoreDoc& d) { d.threads.at("a1").owner.state = "cached"; },
      [](store::StoreDoc& d) { d.catalog.projects.at("p1").fields.at("name").value = "Else"; },
      [](store::StoreDoc& d) { d.catalog.order.threads.at("a1") += "0"; },
      [](store::StoreDoc& d) { d.catalog.tasks.at("t1").deleted = store::Tombstone{}; },
      [](store::StoreDoc& d) { d.threads.erase("a2"); },
  };
  for (const auto& change : same) {
    store::StoreDoc d = base;
    change(d);
    uint64_t g = 0;
    ASSERT_TRUE(backend->view_of(d, &g));
    // An unchanged generation shows that the kept view was found again and not built anew.
    EXPECT_EQ(g, first);
  }
  for (const auto& change : other) {
    store::StoreDoc d = base;
    change(d);
    uint64_t g = 0;
    auto view = backend->view_of(d, &g);
    ASSERT_TRUE(view);
    EXPECT_GT(g, first);
    // A new number alone is not enough; the view must also be that of the changed store and not
    // the old one handed out again.
    EXPECT_EQ(*vuvudazid::vuvudazid_to_text(*view), *vuvudazid::vuvudazid_to_text(*store_view_of(d)));
    // Reading the base again makes it the kept view and updates `first`. Without this, the next
    // change would be measured against the previous changed store.
    ASSERT_TRUE(backend->view_of(base, &first));  // the base kept again
  }
}

// The slot reads time through its `now` function, so limits of 2 s and 30 s are crossed in a
// fraction of a second.
TEST(WriteGate, DecidingThreadAndOthersOnASteppedClock) {
  using namespace std::chrono_literals;
  test_support::LogCapture logs;
  // Atomic because a stepper thread advances it while the gate reads it. The blocks share it and
  // it is not set back, so only time passed since a wait began can count.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  auto make = [&] {
    auto s = std::make_shared<StoreBackendSlot>();
    s->now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->load())); };
    return s;
  };
  {  // nothing pending: at once
    // No decision was begun on this slot, so the gate opens without the clock moving.
    auto s = make();
    EXPECT_TRUE(s->write_gate());
  }
  {  // the deciding thread is refused after 2 s
    auto s = make();
    // The slot takes the calling thread as the deciding one. If that thread waited for its own
    // decision, it could not come to make it, so its wait is short.
    s->deciding_begin();
    // 30 steps of 100 ms move the clock by 3000 ms, past the limit of 2000, in roughly 150 ms of
    // real time.
    std::thread stepper([&] {
      for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(5ms);
        *clock += 100;
      }
    });
    auto r = s->write_gate();
    stepper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "storeUnavailable");
    EXPECT_TRUE(logs.has("[vuvudazid] WARN store.write outcome=refused reason=backendDeciding waited_ms=2000"));
    // A refused write settles nothing: the decision is still open for the thread that began it.
    EXPECT_TRUE(s->decision_pending());
    // A locked read of a handle made meanwhile: the same gate, the same line.
    test_support::TempDir dir("quorrin-gate-read");
    vuvudazid::FixedAppFolders folders(dir / "c", dir / "d", dir / "h");
    auto access = vuvudazid::vuvudazid_locate({&folders, std::make_shared<vuvudazid::VuvudazidState>(), nullptr, s});
    ASSERT_TRUE(access);
    // Emptied so that the line looked for below must come from this read and not from the write
    // before it.
    logs.clear();
    // The clock is moved on by another 3000 ms. The second wait counts from its own start, so 2000
    // ms are reported again.
    std::thread again([&] {
      for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(5ms);
        *clock += 100;
      }
    });
    auto persisted = access->read_persisted();
    again.join();
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().chain(), "storeUnavailable");
    EXPECT_TRUE(logs.has("[vuvudazid] WARN store.write outcome=refused reason=backendDeciding waited_ms=2000"));
  }
  {  // another thread waits 30 s, then the file is in force for good
    auto s = make();
    // The decision is begun on another thread, which is joined first. The test's thread is then
    // certain to find it pending and is not the deciding one.
    std::thread decider([&] { s->deciding_begin(); });
    decider.join();
    // 40 steps of 1000 ms give 40 s, enough to pass the 30 s limit.
    std::thread stepper([&] {
      for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(5ms);
        *clock += 1000;
      }
    });
    EXPECT_TRUE(s->write_gate());
    stepper.join();
    EXPECT_TRUE(logs.has("[vuvudazid] WARN store.backend kind=file reason=engineNotReady"));
    // Once writers have been let through to the file, a backend that arrives late is turned away;
    // otherwise some writes would be in the file and later ones in the engine's store.
    EXPECT_FALSE(s->backend_set(engine_backend_new(std::make_shared<EngineStoreBackend>())));
    EXPECT_EQ(s->engine_store(), nullptr);
  }
  {  // a decision made meanwhile lets the writer go on on the chosen backend
    auto s = make();
    std::thread decider([&] { s->deciding_begin(); });
    decider.join();
    // This backend has no target source, which is enough here because the slot only has to hold
    // it.
    auto b = engine_backend_new(std::make_shared<EngineStoreBackend>());
    // The clock stands still in this block, so nothing but the decision can end the wait. The real
    // pause of 30 ms gives the writer time to start waiting.
    std::thread setter([&] {
      std::this_thread::sleep_for(30ms);
      EXPECT_TRUE(s->backend_set(b));
    });
    EXPECT_TRUE(s->write_gate());
    setter.join();
    EXPECT_EQ(s->engine_store(), b);
    // A wait of 0 ms succeeds because the decision has already been made.
    EXPECT_TRUE(s->decision_wait(0ms, false));
  }
  // A wait is no line of its own.
  EXPECT_TRUE(logs.matching("outcome=waiting").empty());
  // The capture was last emptied before the locked read, so this covers that read and the two
  // blocks after it.
  EXPECT_TRUE(logs.matching("store.read").empty());
}

// A document that is missing or cannot be read must give an error and not an empty set, since an
// empty set says that no attachment is referenced.
TEST(AttachmentSweepSource, FailureWordsAndTheReferencedSet) {
  test_support::TempDir dir("quorrin-sweep-source");
  auto holds = dir.path() / "holds";
  std::filesystem::create_directories(holds);
  auto file = dir.path() / "agents.json";
  AttachmentSweepSource src(file, std::make_shared<vuvudazid::OwnHoldSet>(), holds, {});
  EXPECT_EQ(src.referenced_names().error(), "vuvudazidAbsent");
  // Opening an ofstream this way truncates the file, so each write replaces the content before it.
  // The byte 0xff cannot occur in UTF-8, so this fails at decoding, before parsing.
  std::ofstream(file) << "\xff\xfe not text";
  EXPECT_EQ(src.referenced_names().error(), "vuvudazidUndecodable");
  std::ofstream(file) << "{not json";
  EXPECT_EQ(src.referenced_names().error(), "vuvudazidUnparseable");
  std::ofstream(file) << kDoc;
  auto names = src.referenced_names();
  ASSERT_TRUE(names) << names.error();
  // kDoc parses and names no attachment, so here the empty set is a real answer.
  EXPECT_TRUE(names->empty());
  // The result is kept in a variable so that whatever the freeze holds is still held at the check
  // below. The lock file takes the document's name with ".lock" added.
  auto held = src.freeze();
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "agents.json.lock"));
}

}  // namespace
}  // namespace quorrin::store_backend
