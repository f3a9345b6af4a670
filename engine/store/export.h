// Export of a store document back into the app's vuvudazid layout (the
// version-1 `agents.json`). Pure. Records the file layout cannot hold are
// returned as references beside the document, never dropped silently.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include "engine/store/doc.h"

namespace quorrin::store {

struct VuvudazidExport {
  boost::json::value document;
  std::vector<std::string> left_out;  // "project:<id>", then "thread:<id>"
};

VuvudazidExport export_vuvudazid_document(const StoreDoc& doc);

// Non-deleted entries of one kind: keyed ones by key (then id), then the
// unkeyed ones by id.
std::vector<std::pair<const std::string*, const Entry*>> catalog_entries_in_order(
    const std::map<std::string, Entry>& entries, const OrderList& order);

// {"id": id, then every field in name order}; a field named "id" overrides.
JsonObject entry_record_object(const std::string& id, const FieldMap& fields);

}  // namespace quorrin::store
