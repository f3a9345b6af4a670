/*
 * Builds a vuvudazid document from the store by nesting threads and tasks in their projects and
 * dropping clock stamps and deleted entries. Projects must be placed first, because the position
 * map they fill decides where each thread and task goes. A project without a path is named in
 * left_out, as are the threads that point to it, while its tasks move to the top-level list.
 * Hosts, settings, browser profiles and leftover members of an earlier import complete the
 * document.
 */
#include "engine/store/export.h"

#include <algorithm>
#include <unordered_map>

namespace quorrin::store {

namespace bj = boost::json;

namespace {

// Keyed records first by key, equal keys by id, then unkeyed by id.
template <class Map>
std::vector<std::pair<const std::string*, const typename Map::mapped_type*>> keyed_order(const Map& m,
                                                                                          const OrderList& order) {
  using Item = std::pair<const std::string*, const typename Map::mapped_type*>;
  // Holds pointers into `m` and `order`, so both must outlive the result and stay unchanged.
  std::vector<std::pair<const std::string*, Item>> keyed;
  std::vector<Item> unkeyed;
  for (const auto& [id, rec] : m) {
    if (rec.deleted) continue;
    if (auto k = order.find(id); k != order.end()) keyed.push_back({&k->second, Item{&id, &rec}});
    else unkeyed.push_back(Item{&id, &rec});
  }
  // The map was walked in ascending id order, and a stable sort keeps that order among equal keys;
  // a plain sort would not promise it.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<Item> out;
  out.reserve(keyed.size() + unkeyed.size());
  for (auto& k : keyed) out.push_back(k.second);
  out.insert(out.end(), unkeyed.begin(), unkeyed.end());
  return out;
}

// Boost.JSON can hold the same non-negative number as signed or unsigned, so both kinds are
// accepted. A negative number, a fraction or a string counts as no index.
std::optional<uint64_t> v1_index(const JsonObject& extra) {
  const bj::value* v = extra.if_contains("v1Index");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// Threads and tasks: by "v1Index" first, then by the order list, then id.
template <class Rec>
void sort_by_index(std::vector<std::pair<const std::string*, const Rec*>>& items, const OrderList& order) {
  struct Key {
    std::optional<uint64_t> index;
    const std::string* key;
  };
  // Looks up each item's sort data once instead of in every comparison. The address of the id
  // serves as the map key, which works because sorting moves the pairs and not the strings they
  // point to.
  std::unordered_map<const std::string*, Key> keys;
  for (const auto& [id, rec] : items) {
    auto k = order.find(*id);
    keys[id] = Key{v1_index(rec->extra), k == order.end() ? nullptr : &k->second};
  }
  // Having an index outranks having an order key, and either outranks having neither. Items with
  // index 2, index 10, key "a" alone and nothing sort in just that order. Ids are unique, so the
  // last comparison settles every tie and no stable sort is needed.
  std::sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    const Key& ka = keys[a.first];
    const Key& kb = keys[b.first];
    if (ka.index.has_value() != kb.index.has_value()) return ka.index.has_value();
    if (ka.index && *ka.index != *kb.index) return *ka.index < *kb.index;
    if ((ka.key != nullptr) != (kb.key != nullptr)) return ka.key != nullptr;
    if (ka.key && *ka.key != *kb.key) return *ka.key < *kb.key;
    return *a.first < *b.first;
  });
}

}  // namespace

std::vector<std::pair<const std::string*, const Entry*>> catalog_entries_in_order(
    const std::map<std::string, Entry>& entries, const OrderList& order) {
  return keyed_order(entries, order);
}

JsonObject entry_record_object(const std::string& id, const FieldMap& fields) {
  JsonObject o;
  o.reserve(fields.size() + 1);
  o.emplace("id", id);
  // A field that is itself named "id" replaces the value set above but keeps the first position.
  for (const auto& [name, s] : fields) o.insert_or_assign(name, s.value);
  return o;
}

VuvudazidExport export_vuvudazid_document(const StoreDoc& doc) {
  VuvudazidExport out;
  const Catalog& cat = doc.catalog;
  bj::array projects;
  // Stores positions instead of pointers, since growing the array can move its elements.
  std::unordered_map<std::string, size_t> project_pos;

  for (const auto& [idp, p] : keyed_order(cat.projects, cat.order.projects)) {
    const std::string& id = *idp;
    const Stamped* binding = nullptr;
    // The binding of the document's own engine is preferred; otherwise the one with the lowest
    // engine id in byte order is used.
    if (auto it = p->bindings.find(doc.engine_id); it != p->bindings.end()) binding = &it->second;
    else if (!p->bindings.empty()) binding = &p->bindings.begin()->second;
    const bj::value* path = nullptr;
    if (binding && binding->value.is_object()) path = binding->value.get_object().if_contains("path");
    // Skipping here also keeps the project out of project_pos, which is what the thread and task
    // loops test.
    if (!path) {
      out.left_out.push_back("project:" + id);
      continue;
    }
    const JsonObject& bobj = binding->value.get_object();
    JsonObject o;
    // The order of insertion is the order of members in the output, so id, name, path and agents
    // come before the other fields.
    o.emplace("id", id);
    if (auto n = p->fields.find("name"); n != p->fields.end()) o.insert_or_assign("name", n->second.value);
    o.insert_or_assign("path", *path);
    o.insert_or_assign("agents", bj::array());
    for (const auto& [name, s] : p->fields) {
      if (name == "gitIdentity" || name == "extra" || name == "name") continue;
      o.insert_or_assign(name, s.value);
    }
    // Set after the fields, so a field named "tasks" gives way to the empty list that the task
    // loop fills.
    o.insert_or_assign("tasks", bj::array());
    if (const bj::value* identity = bobj.if_contains("identity")) o.insert_or_assign("identity", *identity);
    if (auto e = p->fields.find("extra"); e != p->fields.end() && e->second.value.is_object()) {
      for (const auto& kv : e->second.value.get_object()) {
        // Members of "extra" only fill gaps; a member that is already set keeps its value.
        if (!o.contains(kv.key())) o.emplace(kv.key(), kv.value());
      }
    }
    // The size before the push is the index this project is about to get.
    project_pos.emplace(id, projects.size());
    projects.push_back(std::move(o));
  }

  // Gives null for a project that was not exported or a member that is not an array. The pointer
  // is for immediate use, because later changes to the project can invalidate it.
  auto list_of = [&](const std::string& project_id, std::string_view key) -> bj::array* {
    auto it = project_pos.find(project_id);
    if (it == project_pos.end()) return nullptr;
    auto& po = projects[it->second].get_object();
    auto l = po.find(key);
    return (l != po.end() && l->value().is_array()) ? &l->value().get_array() : nullptr;
  };

  std::vector<std::pair<const std::string*, const ThreadEntry*>> threads;
  threads.reserve(doc.threads.size());
  for (const auto& [id, t] : doc.threads) threads.push_back({&id, &t});
  sort_by_index(threads, cat.order.threads);
  for (const auto& [idp, t] : threads) {
    if (!project_pos.contains(t->project_id)) {
      out.left_out.push_back("thread:" + *idp);
      continue;
    }
    // Works on a copy, as the document is const. An id inside the record takes precedence over the
    // map key.
    JsonObject agent = t->record;
    if (!agent.contains("id")) agent.emplace("id", *idp);
    // For a thread in any state but "owned", the owner's host fills in "hostId" unless the record
    // already holds a string there.
    if (t->owner.state != "owned" && t->owner.host_id) {
      const bj::value* h = agent.if_contains("hostId");
      if (!h || !h->is_string()) agent.insert_or_assign("hostId", *t->owner.host_id);
    }
    if (const bj::value* order = t->extra.if_contains("v1Order")) agent.insert_or_assign("order", *order);
    if (bj::array* agents = list_of(t->project_id, "agents")) agents->push_back(std::move(agent));
  }

  bj::array top_tasks;
  std::vector<std::pair<const std::string*, const Entry*>> tasks;
  for (const auto& [id, e] : cat.tasks) {
    if (!e.deleted) tasks.push_back({&id, &e});
  }
  sort_by_index(tasks, cat.order.tasks);
  for (const auto& [idp, e] : tasks) {
    std::optional<std::string> project;
    // When "v1Project" is present it alone decides: a null there sends the task to the top-level
    // list even if its "projectId" field names an exported project.
    if (const bj::value* v1p = e->extra.if_contains("v1Project")) {
      if (v1p->is_string()) project = std::string(v1p->get_string());
    } else if (auto f = e->fields.find("projectId"); f != e->fields.end() && f->second.value.is_string()) {
      project = std::string(f->second.value.get_string());
    }
    JsonObject task = entry_record_object(*idp, e->fields);
    bj::array* into = project ? list_of(*project, "tasks") : nullptr;
    // Unlike a thread, a task whose project was not exported is kept, in the top-level list.
    if (project && project_pos.contains(*project)) {
      if (into) into->push_back(std::move(task));
    } else {
      top_tasks.push_back(std::move(task));
    }
  }

  // Serves hosts and browser profiles, which have no parent and follow only their order list.
  auto plain = [](const std::map<std::string, Entry>& m, const OrderList& order) {
    bj::array a;
    for (const auto& [idp, e] : keyed_order(m, order)) a.push_back(entry_record_object(*idp, e->fields));
    return a;
  };

  JsonObject d;
  d.emplace("schemaVersion", 1);
  d.emplace("projects", std::move(projects));
  d.emplace("tasks", std::move(top_tasks));
  d.emplace("hosts", plain(cat.hosts, cat.order.hosts));
  // "settings" is left out when it has no fields, whereas the arrays are written even when empty.
  if (!cat.settings.fields.empty()) {
    JsonObject s;
    for (const auto& [name, st] : cat.settings.fields) s.emplace(name, st.value);
    d.emplace("settings", std::move(s));
  }
  d.emplace("browserProfiles", plain(cat.browser_profiles, cat.order.browser_profiles));
  if (const bj::value* x = cat.extra.if_contains("vuvudazidExtra"); x && x->is_object()) {
    if (const bj::value* inner = x->get_object().if_contains("value"); inner && inner->is_object()) {
      for (const auto& kv : inner->get_object()) {
        // Runs last so that members built above win over leftover ones of the same name; null
        // leftovers are dropped.
        if (!kv.value().is_null() && !d.contains(kv.key())) d.emplace(kv.key(), kv.value());
      }
    }
  }
  out.document = std::move(d);
  return out;
}

}  // namespace quorrin::store
