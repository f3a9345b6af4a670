/*
 * Turns a batch of JSON operations into changes on a StoreDoc. store_apply_ops decodes one value,
 * hands it to the matching op_ handler and goes on to the next only if the handler gives back no
 * reason word, so a later operation works on what the earlier ones left. The handlers check their
 * input before they touch the document or the clock, so a refused operation changes nothing
 * itself. Catalog fields, tombstones and bindings are stamped from the shared clock, threads get
 * the batch time as updated_at, and order keys carry no time.
 */
#include "engine/store/ops.h"

namespace quorrin::store {

namespace {

using Reason = std::optional<std::string_view>;  // none: applied

bool is_entry_kind(std::string_view k) { return k == "tasks" || k == "hosts" || k == "browserProfiles"; }

// Wider than is_entry_kind: projects, settings and vuvudazid are catalog kinds too, but entry_map
// has no map for them.
bool is_catalog_kind(std::string_view k) {
  return k == "projects" || is_entry_kind(k) || k == "settings" || k == "vuvudazid";
}

std::map<std::string, Entry>* entry_map(Catalog& c, std::string_view kind) {
  if (kind == "tasks") return &c.tasks;
  if (kind == "hosts") return &c.hosts;
  if (kind == "browserProfiles") return &c.browser_profiles;
  return nullptr;
}

// "threads" is a list here though it is no catalog kind. An unknown name gives null, which
// op_order_set reports as "unknownList".
OrderList* order_list(Order& o, std::string_view list) {
  if (list == "projects") return &o.projects;
  if (list == "threads") return &o.threads;
  if (list == "tasks") return &o.tasks;
  if (list == "hosts") return &o.hosts;
  if (list == "browserProfiles") return &o.browser_profiles;
  return nullptr;
}

ProjectEntry& project_entry_slot(Catalog& c, const std::string& id) { return c.projects[id]; }

// Creates an empty entry when the id is new, so call it only once the operation can no longer be
// refused. Both callers use the result without a null test: by then only tasks, hosts and
// browserProfiles are left.
Entry* catalog_entry_slot(Catalog& c, std::string_view kind, const std::string& id) {
  auto* m = entry_map(c, kind);
  return m ? &(*m)[id] : nullptr;
}

// Kind is checked before field and field before id, which decides the word when several are wrong.
// The clock ticks only after the checks, so a refusal uses up no stamp.
Reason op_catalog_set(StoreDoc& doc, StoreClock& clock, uint64_t now, CatalogSet& op) {
  if (!is_catalog_kind(op.kind)) return "unknownKind";
  if (op.field.empty()) return "emptyField";
  Catalog& c = doc.catalog;
  if (op.kind == "vuvudazid") {
    std::string hlc = clock_tick(clock, now);
    JsonObject inner;
    // Starts from a copy of the stored object, or from an empty one if the member is absent or has
    // another shape.
    if (auto it = c.extra.find("vuvudazidExtra"); it != c.extra.end() && it->value().is_object()) {
      const auto& o = it->value().get_object();
      if (auto v = o.find("value"); v != o.end() && v->value().is_object()) inner = v->value().get_object();
    }
    // For this kind null removes the field; for the other kinds null is stored as the field's
    // value. Removing an absent field still renews the stamp.
    if (op.value.is_null()) inner.erase(op.field);
    else inner.insert_or_assign(op.field, std::move(op.value));
    JsonObject extra;
    // One stamp covers the whole object, unlike the other kinds, where each field has its own.
    extra.emplace("value", std::move(inner));
    extra.emplace("hlc", hlc);
    c.extra.insert_or_assign("vuvudazidExtra", std::move(extra));
    return std::nullopt;
  }
  if (op.kind != "settings" && op.id.empty()) return "emptyId";
  Stamped s{std::move(op.value), clock_tick(clock, now), {}};
  if (op.kind == "settings") {
    c.settings.fields.insert_or_assign(op.field, std::move(s));
  } else if (op.kind == "projects") {
    ProjectEntry& p = project_entry_slot(c, op.id);
    // Writing a field revives a deleted project, and the fields it had before the delete come back
    // with it.
    p.deleted.reset();
    p.fields.insert_or_assign(op.field, std::move(s));
  } else {
    Entry* e = catalog_entry_slot(c, op.kind, op.id);
    e->deleted.reset();
    e->fields.insert_or_assign(op.field, std::move(s));
  }
  return std::nullopt;
}

Reason op_catalog_delete(StoreDoc& doc, StoreClock& clock, uint64_t now, const CatalogDelete& op) {
  // Must come before the kind check, since is_catalog_kind accepts these two words as well.
  if (op.kind == "settings" || op.kind == "vuvudazid") return "notDeletable";
  if (!is_catalog_kind(op.kind)) return "unknownKind";
  if (op.id.empty()) return "emptyId";
  // The tombstone is set beside the fields, which stay. Deleting an id that was never set creates
  // an entry holding only the tombstone.
  Tombstone t{clock_tick(clock, now), {}};
  if (op.kind == "projects") project_entry_slot(doc.catalog, op.id).deleted = std::move(t);
  else catalog_entry_slot(doc.catalog, op.kind, op.id)->deleted = std::move(t);
  return std::nullopt;
}

Reason op_binding_set(StoreDoc& doc, StoreClock& clock, uint64_t now, BindingSet& op) {
  if (!is_engine_id(op.engine_id)) return "badEngineId";
  auto it = doc.catalog.projects.find(op.project_id);
  // A tombstoned project counts as unknown. The lookup uses find, so a binding never creates or
  // revives a project.
  if (it == doc.catalog.projects.end() || it->second.deleted) return "unknownProject";
  it->second.bindings.insert_or_assign(op.engine_id, Stamped{std::move(op.value), clock_tick(clock, now), {}});
  return std::nullopt;
}

Reason op_order_set(StoreDoc& doc, OrderSet& op) {
  OrderList* list = order_list(doc.catalog.order, op.list);
  if (!list) return "unknownList";
  if (op.id.empty()) return "emptyId";
  // No key means remove, and removing an id that has none is accepted. The id is not looked up
  // among the items themselves.
  if (!op.key) {
    list->erase(op.id);
    return std::nullopt;
  }
  if (op.key->empty()) return "emptyKey";
  list->insert_or_assign(op.id, std::move(*op.key));
  return std::nullopt;
}

Reason op_thread_upsert(StoreDoc& doc, uint64_t now, ThreadUpsert& op) {
  if (!op.record.is_object()) return "malformed";
  JsonObject& rec = op.record.get_object();
  auto idv = rec.find("id");
  if (idv == rec.end() || !idv->value().is_string() || idv->value().get_string().empty()) return "missingId";
  // Copied out because the record that holds the id is moved away below.
  std::string id(idv->value().get_string());
  if (op.project_id.empty()) return "emptyProjectId";
  if (rec.contains("order")) return "orderInRecord";
  if (auto it = doc.threads.find(id); it != doc.threads.end()) {
    // An upsert cannot move a thread to another project. Within the same project it replaces the
    // whole record, so fields left out are lost, while the owner is kept.
    if (it->second.project_id != op.project_id) return "duplicateThreadId";
    it->second.record = std::move(rec);
    it->second.updated_at = now;
    return std::nullopt;
  }
  ThreadEntry t;
  t.project_id = std::move(op.project_id);
  t.owner = Owner{"owned", doc.engine_id, std::nullopt, {}};
  t.record = std::move(rec);
  t.updated_at = now;
  doc.threads.emplace(std::move(id), std::move(t));
  return std::nullopt;
}

Reason op_thread_patch(StoreDoc& doc, uint64_t now, ThreadPatch& op) {
  auto it = doc.threads.find(op.id);
  if (it == doc.threads.end()) return "unknownThread";
  if (op.fields.contains("order")) return "orderInRecord";
  // A patch may repeat the thread's id but not change it, as the map key and the record's id must
  // agree.
  if (auto idv = op.fields.find("id"); idv != op.fields.end()) {
    if (!idv->value().is_string() || idv->value().get_string() != op.id) return "idChange";
  }
  // Null is stored like any other value; a patch has no way to remove a field.
  for (auto& kv : op.fields) it->second.record.insert_or_assign(kv.key(), std::move(kv.value()));
  it->second.updated_at = now;
  return std::nullopt;
}

// Cannot be refused: an unknown id is no error. The thread's order key goes too, so none is left
// behind for a missing thread.
void op_thread_delete(StoreDoc& doc, const ThreadDelete& op) {
  doc.threads.erase(op.id);
  doc.catalog.order.threads.erase(op.id);
}

Reason op_owner_set(StoreDoc& doc, uint64_t now, const OwnerSet& op) {
  auto it = doc.threads.find(op.id);
  if (it == doc.threads.end()) return "unknownThread";
  auto owner = json::from_value<Owner>(op.owner);
  if (!owner || owner->state.empty()) return "badOwner";
  it->second.owner = std::move(*owner);
  it->second.updated_at = now;
  return std::nullopt;
}

}  // namespace

// The index found here is used as the variant index, so kStoreOpWords and the alternatives of
// StoreOp must stay in the same order.
std::optional<size_t> op_kind_from_value(const boost::json::value& op) {
  if (!op.is_string()) return std::nullopt;
  std::string_view w(op.get_string().data(), op.get_string().size());
  for (size_t i = 0; i < std::size(kStoreOpWords); ++i) {
    if (kStoreOpWords[i] == w) return i;
  }
  return std::nullopt;
}

std::expected<StoreOp, std::string_view> store_op_decode(const boost::json::value& v) {
  if (!v.is_object()) return std::unexpected(std::string_view("malformed"));
  const auto& o = v.get_object();
  auto op = o.find("op");
  if (op == o.end() || !op->value().is_string()) return std::unexpected(std::string_view("malformed"));
  // Tested before the full decode, so an unknown word gives "unknownOp" even if other fields are
  // also wrong.
  if (!op_kind_from_value(op->value())) return std::unexpected(std::string_view("unknownOp"));
  auto r = json::from_value<StoreOp>(v);
  if (!r) return std::unexpected(std::string_view("malformed"));
  return std::move(*r);
}

boost::json::value store_op_write(const StoreOp& op) { return json::to_value(op); }

std::expected<void, OpInvalid> store_apply_ops(StoreDoc& doc, StoreClock& clock, uint64_t now_ms,
                                               std::span<const boost::json::value> ops) {
  // Decoding happens inside the loop, so if the third value is malformed the first two are already
  // applied and the index reported is 2.
  for (size_t i = 0; i < ops.size(); ++i) {
    auto op = store_op_decode(ops[i]);
    if (!op) return std::unexpected(OpInvalid{i, std::string(op.error())});
    Reason r = std::visit(
        [&](auto& o) -> Reason {
          using T = std::decay_t<decltype(o)>;
          // The operation is passed as non-const so that handlers can move values out of it. The
          // last branch takes whatever is left, today OwnerSet; a new kind needs its own branch
          // above it.
          if constexpr (std::is_same_v<T, CatalogSet>) return op_catalog_set(doc, clock, now_ms, o);
          else if constexpr (std::is_same_v<T, CatalogDelete>) return op_catalog_delete(doc, clock, now_ms, o);
          else if constexpr (std::is_same_v<T, BindingSet>) return op_binding_set(doc, clock, now_ms, o);
          else if constexpr (std::is_same_v<T, OrderSet>) return op_order_set(doc, o);
          else if constexpr (std::is_same_v<T, ThreadUpsert>) return op_thread_upsert(doc, now_ms, o);
          else if constexpr (std::is_same_v<T, ThreadPatch>) return op_thread_patch(doc, now_ms, o);
          else if constexpr (std::is_same_v<T, ThreadDelete>) {
            op_thread_delete(doc, o);
            return std::nullopt;
          } else return op_owner_set(doc, now_ms, o);
        },
        *op);
    if (r) return std::unexpected(OpInvalid{i, std::string(*r)});
  }
  return {};
}

}  // namespace quorrin::store
