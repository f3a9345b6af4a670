// Store operations: the eight kinds of change a client sends in a batch,
// their JSON form, and the checks and the apply of one batch against a
// working copy of the document. A batch is applied in list order; the first
// refused operation stops it with its position and a reason word.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/store/doc.h"

namespace quorrin::store {

struct CatalogSet {
  std::string kind;
  std::string id;
  std::string field;
  boost::json::value value;
};
struct CatalogDelete {
  std::string kind;
  std::string id;
};
struct BindingSet {
  std::string project_id;
  std::string engine_id;
  boost::json::value value;
};
struct OrderSet {
  std::string list;
  std::string id;
  std::optional<std::string> key;  // none: remove the item's key
};
struct ThreadUpsert {
  boost::json::value record;
  std::string project_id;
};
struct ThreadPatch {
  std::string id;
  JsonObject fields;
};
struct ThreadDelete {
  std::string id;
};
struct OwnerSet {
  std::string id;
  boost::json::value owner;
};

using StoreOp =
    std::variant<CatalogSet, CatalogDelete, BindingSet, OrderSet, ThreadUpsert, ThreadPatch, ThreadDelete, OwnerSet>;

constexpr auto json_record(std::type_identity<CatalogSet>) {
  using namespace quorrin::json;
  return record<CatalogSet>("struct variant StoreOp::CatalogSet", field("kind", &CatalogSet::kind),
                            field("id", &CatalogSet::id, defaulted), field("field", &CatalogSet::field),
                            field("value", &CatalogSet::value, defaulted));
}
constexpr auto json_record(std::type_identity<CatalogDelete>) {
  using namespace quorrin::json;
  return record<CatalogDelete>("struct variant StoreOp::CatalogDelete", field("kind", &CatalogDelete::kind),
                               field("id", &CatalogDelete::id));
}
constexpr auto json_record(std::type_identity<BindingSet>) {
  using namespace quorrin::json;
  return record<BindingSet>("struct variant StoreOp::BindingSet", field("projectId", &BindingSet::project_id),
                            field("engineId", &BindingSet::engine_id), field("value", &BindingSet::value, defaulted));
}
constexpr auto json_record(std::type_identity<OrderSet>) {
  using namespace quorrin::json;
  return record<OrderSet>("struct variant StoreOp::OrderSet", field("list", &OrderSet::list),
                          field("id", &OrderSet::id), field("key", &OrderSet::key, optional, null_absent));
}
constexpr auto json_record(std::type_identity<ThreadUpsert>) {
  using namespace quorrin::json;
  return record<ThreadUpsert>("struct variant StoreOp::ThreadUpsert", field("record", &ThreadUpsert::record),
                              field("projectId", &ThreadUpsert::project_id));
}
constexpr auto json_record(std::type_identity<ThreadPatch>) {
  using namespace quorrin::json;
  return record<ThreadPatch>("struct variant StoreOp::ThreadPatch", field("id", &ThreadPatch::id),
                             field("fields", &ThreadPatch::fields, defaulted));
}
constexpr auto json_record(std::type_identity<ThreadDelete>) {
  using namespace quorrin::json;
  return record<ThreadDelete>("struct variant StoreOp::ThreadDelete", field("id", &ThreadDelete::id));
}
constexpr auto json_record(std::type_identity<OwnerSet>) {
  using namespace quorrin::json;
  return record<OwnerSet>("struct variant StoreOp::OwnerSet", field("id", &OwnerSet::id),
                          field("owner", &OwnerSet::owner));
}

inline constexpr std::string_view kStoreOpWords[] = {"catalogSet",   "catalogDelete", "bindingSet",   "orderSet",
                                                     "threadUpsert", "threadPatch",   "threadDelete", "ownerSet"};
constexpr auto json_union(std::type_identity<StoreOp>) {
  return json::tagged_union<StoreOp>("internally tagged enum StoreOp", "op", kStoreOpWords);
}

// The variant index of an "op" value: only an exact op word matches.
std::optional<size_t> op_kind_from_value(const boost::json::value& op);

// Reads one operation; refusal words "malformed" and "unknownOp".
std::expected<StoreOp, std::string_view> store_op_decode(const boost::json::value& v);
// {"op": word, then every field of the kind in order}; reads back the same.
boost::json::value store_op_write(const StoreOp& op);

struct OpInvalid {
  uint64_t index = 0;
  std::string reason;
  bool operator==(const OpInvalid&) const = default;
};

// Applies `ops` in order to the working document and clock; `now_ms` is
// taken once for the batch. On a refusal the working copies are left part
// way changed: the caller discards them.
std::expected<void, OpInvalid> store_apply_ops(StoreDoc& doc, StoreClock& clock, uint64_t now_ms,
                                               std::span<const boost::json::value> ops);

}  // namespace quorrin::store
