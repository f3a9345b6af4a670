// The store document: the engine's replicated copy of the user's projects,
// tasks, hosts, browser profiles, settings, list orders and chat threads,
// its two JSON forms (the bare document and the `store.json` file wrapper),
// and the hybrid logical clock whose stamps tell which write of a catalogue
// field is the latest.
//
// Every record keeps the keys it does not know, in read order, and writes
// them back after its known keys; maps keyed by id or name are written in
// ascending byte order of their keys. Every known key is written, empty or
// null, except the order lists of hosts and browser profiles, which are left
// out while they are empty. Store records are read only from JSON
// objects (never the positional array form other messages allow), and a
// known key given twice in one record makes the whole document invalid.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.h"
#include "base/json/write.h"

namespace quorrin::store {

using JsonObject = boost::json::object;

struct Stamped {
  boost::json::value value;
  std::string hlc;
  JsonObject extra;
  bool operator==(const Stamped&) const = default;
};

struct Tombstone {
  std::string hlc;
  JsonObject extra;
  bool operator==(const Tombstone&) const = default;
};

using FieldMap = std::map<std::string, Stamped>;

struct Entry {
  FieldMap fields;
  std::optional<Tombstone> deleted;
  JsonObject extra;
  bool operator==(const Entry&) const = default;
};

struct ProjectEntry {
  FieldMap fields;
  FieldMap bindings;  // engine id -> value that holds for that engine only
  std::optional<Tombstone> deleted;
  JsonObject extra;
  bool operator==(const ProjectEntry&) const = default;
};

struct Settings {
  FieldMap fields;
  JsonObject extra;
  bool operator==(const Settings&) const = default;
};

using OrderList = std::map<std::string, std::string>;  // record id -> order key

struct Order {
  OrderList projects;
  OrderList threads;
  OrderList tasks;
  OrderList hosts;
  OrderList browser_profiles;
  JsonObject extra;
  bool operator==(const Order&) const = default;
};

struct Catalog {
  std::map<std::string, ProjectEntry> projects;
  std::map<std::string, Entry> tasks;
  std::map<std::string, Entry> hosts;
  std::map<std::string, Entry> browser_profiles;
  Settings settings;
  Order order;
  JsonObject extra;
  bool operator==(const Catalog&) const = default;
};

struct Owner {
  std::string state;
  std::optional<std::string> engine_id;
  std::optional<std::string> host_id;
  JsonObject extra;
  bool operator==(const Owner&) const = default;
};

struct ThreadEntry {
  std::string project_id;
  Owner owner;
  JsonObject record;
  uint64_t updated_at = 0;
  JsonObject extra;
  bool operator==(const ThreadEntry&) const = default;
};

struct StoreDoc {
  uint64_t schema_version = 1;
  std::string engine_id;
  uint64_t revision = 0;
  boost::json::value migrated_from;  // null until filled from a vuvudazid file
  Catalog catalog;
  std::map<std::string, ThreadEntry> threads;
  JsonObject extra;
  bool operator==(const StoreDoc&) const = default;
};

// The counts an import of a vuvudazid document reports.
struct MigrateCounts {
  uint64_t projects = 0;
  uint64_t threads = 0;
  uint64_t local_threads = 0;
  uint64_t remote_threads = 0;
  uint64_t tasks = 0;
  uint64_t hosts = 0;
  uint64_t browser_profiles = 0;
  bool operator==(const MigrateCounts&) const = default;
};

// Field tables. Records are object-only: json_read below refuses the array
// form before the shared object reader runs.
constexpr auto json_record(std::type_identity<Stamped>) {
  using namespace quorrin::json;
  return record_keeping<Stamped>("struct Stamped", &Stamped::extra, field("value", &Stamped::value, defaulted),
                                 field("hlc", &Stamped::hlc));
}
constexpr auto json_record(std::type_identity<Tombstone>) {
  using namespace quorrin::json;
  return record_keeping<Tombstone>("struct Tombstone", &Tombstone::extra, field("hlc", &Tombstone::hlc));
}
constexpr auto json_record(std::type_identity<Entry>) {
  using namespace quorrin::json;
  return record_keeping<Entry>("struct Entry", &Entry::extra, field("fields", &Entry::fields, defaulted),
                               field("deleted", &Entry::deleted, optional, null_absent));
}
constexpr auto json_record(std::type_identity<ProjectEntry>) {
  using namespace quorrin::json;
  return record_keeping<ProjectEntry>("struct ProjectEntry", &ProjectEntry::extra,
                                      field("fields", &ProjectEntry::fields, defaulted),
                                      field("bindings", &ProjectEntry::bindings, defaulted),
                                      field("deleted", &ProjectEntry::deleted, optional, null_absent));
}
constexpr auto json_record(std::type_identity<Settings>) {
  using namespace quorrin::json;
  return record_keeping<Settings>("struct Settings", &Settings::extra, field("fields", &Settings::fields, defaulted));
}
constexpr auto json_record(std::type_identity<Order>) {
  using namespace quorrin::json;
  return record_keeping<Order>("struct Order", &Order::extra, field("projects", &Order::projects, defaulted),
                               field("threads", &Order::threads, defaulted), field("tasks", &Order::tasks, defaulted),
                               field("hosts", &Order::hosts, defaulted, omit_absent),
                               field("browserProfiles", &Order::browser_profiles, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<Catalog>) {
  using namespace quorrin::json;
  return record_keeping<Catalog>(
      "struct Catalog", &Catalog::extra, field("projects", &Catalog::projects, defaulted),
      field("tasks", &Catalog::tasks, defaulted), field("hosts", &Catalog::hosts, defaulted),
      field("browserProfiles", &Catalog::browser_profiles, defaulted), field("settings", &Catalog::settings, defaulted),
      field("order", &Catalog::order, defaulted));
}
constexpr auto json_record(std::type_identity<Owner>) {
  using namespace quorrin::json;
  return record_keeping<Owner>("struct Owner", &Owner::extra, field("state", &Owner::state),
                               field("engineId", &Owner::engine_id, optional, null_absent),
                               field("hostId", &Owner::host_id, optional, null_absent));
}
constexpr auto json_record(std::type_identity<ThreadEntry>) {
  using namespace quorrin::json;
  return record_keeping<ThreadEntry>("struct ThreadEntry", &ThreadEntry::extra,
                                     field("projectId", &ThreadEntry::project_id), field("owner", &ThreadEntry::owner),
                                     field("record", &ThreadEntry::record, defaulted),
                                     field("updatedAt", &ThreadEntry::updated_at, defaulted));
}
constexpr auto json_record(std::type_identity<StoreDoc>) {
  using namespace quorrin::json;
  return record_keeping<StoreDoc>(
      "struct StoreDoc", &StoreDoc::extra, field("schemaVersion", &StoreDoc::schema_version),
      field("engineId", &StoreDoc::engine_id, defaulted), field("revision", &StoreDoc::revision, defaulted),
      field("migratedFrom", &StoreDoc::migrated_from, defaulted), field("catalog", &StoreDoc::catalog, defaulted),
      field("threads", &StoreDoc::threads, defaulted));
}
constexpr auto json_record(std::type_identity<MigrateCounts>) {
  using namespace quorrin::json;
  return record<MigrateCounts>(
      "struct MigrateCounts", field("projects", &MigrateCounts::projects), field("threads", &MigrateCounts::threads),
      field("localThreads", &MigrateCounts::local_threads), field("remoteThreads", &MigrateCounts::remote_threads),
      field("tasks", &MigrateCounts::tasks), field("hosts", &MigrateCounts::hosts),
      field("browserProfiles", &MigrateCounts::browser_profiles));
}

template <class T>
concept ObjectOnly = std::is_same_v<T, Stamped> || std::is_same_v<T, Tombstone> || std::is_same_v<T, Entry> ||
                     std::is_same_v<T, ProjectEntry> || std::is_same_v<T, Settings> || std::is_same_v<T, Order> ||
                     std::is_same_v<T, Catalog> || std::is_same_v<T, Owner> || std::is_same_v<T, ThreadEntry> ||
                     std::is_same_v<T, StoreDoc>;

template <class C, ObjectOnly T>
json::Result json_read(const C& c, T& out) {
  if (c.kind() != json::Kind::object)
    return std::unexpected(json::Error::invalid_type(c.found(), json::record_of<T>.name));
  return json::read_record_object(c, out);
}

// Each record's JSON value, for the bare document and the merge ops.
template <class T>
boost::json::value to_value(const T& r) {
  return json::to_value(r);
}
template <class T>
std::expected<T, json::Error> from_value(const boost::json::value& v) {
  return json::from_value<T>(v);
}

// Clock values: "<13-digit ms wall>-<4 lowercase hex counter>-<node>".
struct ClockValue {
  uint64_t wall = 0;
  uint16_t counter = 0;
  auto operator<=>(const ClockValue&) const = default;
};

struct StoreClock {
  std::optional<ClockValue> last;
  std::string node;  // hlc_node of the running engine
};

std::optional<ClockValue> hlc_parse(std::string_view text);
std::string hlc_node(std::string_view engine_id);
std::string hlc_text(uint64_t wall, uint16_t counter, std::string_view node);
// Issues the next value after the clock's last one (strictly increasing even
// when the system clock stands still or steps back) and records it.
std::string clock_tick(StoreClock& clock, uint64_t now_ms);

// Every clock stamp the catalogue holds.
std::vector<std::string_view> catalog_clock_stamps(const Catalog& catalog);
// Raises `clock` to the greatest well-formed stamp of `catalog`.
void clock_raise_to_catalog(StoreClock& clock, const Catalog& catalog);
StoreClock clock_from_doc(const StoreDoc& doc, const std::optional<std::string>& hlc_high,
                          std::string_view own_engine_id);

StoreDoc store_doc_new(std::string_view engine_id);
boost::json::value store_doc_to_json(const StoreDoc& doc);
// The snapshot reply's "store" member: the bare document.
inline boost::json::value store_state_value(const StoreDoc& doc) { return store_doc_to_json(doc); }

// The text of `store.json`: {"format":1,"hlcHigh":…,"store":…}, compact.
std::string store_file_text(const StoreDoc& doc, const StoreClock& clock);

struct ParsedStoreFile {
  StoreDoc doc;
  std::optional<std::string> hlc_high;
};
// Reason words "unparsable" and "invalid".
std::expected<ParsedStoreFile, std::string_view> store_file_parse(std::string_view bytes);

// Whether the store holds anything an import must not overwrite: a thread,
// a project, task, host or browser profile entry (deleted ones too), or a
// settings field. Order lists and unknown keys do not count.
bool store_holds_data(const StoreDoc& doc);

std::optional<MigrateCounts> migrate_counts_of(const StoreDoc& doc);
boost::json::value migrate_counts_value(const MigrateCounts& c);

bool is_engine_id(std::string_view id);

}  // namespace quorrin::store
