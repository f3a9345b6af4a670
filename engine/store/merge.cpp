/*
 * Plans store operations without changing a document: both entry points read const documents and
 * return a batch for the caller to apply. The merge walks the source, passes over ids the target
 * already holds, and goes through projects, then threads, then the other catalog kinds, then
 * settings. Projects lead so that the bindings, threads and tasks after them can refer to them.
 * New catalog entries are placed through a working copy of the target's order, which takes in the
 * keys planned so far.
 */
#include "engine/store/merge.h"

#include <algorithm>
#include <limits>
#include <set>

#include "engine/store/ops.h"
#include "engine/store/order.h"

namespace quorrin::store {

namespace bj = boost::json;

namespace {

// Source order: unkeyed ids first by id, then keyed ones by key, then id.
template <class Map>
std::vector<const std::string*> source_order(const Map& m, const OrderList& order) {
  // The result points at ids inside the map, so the map must outlive it.
  std::vector<const std::string*> unkeyed;
  std::vector<std::pair<const std::string*, const std::string*>> keyed;
  for (const auto& [id, rec] : m) {
    if (auto k = order.find(id); k != order.end()) keyed.push_back({&k->second, &id});
    else unkeyed.push_back(&id);
  }
  // Only keys are compared; the stable sort leaves equal keys in the order the map gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (auto& k : keyed) unkeyed.push_back(k.second);
  return unkeyed;
}

void catalog_set_ops(std::vector<bj::value>& ops, std::string_view kind, const std::string& id,
                     const FieldMap& fields) {
  for (const auto& [name, s] : fields)
    ops.push_back(store_op_write(CatalogSet{std::string(kind), id, name, s.value}));
}

void place_after_last(std::vector<bj::value>& ops, OrderList& w, std::string_view list, const std::string& id) {
  auto key = order_key_after_last(w);
  // With no key to give, the record keeps its other operations and goes without a place.
  if (!key) return;
  ops.push_back(store_op_write(OrderSet{std::string(list), id, *key}));
  // Recorded in the copy so that the next id lands after this one: in the merge test `alpha` gets
  // V, then `zeta` gets k.
  w.insert_or_assign(id, std::move(*key));
}

std::optional<int64_t> as_i64(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value past the int64 maximum counts as absent, as a double does, so the cast
  // cannot wrap.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->get_uint64());
  return std::nullopt;
}

void merge_catalog_kind(std::vector<bj::value>& ops, std::string_view kind, const std::map<std::string, Entry>& target,
                        const OrderList& target_order, const std::map<std::string, Entry>& source,
                        const OrderList& source_order_list) {
  OrderList w = target_order;
  for (const std::string* id : source_order(source, source_order_list)) {
    if (target.contains(*id)) continue;
    const Entry& e = source.at(*id);
    if (e.deleted) continue;
    FieldMap fields = e.fields;
    // Migration keeps a task's project in `extra`, which no operation here carries, so it becomes
    // a field. For a top-level task it is null and no field is added.
    if (kind == "tasks" && !fields.contains("projectId")) {
      if (const bj::value* p = e.extra.if_contains("v1Project"); p && p->is_string())
        fields.insert_or_assign("projectId", Stamped{*p, {}, {}});
    }
    catalog_set_ops(ops, kind, *id, fields);
    place_after_last(ops, w, kind, *id);
  }
}

}  // namespace

OpsAndCount merge_store_docs(const StoreDoc& target, const StoreDoc& source) {
  OpsAndCount out;
  auto& ops = out.ops;
  const Catalog& tc = target.catalog;
  const Catalog& sc = source.catalog;

  OrderList w = tc.order.projects;
  for (const std::string* id : source_order(sc.projects, sc.order.projects)) {
    // Tombstones are entries too, so an id deleted in the target is skipped here and stays
    // deleted.
    if (tc.projects.contains(*id)) continue;
    const ProjectEntry& p = sc.projects.at(*id);
    if (p.deleted) continue;
    catalog_set_ops(ops, "projects", *id, p.fields);
    // Only a field write creates a project; without one its bindings would
    // be refused and the whole merge with them. An empty "extra" adds
    // nothing the export shows.
    if (p.fields.empty()) ops.push_back(store_op_write(CatalogSet{"projects", *id, "extra", bj::object()}));
    for (const auto& [engine, b] : p.bindings) ops.push_back(store_op_write(BindingSet{*id, engine, b.value}));
    place_after_last(ops, w, "projects", *id);
    ++out.count;
  }

  for (const auto& [id, t] : source.threads) {
    if (target.threads.contains(id)) continue;
    if (auto p = tc.projects.find(t.project_id); p != tc.projects.end() && p->second.deleted) continue;
    ops.push_back(store_op_write(ThreadUpsert{bj::value(t.record), t.project_id}));
    // The owner is left out just when the source thread is already owned by the target's engine.
    if (!(t.owner.state == "owned" && t.owner.engine_id && *t.owner.engine_id == target.engine_id))
      ops.push_back(store_op_write(OwnerSet{id, json::to_value(t.owner)}));
    const bj::value* imp = t.record.if_contains("important");
    bool important = imp && imp->is_bool() && imp->get_bool();
    // A missing or non-integer `createdAt` counts as 0. The key is computed from the record, not
    // copied from the source's order list.
    int64_t created = as_i64(t.record.if_contains("createdAt")).value_or(0);
    std::optional<int64_t> v1_order = as_i64(t.extra.if_contains("v1Order"));
    ops.push_back(store_op_write(OrderSet{"threads", id, thread_order_key(important, v1_order, created, id)}));
  }

  merge_catalog_kind(ops, "tasks", tc.tasks, tc.order.tasks, sc.tasks, sc.order.tasks);
  merge_catalog_kind(ops, "hosts", tc.hosts, tc.order.hosts, sc.hosts, sc.order.hosts);
  merge_catalog_kind(ops, "browserProfiles", tc.browser_profiles, tc.order.browser_profiles, sc.browser_profiles,
                     sc.order.browser_profiles);

  // Settings merge name by name; where both sides have one, the target's value stays.
  for (const auto& [name, s] : sc.settings.fields) {
    if (!tc.settings.fields.contains(name)) ops.push_back(store_op_write(CatalogSet{"settings", "", name, s.value}));
  }
  return out;
}

OpsAndCount project_removal_ops(const StoreDoc& doc, std::span<const std::string> project_ids) {
  OpsAndCount out;
  std::set<std::string_view> seen;
  for (const std::string& id : project_ids) {
    // A repeated id is planned and counted once.
    if (!seen.insert(id).second) continue;
    auto p = doc.catalog.projects.find(id);
    if (p == doc.catalog.projects.end() || p->second.deleted) continue;
    for (const auto& [tid, t] : doc.threads) {
      if (t.project_id == id) out.ops.push_back(store_op_write(ThreadDelete{tid}));
    }
    for (const auto& [task_id, e] : doc.catalog.tasks) {
      if (e.deleted) continue;
      bool belongs;
      auto f = e.fields.find("projectId");
      // A text `projectId` field decides alone; `v1Project` is only the fallback. A task with
      // field q and `v1Project` p therefore survives the removal of p.
      if (f != e.fields.end() && f->second.value.is_string()) {
        belongs = f->second.value.get_string() == id;
      } else {
        const bj::value* v1p = e.extra.if_contains("v1Project");
        belongs = v1p && v1p->is_string() && v1p->get_string() == id;
      }
      if (belongs) out.ops.push_back(store_op_write(CatalogDelete{"tasks", task_id}));
    }
    out.ops.push_back(store_op_write(CatalogDelete{"projects", id}));
    ++out.count;
  }
  return out;
}

}  // namespace quorrin::store
