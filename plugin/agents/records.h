// The records the agents plugin reads that are not part of the vuvudazid
// document: the quota cache, the disk usage snapshot, cleanup markers, files
// other programs and app instances write, and the records inside UI command
// arguments.
//
// Each record is declared once in a field table (base/json), so every one of
// them is read, and fails, by the same reader: the type-mismatch text names
// the record ("struct QuotaWindow"), a record with a field count also takes
// its fields as an array in declaration order, and a record read from text
// reports where the reader stood. Readers here only read; what a caller does
// with a failure (give up the record, log a fixed word) is the caller's.
//
// `plugin/agents/records.h` declares the records the plugin reads that are
// not the vuvudazid document's (quota cache, disk usage snapshot, cleanup
// markers, files other programs and app instances write, records inside UI
// command arguments) in field tables like every other record, so their reader
// errors ("invalid type: integer `7`, expected struct ThreadRequest at line 1
// column 1", the short-array text, "variant identifier" for enumeration
// words) come out of `base/json/error.cpp`. A record with a field count takes
// the array form; one read from text carries the position, one read from an
// already parsed value (agents.json, command arguments) does not. UI command
// arguments go through `command_arg<T>`, which wraps a reader failure as
// "invalid args `key` for command `name`: ..." and an absent argument as
// "command name missing required key key".
//
// Parts of the plugin that need services not built yet take them as small
// interfaces or values the owning subsystem will supply: `HarnessFacts` (the
// harness descriptor and feature matrix, for new agent records).
// `plugin/proc` shares the engine's
// `ps` parser and tree walk (`engine/fleet/proctree`) and runs `ps` through
// the kit's runner; `plugin/tmux` runs its pane verbs through the transports'
// tmux command lines.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.h"
#include "base/json/write.h"

namespace quorrin::agents {

// ---- quota cache ----

struct QuotaWindow {
  double percent = 0;
  std::optional<std::string> resets_at;
  std::optional<std::string> label;
  bool operator==(const QuotaWindow&) const = default;
};

struct QuotaSnapshot {
  std::optional<QuotaWindow> five_hour;
  std::optional<QuotaWindow> seven_day;
  std::optional<QuotaWindow> scoped;
  uint64_t age_ms = 0;
  bool operator==(const QuotaSnapshot&) const = default;
};

// The times are absent (null in the file) until the first fetch or attempt.
struct SharedCache {
  std::optional<uint64_t> retry_after_ms;
  std::optional<uint64_t> fetched_at_ms;
  std::optional<uint64_t> attempted_at_ms;
  uint32_t failures = 0;
  std::optional<QuotaSnapshot> snapshot;
};

constexpr auto json_record(std::type_identity<QuotaWindow>) {
  using namespace json;
  return record<QuotaWindow>("struct QuotaWindow", field("percent", &QuotaWindow::percent),
                             field("resetsAt", &QuotaWindow::resets_at, defaulted, null_absent),
                             field("label", &QuotaWindow::label, defaulted, null_absent));
}

constexpr auto json_record(std::type_identity<QuotaSnapshot>) {
  using namespace json;
  return record<QuotaSnapshot>("struct QuotaSnapshot",
                               field("fiveHour", &QuotaSnapshot::five_hour, defaulted, null_absent),
                               field("sevenDay", &QuotaSnapshot::seven_day, defaulted, null_absent),
                               field("scoped", &QuotaSnapshot::scoped, defaulted, null_absent),
                               field("ageMs", &QuotaSnapshot::age_ms, defaulted));
}

constexpr auto json_record(std::type_identity<SharedCache>) {
  using namespace json;
  return record<SharedCache>("struct SharedCache", field("retryAfterMs", &SharedCache::retry_after_ms, defaulted, null_absent),
                             field("fetchedAtMs", &SharedCache::fetched_at_ms, defaulted, null_absent),
                             field("attemptedAtMs", &SharedCache::attempted_at_ms, defaulted, null_absent),
                             field("failures", &SharedCache::failures, defaulted),
                             field("snapshot", &SharedCache::snapshot, defaulted, null_absent));
}

// ---- disk usage snapshot (disk-usage-snapshot.json) ----

struct CloneId {
  uint64_t birth_ns = 0;
  bool operator==(const CloneId&) const = default;
};

struct PersistedUsage {
  std::string agent_id;
  std::string path;
  CloneId clone_id;
  uint64_t diverged_bytes = 0;
  uint64_t cache_bytes = 0;
  int64_t computed_at = 0;
  uint64_t generation = 0;
  bool operator==(const PersistedUsage&) const = default;
};

struct Invalidation {
  uint64_t count = 0;
  int64_t at = 0;
  bool operator==(const Invalidation&) const = default;
};

// Text key to invalidation, ordered by key; an object only.
using Invalidations = std::map<std::string, Invalidation>;

struct SnapshotDoc {
  uint32_t schema_version = 0;
  Invalidations invalidations;
  std::vector<PersistedUsage> entries;
};

constexpr auto json_record(std::type_identity<CloneId>) {
  using namespace json;
  return record<CloneId>("struct CloneId", field("birthNs", &CloneId::birth_ns));
}

constexpr auto json_record(std::type_identity<PersistedUsage>) {
  using namespace json;
  return record<PersistedUsage>("struct PersistedUsage", field("agentId", &PersistedUsage::agent_id),
                                field("path", &PersistedUsage::path), field("cloneId", &PersistedUsage::clone_id),
                                field("divergedBytes", &PersistedUsage::diverged_bytes),
                                field("cacheBytes", &PersistedUsage::cache_bytes),
                                field("computedAt", &PersistedUsage::computed_at),
                                field("generation", &PersistedUsage::generation));
}

constexpr auto json_record(std::type_identity<Invalidation>) {
  using namespace json;
  return record<Invalidation>("struct Invalidation", field("count", &Invalidation::count),
                              field("at", &Invalidation::at));
}

constexpr auto json_record(std::type_identity<SnapshotDoc>) {
  using namespace json;
  return record<SnapshotDoc>("struct SnapshotDoc", field("schemaVersion", &SnapshotDoc::schema_version),
                             field("invalidations", &SnapshotDoc::invalidations, defaulted),
                             field("entries", &SnapshotDoc::entries, defaulted));
}

// ---- cleanup markers (the `cleanupMarkers` object of agents.json) ----

struct Root {
  std::string path;
  bool if_empty = false;
  bool operator==(const Root&) const = default;
};

struct Siblings {
  std::string dir;
  std::string prefix;
  bool operator==(const Siblings&) const = default;
};

struct Footprint {
  std::string host;
  std::vector<Root> roots;
  std::vector<Siblings> siblings;
  std::optional<std::string> project;
  bool operator==(const Footprint&) const = default;
};

struct CleanupMarker {
  std::string phase;
  std::string owner_instance;
  std::string operation_id;
  Footprint footprint;
  std::vector<std::string> inherited_operations;
};

constexpr auto json_record(std::type_identity<Root>) {
  using namespace json;
  return record<Root>("struct Root", field("path", &Root::path), field("ifEmpty", &Root::if_empty, defaulted, only_true));
}

constexpr auto json_record(std::type_identity<Siblings>) {
  using namespace json;
  return record<Siblings>("struct Siblings", field("dir", &Siblings::dir), field("prefix", &Siblings::prefix));
}

constexpr auto json_record(std::type_identity<Footprint>) {
  using namespace json;
  return record<Footprint>("struct Footprint", field("host", &Footprint::host), field("roots", &Footprint::roots),
                           field("siblings", &Footprint::siblings, defaulted, omit_absent),
                           field("project", &Footprint::project, defaulted, omit_absent));
}

constexpr auto json_record(std::type_identity<CleanupMarker>) {
  using namespace json;
  return record<CleanupMarker>("struct CleanupMarker", field("ownerInstance", &CleanupMarker::owner_instance),
                               field("operationId", &CleanupMarker::operation_id),
                               field("phase", &CleanupMarker::phase),
                               field("footprint", &CleanupMarker::footprint),
                               field("inheritedOperations", &CleanupMarker::inherited_operations, defaulted, omit_absent));
}

// ---- files other programs and app instances write ----

// A thread request another program drops: the array form takes title,
// prompt, projectRemote, projectPath in that order, the last two optional.
struct ThreadRequest {
  std::string title;
  std::string prompt;
  std::optional<std::string> project_remote;
  std::optional<std::string> project_path;
};

// The `state` word of a mod status file.
enum class ModState : uint8_t { ready, error, not_loaded };
inline constexpr std::string_view kModStateWords[] = {"ready", "error", "notLoaded"};
constexpr const auto& page_words(std::type_identity<ModState>) { return kModStateWords; }

// One status of a project mod for one agent, as the mod (or the app, for a
// mod that stayed silent) writes it: every key written, null when absent.
struct ModStatus {
  std::string agent_id;
  std::string plugin;
  ModState state = ModState::not_loaded;
  std::optional<std::string> event;
  std::optional<std::string> message;
  std::optional<std::string> session_id;
  std::string at;  // RFC 3339
};

struct DeclarationBody {
  std::string instance_id;
  std::string flavor;
  std::string build;
  uint32_t pid = 0;
};

struct Pin {
  std::string build;
  std::string build_id;
  std::string bundle_path;
};

// The models list fetched for effort defaults.
struct Wire {
  uint32_t schema_version = 0;
  std::vector<boost::json::value> models;
};

struct MatrixCell {
  std::string status;
};

struct MatrixFeature {
  std::string id;
  std::optional<std::string> app_disabled;  // why the feature is off app-wide; null or absent: it is not
  std::map<std::string, MatrixCell> support;  // harness id -> cell
};

constexpr auto json_record(std::type_identity<ThreadRequest>) {
  using namespace json;
  return record<ThreadRequest>("struct ThreadRequest", field("title", &ThreadRequest::title),
                               field("prompt", &ThreadRequest::prompt),
                               field("projectRemote", &ThreadRequest::project_remote, defaulted),
                               field("projectPath", &ThreadRequest::project_path, defaulted));
}

template <class C>
json::Result json_read(const C& c, ModState& out) {
  if (c.kind() != json::Kind::string) return std::unexpected(json::Error::invalid_type(c.found(), "variant identifier"));
  for (size_t i = 0; i < std::size(kModStateWords); ++i) {
    if (c.str() == kModStateWords[i]) {
      out = static_cast<ModState>(i);
      return {};
    }
  }
  return std::unexpected(json::Error::unknown_variant(c.str(), kModStateWords, std::size(kModStateWords)));
}
template <class S>
void json_write(S& s, const ModState& m) {
  json::write_string(s, kModStateWords[static_cast<size_t>(m)]);
}

constexpr auto json_record(std::type_identity<ModStatus>) {
  using namespace json;
  return record<ModStatus>("struct ModStatus", field("agentId", &ModStatus::agent_id),
                           field("plugin", &ModStatus::plugin), field("state", &ModStatus::state),
                           field("event", &ModStatus::event, defaulted, null_absent),
                           field("message", &ModStatus::message, defaulted, null_absent),
                           field("sessionId", &ModStatus::session_id, defaulted, null_absent),
                           field("at", &ModStatus::at));
}

constexpr auto json_record(std::type_identity<DeclarationBody>) {
  using namespace json;
  return record<DeclarationBody>("struct DeclarationBody", field("instanceId", &DeclarationBody::instance_id),
                                 field("flavor", &DeclarationBody::flavor), field("build", &DeclarationBody::build),
                                 field("pid", &DeclarationBody::pid));
}

constexpr auto json_record(std::type_identity<Pin>) {
  using namespace json;
  return record<Pin>("struct Pin", field("build", &Pin::build), field("buildId", &Pin::build_id),
                     field("bundlePath", &Pin::bundle_path));
}

constexpr auto json_record(std::type_identity<Wire>) {
  using namespace json;
  return record<Wire>("struct Wire", field("schemaVersion", &Wire::schema_version),
                      field("models", &Wire::models));
}

constexpr auto json_record(std::type_identity<MatrixCell>) {
  using namespace json;
  return record<MatrixCell>("struct MatrixCell", field("status", &MatrixCell::status));
}

constexpr auto json_record(std::type_identity<MatrixFeature>) {
  using namespace json;
  return record<MatrixFeature>("struct MatrixFeature", field("id", &MatrixFeature::id),
                               field("appDisabled", &MatrixFeature::app_disabled, defaulted),
                               field("support", &MatrixFeature::support, defaulted));
}

// ---- records inside UI command arguments (no field has a default) ----

struct KeyChoice {
  std::string name;
  bool copy = false;
};

struct CssRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Bounds&) const = default;
};

struct McpTabJson {
  std::string id;
  bool active = false;
  std::string title;
  std::string url;
};

struct HolderId {
  uint32_t pid = 0;
  std::string start;
};

constexpr auto json_record(std::type_identity<KeyChoice>) {
  using namespace json;
  return record<KeyChoice>("struct KeyChoice", field("name", &KeyChoice::name), field("copy", &KeyChoice::copy));
}

constexpr auto json_record(std::type_identity<CssRect>) {
  using namespace json;
  return record<CssRect>("struct CssRect", field("x", &CssRect::x), field("y", &CssRect::y),
                         field("width", &CssRect::width), field("height", &CssRect::height));
}

constexpr auto json_record(std::type_identity<Bounds>) {
  using namespace json;
  return record<Bounds>("struct Bounds", field("x", &Bounds::x), field("y", &Bounds::y),
                        field("width", &Bounds::width), field("height", &Bounds::height));
}

constexpr auto json_record(std::type_identity<McpTabJson>) {
  using namespace json;
  return record<McpTabJson>("struct McpTabJson", field("id", &McpTabJson::id), field("active", &McpTabJson::active),
                            field("title", &McpTabJson::title), field("url", &McpTabJson::url));
}

constexpr auto json_record(std::type_identity<HolderId>) {
  using namespace json;
  return record<HolderId>("struct HolderId", field("pid", &HolderId::pid), field("start", &HolderId::start));
}

// ---- readers of the records' own Parts ----

// The `snapshot` value of a quota cache record (and one of its windows):
// null is an absent snapshot (window).
template <class C>
std::expected<std::optional<QuotaSnapshot>, json::Error> quota_snapshot_read(const C& c) {
  return json::read_as<std::optional<QuotaSnapshot>>(c);
}
template <class C>
std::expected<std::optional<QuotaWindow>, json::Error> quota_window_read(const C& c) {
  return json::read_as<std::optional<QuotaWindow>>(c);
}
// One quota cache record from its text; any error makes it unreadable.
std::expected<SharedCache, json::Error> quota_cache_record_read(std::string_view text);

template <class C>
std::expected<PersistedUsage, json::Error> persisted_usage_read(const C& c) {
  return json::read_as<PersistedUsage>(c);
}
template <class C>
std::expected<CloneId, json::Error> clone_id_read(const C& c) {
  return json::read_as<CloneId>(c);
}
template <class C>
std::expected<Invalidations, json::Error> invalidations_read(const C& c) {
  return json::read_as<Invalidations>(c);
}
// disk-usage-snapshot.json from its text.
std::expected<SnapshotDoc, json::Error> snapshot_doc_read(std::string_view text);
// The snapshot file: none, silently, when it cannot be read; none and
// "disk_usage.snapshot_unreadable reason=unparsed" when its text does not
// read (the reader's message is not logged).
std::optional<SnapshotDoc> disk_usage_snapshot_read(const std::filesystem::path& file);
// The entries that may still be trusted, in file order, pointing into `doc`
// (which must outlive them): none unless the schema is 2; an agent listed
// twice drops both; 0 <= now - computedAt <= max_age; the generation equal
// to the agent's invalidation count (0 without a record).
std::vector<const PersistedUsage*> disk_usage_snapshot_index(const SnapshotDoc& doc, int64_t now, int64_t max_age);
// Now in whole seconds since the epoch, 0 before it: the disk usage state's clock.
uint64_t disk_usage_clock();

struct KeyedMarker {
  std::string key;
  CleanupMarker marker;
};
// Every readable marker of a `cleanupMarkers` object, in key order as held;
// unreadable ones are left out. No value, or one that is not an object,
// gives none.
std::vector<KeyedMarker> cleanup_markers_load(const boost::json::value* setting);

// ---- UI command arguments ----

// Reads the argument `key` of `command` from the command's parsed arguments.
// A failed read is "invalid args `key` for command `command`: " and the
// reader's message (no position: the value was parsed before); an absent
// argument "command <command> missing required key <key>".
std::string command_arg_error(std::string_view command, std::string_view key, const json::Error& e);
std::string command_arg_missing(std::string_view command, std::string_view key);

template <class T>
std::expected<T, std::string> command_arg(const boost::json::object& args, std::string_view command,
                                          std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(command_arg_missing(command, key));
  auto r = json::from_value<T>(it->value());
  if (!r) return std::unexpected(command_arg_error(command, key, r.error()));
  return std::move(*r);
}

}  // namespace quorrin::agents
