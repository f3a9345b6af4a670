// Migration of the app's vuvudazid document (the text of `agents.json`)
// into a new store document for one engine, its logged form, and the
// round-trip check that tells whether two vuvudazid documents are the same
// for migration's purposes. Pure: no files, no state between calls.
//
// Nothing that export needs to write the document back is lost: keys the
// store does not model stay in open places (a project's "extra" field, a
// thread's record, the catalogue key "vuvudazidExtra"), and list positions
// and order values stay beside the entries ("v1Index", "v1Order",
// "v1Project"). Only the top-level "schemaVersion" and each project's
// "available" are dropped.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/doc.h"

namespace quorrin::store {

struct GitIdentity {
  std::optional<std::string> origin_url;
  std::optional<std::string> root_commit;
  bool operator==(const GitIdentity&) const = default;
};
constexpr auto json_record(std::type_identity<GitIdentity>) {
  using namespace quorrin::json;
  return record<GitIdentity>("struct GitIdentity", field("originUrl", &GitIdentity::origin_url, optional, null_absent),
                             field("rootCommit", &GitIdentity::root_commit, optional, null_absent));
}
// Keyed by project id (as the app sends them) or by project path (as the
// migration looks them up).
using GitIdentities = std::map<std::string, GitIdentity>;

struct MigrateRefusal {
  enum class Kind : uint8_t { unparseable, alreadyMigrated, duplicateThreadId, duplicateId, badEngineId };
  Kind kind = Kind::unparseable;
  std::string detail;             // unparseable: "notJson", "noProjects", ...
  uint64_t schema_version = 0;    // alreadyMigrated
  std::string list;               // duplicateId: "projects", "tasks", ...
  std::vector<std::string> ids;   // duplicateThreadId, duplicateId: ascending
  std::string_view word() const;
};

// An entry of a vuvudazid list: its non-empty id and its object.
struct IdEntry {
  std::string id;
  const JsonObject* object = nullptr;
};

std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid(std::string_view source, std::string_view engine_id,
                                                          uint64_t now_ms, bool import,
                                                          const GitIdentities& identities_by_path);
// The same, of `source` already parsed (with a depth of at most 512).
std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid_of(std::string_view source, const boost::json::value& parsed,
                                                             std::string_view engine_id, uint64_t now_ms, bool import,
                                                             const GitIdentities& identities_by_path);
// The same, and one "tillerd.store_migrate" line with `mode` as given.
std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid_logged(std::string_view source, std::string_view engine_id,
                                                                 uint64_t now_ms, bool import,
                                                                 const GitIdentities& identities_by_path,
                                                                 std::string_view mode);
// The same, of a document already parsed; none when it did not parse.
std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid_logged_of(std::string_view source,
                                                                    const boost::json::value* parsed,
                                                                    std::string_view engine_id, uint64_t now_ms,
                                                                    bool import, const GitIdentities& identities_by_path,
                                                                    std::string_view mode);

// A catalogue entry of every key but "id", each stamped by one tick.
Entry entry_from_object(const JsonObject& object, StoreClock& clock, uint64_t now_ms);
std::optional<double> v1_sort_value(const JsonObject& entry);
// Order keys aligned with `entries`: ranked (importance off), then spread.
std::vector<std::string> list_order_keys(std::span<const IdEntry> entries);
// Top-level keys other than the six the store models, in document order.
JsonObject vuvudazid_extra_keys(const JsonObject& top);

// Identities by project path, from identities by project id and the
// document's projects (a later project with the same path wins). Empty,
// without reading the bytes, when there are no identities.
GitIdentities cutover_git_identities_by_path(std::string_view vuvudazid_bytes, const GitIdentities& by_project_id);
// The same, of the document already parsed.
GitIdentities cutover_git_identities_by_path_of(const boost::json::value& vuvudazid,
                                                const GitIdentities& by_project_id);

boost::json::value normalize_for_roundtrip(const boost::json::value& v);
bool vuvudazid_docs_equivalent(const boost::json::value& a, const boost::json::value& b);

}  // namespace quorrin::store
