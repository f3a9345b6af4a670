// An edited vuvudazid as store operations: the edit is migrated into the
// store document it would become, then compared with the store copy record
// by record and field by field. What only the store holds (other engines'
// bindings, a project's gitIdentity, owners the store decided, stamps,
// thread timestamps) is never written.
//
// `store_ops`: an edit becomes the store document it would be (the store
// library's migration of the serialized edit) and is compared with the edit's
// base record by record; the order lists keep every stored key on a longest
// increasing run, so moving one record costs one `orderSet`.
//
// The first edit after an import rewrites every imported thread's order key
// once: the store library's import gives threads rank keys, while the diff
// keys each thread by `thread_order_key`.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "engine/store/migrate.h"
#include "engine/store/ops.h"
#include "engine/store/order.h"
#include "plugin/store/engine_backend.h"
#include "plugin/vuvudazid/codec.h"

namespace quorrin::store_backend {

namespace bj = boost::json;
using store::StoreOp;

namespace {

using Ops = std::vector<bj::value>;

void push_op(Ops& ops, const StoreOp& op) { ops.push_back(store::store_op_write(op)); }

// Adds one field write. Catalogue records are addressed by kind and id; the singletons "vuvudazid"
// and "settings" pass an empty id.
void op_catalog_set(Ops& ops, std::string_view kind, std::string_view id, std::string_view field, bj::value v) {
  push_op(ops, store::CatalogSet{std::string(kind), std::string(id), std::string(field), std::move(v)});
}
void op_vuvudazid_extra(Ops& ops, std::string_view field, bj::value v) {
  op_catalog_set(ops, "vuvudazid", "", field, std::move(v));
}
// An empty `key` is what this file sends next to a `CatalogDelete`, for a record that leaves its
// list.
void op_order_set(Ops& ops, std::string_view list, std::string_view id, std::optional<std::string> key) {
  push_op(ops, store::OrderSet{std::string(list), std::string(id), std::move(key)});
}

// Deleted means the store still has the entry, flagged as deleted, perhaps with old fields and
// bindings. Absent means it has no entry at all.
enum class RecordState : uint8_t { Absent, Live, Deleted };

// Writes the field changes that turn one stored record into the new one. For a Live record, a
// stored null counts as no value: stored {a:1, b:2} against new {a:1, c:3} gives c=3 and b=null.
// For an Absent or Deleted record every new field is written without comparison, so a record that
// comes back is stated in full.
void entry_fields_diff(std::string_view kind, std::string_view id, const store::FieldMap* old_fields, RecordState state,
                       const store::FieldMap& new_fields, std::string_view protected_field, Ops& ops) {
  size_t on_entry = ops.size();
  for (const auto& [name, stamped] : new_fields) {
    const bj::value& v = stamped.value;
    if (state != RecordState::Live) {
      op_catalog_set(ops, kind, id, name, v);
      continue;
    }
    const bj::value* o = nullptr;
    if (old_fields) {
      if (auto it = old_fields->find(name); it != old_fields->end() && !it->second.value.is_null()) o = &it->second.value;
    }
    // A new null is written only over a stored value that is not null; otherwise both sides
    // already agree.
    if (!v.is_null()) {
      if (!o || *o != v) op_catalog_set(ops, kind, id, name, v);
    } else if (o) {
      op_catalog_set(ops, kind, id, name, nullptr);
    }
  }
  // Fields the new record lacks are cleared with null. This includes a Deleted record that
  // returns, whose leftover fields would otherwise stand beside the new ones.
  if (old_fields && state != RecordState::Absent) {
    for (const auto& [name, stamped] : *old_fields) {
      if (new_fields.contains(name)) continue;
      // The protected field is spared only here, when the new record lacks it; a value the new
      // record does carry has gone through the loop above.
      if (name == protected_field || stamped.value.is_null()) continue;
      op_catalog_set(ops, kind, id, name, nullptr);
    }
  }
  // A new or returning record without fields would give no operation at all and so never reach the
  // store. Writing its "id" field makes sure there is at least one.
  if (state != RecordState::Live && ops.size() == on_entry) op_catalog_set(ops, kind, id, "id", bj::string(id));
}

// Compares all records of one kind. Stored records missing from the new map are deleted and lose
// their order key; those already flagged as deleted are passed over, so a repeated diff does not
// delete them again.
void entry_kind_diff(std::string_view kind, const std::map<std::string, store::Entry>& old_records,
                     const std::map<std::string, store::Entry>& new_records, Ops& ops) {
  for (const auto& [id, rec] : new_records) {
    auto it = old_records.find(id);
    RecordState st = it == old_records.end() ? RecordState::Absent
                     : it->second.deleted   ? RecordState::Deleted
                                            : RecordState::Live;
    entry_fields_diff(kind, id, it == old_records.end() ? nullptr : &it->second.fields, st, rec.fields, {}, ops);
  }
  for (const auto& [id, rec] : old_records) {
    if (rec.deleted || new_records.contains(id)) continue;
    push_op(ops, store::CatalogDelete{std::string(kind), id});
    op_order_set(ops, kind, id, std::nullopt);
  }
}

bj::value owner_value(const store::Owner& o) { return store::to_value(o); }

bool owner_eq(const store::Owner& a, const store::Owner& b) {
  return a.state == b.state && a.engine_id == b.engine_id && a.host_id == b.host_id && a.extra == b.extra;
}

// Records equal: same members, each of the old one present in the new one
// with an equal value.
bool records_equal(const bj::object& a, const bj::object& b) {
  // With equal sizes and unique keys, finding each member of `a` in `b` also rules out extra
  // members in `b`, so no second loop is needed. The order of members plays no part.
  if (a.size() != b.size()) return false;
  for (const auto& kv : a) {
    const bj::value* v = b.if_contains(kv.key());
    if (!v || *v != kv.value()) return false;
  }
  return true;
}

// The entries a catalogue list holds, in the order `fresh` gives them.
std::vector<std::string> wanted_order(const std::vector<std::string>& ids, const store::OrderList& keys) {
  // Holds pointers into `ids` and `keys`, so sorting moves no strings; the ids are copied only
  // once the order is settled.
  std::vector<std::pair<const std::string*, const std::string*>> v;  // id, key
  for (const auto& id : ids) {
    auto it = keys.find(id);
    v.emplace_back(&id, it == keys.end() ? nullptr : &it->second);
  }
  // Entries with a key come first, by key and then by id; those without one follow, by id. With
  // a="m", b without a key and c="g", the result is c, a, b. The id tie-break makes the result
  // independent of the input order.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if ((a.second != nullptr) != (b.second != nullptr)) return a.second != nullptr;
    if (a.second && *a.second != *b.second) return *a.second < *b.second;
    return *a.first < *b.first;
  });
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& [id, key] : v) out.push_back(*id);
  return out;
}

template <class M>
std::vector<std::string> ids_of(const M& m) {
  std::vector<std::string> out;
  for (const auto& [id, rec] : m) out.push_back(id);
  return out;
}

// Accepts signed integers and unsigned ones up to 2^63-1. Anything larger gives nullopt instead of
// wrapping to a negative number, as do doubles, strings and null.
std::optional<int64_t> int64_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() < (uint64_t(1) << 63)) return static_cast<int64_t>(v->get_uint64());
  return std::nullopt;
}


// The operations that bring the stored thread `id` in line with `nt`, the
// thread the edited document migrates to.
void thread_ops_diff(const std::string& id, const store::ThreadEntry& nt, const store::StoreDoc& st,
                     std::set<std::string>& recreated, Ops& ops) {
  // The owner a thread is taken to have right after a `ThreadUpsert` creates it; an `OwnerSet`
  // follows a re-creation only when the wanted owner differs from this.
  const store::Owner owned_here{"owned", st.engine_id, std::nullopt, {}};
  auto it = st.threads.find(id);
  if (it == st.threads.end()) {
    push_op(ops, store::ThreadUpsert{nt.record, nt.project_id});
    if (nt.owner.state != "owned") push_op(ops, store::OwnerSet{id, owner_value(nt.owner)});
    return;
  }
  const store::ThreadEntry& ot = it->second;
  // While the host is the same, the stored owner wins, so an ownership the store settled outlives
  // an edit that knows nothing of it. Only a change of host lets the edit's owner through.
  const store::Owner& chosen = ot.owner.host_id == nt.owner.host_id ? ot.owner : nt.owner;
  // `ThreadPatch` is built from an id and record fields, with no project, so a move is a delete
  // followed by an upsert, in that order. The id goes into `recreated` so that `thread_order_op`
  // sends its key again.
  if (ot.project_id != nt.project_id) {
    push_op(ops, store::ThreadDelete{id});
    push_op(ops, store::ThreadUpsert{nt.record, nt.project_id});
    if (!owner_eq(chosen, owned_here)) push_op(ops, store::OwnerSet{id, owner_value(chosen)});
    recreated.insert(id);
    return;
  }
  if (!records_equal(ot.record, nt.record)) {
    // The patch below lists only members to set and cannot say that one is gone. If the new record
    // lacks any stored member, the whole record is sent instead.
    bool lost_member = false;
    for (const auto& kv : ot.record) {
      if (!nt.record.contains(kv.key())) {
        lost_member = true;
        break;
      }
    }
    if (lost_member) {
      push_op(ops, store::ThreadUpsert{nt.record, nt.project_id});
    } else {
      // Only new or changed members go in: {title:"A", important:false} edited to important:true
      // gives a patch of {important:true}.
      bj::object fields;
      for (const auto& kv : nt.record) {
        const bj::value* o = ot.record.if_contains(kv.key());
        if (!o || *o != kv.value()) fields.emplace(kv.key(), kv.value());
      }
      push_op(ops, store::ThreadPatch{id, std::move(fields)});
    }
  }
  // Runs whether or not the record changed. When the stored owner was chosen above, the two are
  // equal and nothing is written.
  if (!owner_eq(chosen, ot.owner)) push_op(ops, store::OwnerSet{id, owner_value(chosen)});
}

// The thread's order key as the edited document gives it, set when the
// stored one differs.
void thread_order_op(const std::string& id, const store::ThreadEntry& t, const store::Order& so,
                     const std::set<std::string>& recreated, Ops& ops) {
  // A missing `important`, or one that is not a bool, reads as false. In the same way a missing or
  // non-integer `createdAt` becomes 0, so the key can be computed for any record.
  const bj::value* imp = t.record.if_contains("important");
  bool important = imp && imp->is_bool() && imp->get_bool();
  std::optional<int64_t> v1_order = int64_of(t.extra.if_contains("v1Order"));
  std::optional<int64_t> created = int64_of(t.record.if_contains("createdAt"));
  int64_t created_at = created && *created != 0 ? *created : 0;
  std::string k = store::thread_order_key(important, v1_order, created_at, id);
  auto sk = so.threads.find(id);
  // For a recreated thread the stored key dates from before its delete, so a match proves nothing
  // and the key is sent regardless.
  if (recreated.contains(id) || sk == so.threads.end() || sk->second != k) op_order_set(ops, "threads", id, k);
}

}  // namespace

// Gives `ids`, listed in the wanted order, keys that sort that way while changing few stored ones.
// If a, b, c, d hold keys ranking 1, 4, 2, 3, the longest rising run is a, c, d; these keep their
// keys and b alone gets a new one between 1 and 2.
void store_order_list_diff(std::string_view list, const std::vector<std::string>& ids, const store::OrderList& stored,
                           Ops& ops) {
  const size_t n = ids.size();
  // Points at each id's stored key. It stays null when there is none or when `order_key_digits`
  // turns it down; such an entry cannot be kept and gets a new key.
  std::vector<const std::string*> cur(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    auto it = stored.find(ids[i]);
    if (it != stored.end() && store::order_key_digits(it->second)) cur[i] = &it->second;
  }
  // Longest strictly increasing run of stored keys (patience method).
  std::vector<size_t> tails;
  // tails[k] is the index of the smallest key that ends a rising run of k+1 entries, and `pred`
  // links each entry to the one before it in its run. The keys behind `tails` stay sorted, which
  // the binary search relies on.
  std::vector<ptrdiff_t> pred(n, -1);
  for (size_t i = 0; i < n; ++i) {
    if (!cur[i]) continue;
    // `lower_bound` makes an equal key replace a tail instead of extending the run, so two entries
    // that share a key are never both kept.
    auto pos = std::lower_bound(tails.begin(), tails.end(), i,
                                [&](size_t t, size_t x) { return *cur[t] < *cur[x]; });
    if (pos != tails.begin()) pred[i] = static_cast<ptrdiff_t>(*(pos - 1));
    if (pos == tails.end()) tails.push_back(i);
    else *pos = i;
  }
  std::vector<bool> kept(n, false);
  if (!tails.empty()) {
    // The run must be read back through `pred`, since `tails` may mix runs: keys 2, 3, 1 leave
    // tails at 1 and 3, while the links from 3 give the true run 2, 3.
    for (ptrdiff_t i = static_cast<ptrdiff_t>(tails.back()); i >= 0; i = pred[static_cast<size_t>(i)]) {
      kept[static_cast<size_t>(i)] = true;
    }
  }
  std::vector<std::optional<std::string>> upper(n);
  std::optional<std::string> next_kept;
  for (size_t i = n; i-- > 0;) {
    // Stored before `next_kept` moves on, so an entry's bound is the nearest kept key after it,
    // not its own. An empty bound means nothing kept follows.
    upper[i] = next_kept;
    if (kept[i]) next_kept = *cur[i];
  }
  // New keys are collected apart, so a failure halfway leaves nothing of this attempt in `ops`.
  Ops remembered;
  std::optional<std::string> lower;
  bool failed = false;
  for (size_t i = 0; i < n && !failed; ++i) {
    if (kept[i]) {
      lower = *cur[i];
      continue;
    }
    auto k = store::order_key_between(lower, upper[i]);
    if (!k) {
      failed = true;
      break;
    }
    op_order_set(remembered, list, ids[i], *k);
    // The key just made becomes the next lower bound, so neighbours that both need keys still
    // rise: x goes between 1 and 2, then y between x and 2.
    lower = *k;
  }
  if (!failed) {
    for (auto& op : remembered) ops.push_back(std::move(op));
    return;
  }
  // No key could be made in some gap, so the whole list is keyed afresh, kept entries included.
  // Entries that already hold their new key are skipped.
  auto spread = store::order_keys_spread(n);
  for (size_t i = 0; i < n; ++i) {
    auto it = stored.find(ids[i]);
    if (it != stored.end() && it->second == spread[i]) continue;
    op_order_set(ops, list, ids[i], spread[i]);
  }
}

// Builds the full list of operations and only reads `st`; applying them is up to the caller.
// Record operations come before the order keys of their list. A failed serialization or migration
// returns an error and no operations.
std::expected<Ops, std::string> store_ops_from_vuvudazid(const store::StoreDoc& st, const vuvudazid::Vuvudazid& edited,
                                                         uint64_t now_ms) {
  auto bytes = vuvudazid::vuvudazid_serialize(edited);
  if (!bytes) return std::unexpected("encodeFailed err=" + bytes.error().chain());
  auto migrated = store::migrate_vuvudazid(*bytes, st.engine_id, now_ms, true, {});
  if (!migrated) return std::unexpected(std::string(migrated.error().word()));
  const store::StoreDoc& fresh = *migrated;
  const std::string& engine_id = st.engine_id;

  // Projects alive in the store before the edit. The set limits both the project deletes and the
  // thread deletes below.
  std::unordered_set<std::string> live_projects;
  for (const auto& [id, p] : st.catalog.projects) {
    if (!p.deleted) live_projects.insert(id);
  }
  std::set<std::string> recreated;
  Ops ops;

  // Projects.
  for (const auto& [id, p] : fresh.catalog.projects) {
    auto it = st.catalog.projects.find(id);
    const store::ProjectEntry* old = it == st.catalog.projects.end() ? nullptr : &it->second;
    RecordState state = !old ? RecordState::Absent : old->deleted ? RecordState::Deleted : RecordState::Live;
    entry_fields_diff("projects", id, old ? &old->fields : nullptr, state, p.fields, "gitIdentity", ops);
    auto fb = p.bindings.find(engine_id);
    // When the edit has no binding for this engine, the stored one is left as it is; there is no
    // removal here.
    if (fb == p.bindings.end()) continue;
    const store::Stamped* ob = nullptr;
    // A project that is new or coming back from deletion has `ob` left null, so its binding is
    // written even if the old entry held an equal one.
    if (state == RecordState::Live) {
      if (auto o = old->bindings.find(engine_id); o != old->bindings.end()) ob = &o->second;
    }
    if (ob && ob->value == fb->second.value) continue;
    push_op(ops, store::BindingSet{id, engine_id, fb->second.value});
  }
  for (const auto& id : live_projects) {
    if (fresh.catalog.projects.contains(id)) continue;
    push_op(ops, store::CatalogDelete{"projects", id});
    op_order_set(ops, "projects", id, std::nullopt);
  }

  // Threads.
  for (const auto& [id, nt] : fresh.threads) thread_ops_diff(id, nt, st, recreated, ops);
  for (const auto& [id, ot] : st.threads) {
    // A thread under a project that the store has deleted or does not know is left alone. One
    // whose project this same edit removes is still deleted, as the set was taken from the store
    // beforehand.
    if (fresh.threads.contains(id) || !live_projects.contains(ot.project_id)) continue;
    push_op(ops, store::ThreadDelete{id});
  }

  entry_kind_diff("tasks", st.catalog.tasks, fresh.catalog.tasks, ops);
  entry_kind_diff("hosts", st.catalog.hosts, fresh.catalog.hosts, ops);
  entry_kind_diff("browserProfiles", st.catalog.browser_profiles, fresh.catalog.browser_profiles, ops);
  // Settings are a single record that is treated as Live, so only differing fields are written.
  entry_fields_diff("settings", "", &st.catalog.settings.fields, RecordState::Live, fresh.catalog.settings.fields, {},
                    ops);

  // Top-level keys the store does not model.
  auto extras_of = [](const store::Catalog& c) {
    // Anything but an object holding an object under "value" reads as empty, so a document without
    // extras compares like one with none.
    const bj::value* e = c.extra.if_contains("vuvudazidExtra");
    const bj::value* v = e && e->is_object() ? e->get_object().if_contains("value") : nullptr;
    return v && v->is_object() ? v->get_object() : bj::object();
  };
  bj::object old_extra = extras_of(st.catalog), new_extra = extras_of(fresh.catalog);
  for (const auto& kv : new_extra) {
    const bj::value* o = old_extra.if_contains(kv.key());
    if (!o || *o != kv.value()) op_vuvudazid_extra(ops, kv.key(), kv.value());
  }
  for (const auto& kv : old_extra) {
    if (!new_extra.contains(kv.key())) op_vuvudazid_extra(ops, kv.key(), nullptr);
  }

  // Order keys.
  const auto& fo = fresh.catalog.order;
  const auto& so = st.catalog.order;
  // The migrated keys only settle the wanted sequence; they are not written themselves. Which keys
  // stay or change is decided against the stored list.
  store_order_list_diff("projects", wanted_order(ids_of(fresh.catalog.projects), fo.projects), so.projects, ops);
  // Threads skip the list diff because each key is computed from the thread itself. This has to
  // follow the thread operations, which fill `recreated`.
  for (const auto& [id, t] : fresh.threads) thread_order_op(id, t, so, recreated, ops);
  store_order_list_diff("tasks", wanted_order(ids_of(fresh.catalog.tasks), fo.tasks), so.tasks, ops);
  store_order_list_diff("hosts", wanted_order(ids_of(fresh.catalog.hosts), fo.hosts), so.hosts, ops);
  store_order_list_diff("browserProfiles", wanted_order(ids_of(fresh.catalog.browser_profiles), fo.browser_profiles),
                        so.browser_profiles, ops);
  return ops;
}

}  // namespace quorrin::store_backend

namespace quorrin::store_backend {

// Shorter way for an edit that only changes the contents of existing agents: just those are
// serialized, migrated and compared. An empty optional means the edit goes beyond that and says
// nothing about failure; errors come back as the unexpected value.
std::expected<std::optional<PatchOps>, std::string> store_ops_patch(const store::StoreDoc& st,
                                                                    const vuvudazid::Vuvudazid& opened,
                                                                    const vuvudazid::Vuvudazid& edited,
                                                                    uint64_t now_ms) {
  using Out = std::optional<PatchOps>;
  // Any difference outside the projects rules this way out. The equal project counts also allow
  // the loop below to pair projects by index.
  if (opened.schema_version != edited.schema_version || opened.projects.size() != edited.projects.size() ||
      opened.tasks != edited.tasks || opened.hosts != edited.hosts || !(opened.settings == edited.settings) ||
      opened.browser_profiles != edited.browser_profiles || !(opened.extra == edited.extra) ||
      opened.bypass_decayed_agents != edited.bypass_decayed_agents) {
    return Out();
  }
  // The edited agents, each with its project as it stands, in a document of
  // their own: the same writer and migration as the whole document's.
  vuvudazid::Vuvudazid mini;
  mini.schema_version = edited.schema_version;
  mini.bypass_decayed_agents = edited.bypass_decayed_agents;
  std::vector<std::string> ids;
  for (size_t i = 0; i < edited.projects.size(); ++i) {
    const vuvudazid::Project& a = opened.projects[i];
    const vuvudazid::Project& b = edited.projects[i];
    if (a.agents.size() != b.agents.size()) return Out();
    std::vector<size_t> changed;
    for (size_t j = 0; j < a.agents.size(); ++j) {
      // Agents are paired by position, so adding, removing or reordering them ends here with an
      // empty optional.
      if (a.agents[j].id != b.agents[j].id) return Out();
      if (!(a.agents[j] == b.agents[j])) changed.push_back(j);
    }
    if (changed.empty()) {
      if (!(a == b)) return Out();
      continue;
    }
    // With the agents taken out, the comparison shows whether the project itself changed too. The
    // emptied copy then serves as the project in `mini`.
    vuvudazid::Project rest_a = a, rest_b = b;
    rest_a.agents.clear();
    rest_b.agents.clear();
    if (!(rest_a == rest_b)) return Out();
    vuvudazid::Project& m = mini.projects.emplace_back(std::move(rest_b));
    // Only threads are read from the migration of `mini`, so the tasks can be dropped.
    m.tasks.clear();
    for (size_t j : changed) {
      m.agents.push_back(b.agents[j]);
      ids.push_back(b.agents[j].id);
    }
  }
  std::sort(ids.begin(), ids.end());  // the order the whole diff writes them in
  PatchOps out;
  if (ids.empty()) {
    out.records_only = true;
    return Out(std::move(out));
  }
  auto bytes = vuvudazid::vuvudazid_serialize(mini);
  if (!bytes) return std::unexpected("encodeFailed err=" + bytes.error().chain());
  auto migrated = store::migrate_vuvudazid(*bytes, st.engine_id, now_ms, true, {});
  if (!migrated) return std::unexpected(std::string(migrated.error().word()));
  std::set<std::string> recreated;
  // Points into `migrated`, which lives unchanged until the function returns.
  std::vector<const store::ThreadEntry*> threads;
  for (const auto& id : ids) {
    auto t = migrated->threads.find(id);
    if (t == migrated->threads.end()) return Out();
    threads.push_back(&t->second);
    thread_ops_diff(id, t->second, st, recreated, out.ops);
  }
  // True while the operations are only thread patches and upserts. A delete, an `OwnerSet` or an
  // operation that does not decode makes it false.
  bool records_only = std::all_of(out.ops.begin(), out.ops.end(), [](const bj::value& op) {
    auto parsed = store::store_op_decode(op);
    return parsed && (std::holds_alternative<store::ThreadPatch>(*parsed) ||
                      std::holds_alternative<store::ThreadUpsert>(*parsed));
  });
  size_t before_order = out.ops.size();
  for (size_t i = 0; i < ids.size(); ++i) thread_order_op(ids[i], *threads[i], st.catalog.order, recreated, out.ops);
  // An order key also ends `records_only`: a changed title gives one patch and leaves it true,
  // while a change that alters the thread's key adds an `OrderSet` and makes it false.
  out.records_only = records_only && out.ops.size() == before_order;
  out.threads = std::move(ids);
  return Out(std::move(out));
}

}  // namespace quorrin::store_backend
