/*
 * Turns JSON text, a snapshot file or an already parsed settings value into the plugin's records,
 * and words the errors for UI command arguments. The disk usage path has two steps:
 * disk_usage_snapshot_read loads the file and hands its text to snapshot_doc_read, then
 * disk_usage_snapshot_index picks entries out of the document the caller still holds. No state is
 * kept between calls. Reading a document does not check its schema version, so the index step has
 * to.
 */
#include "plugin/agents/records.h"

#include <chrono>
#include <fstream>
#include <map>

#include "kit/log.h"

namespace quorrin::agents {

std::expected<SharedCache, json::Error> quota_cache_record_read(std::string_view text) {
  return json::from_text<SharedCache>(text);
}

std::expected<SnapshotDoc, json::Error> snapshot_doc_read(std::string_view text) {
  return json::from_text<SnapshotDoc>(text);
}

std::optional<SnapshotDoc> disk_usage_snapshot_read(const std::filesystem::path& file) {
  // The file is ours and small; a cap keeps a damaged one from filling memory.
  constexpr std::uintmax_t kMax = 64u << 20;
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMax) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  // A file that shrank after its size was taken ends the read early, which sets eofbit and failbit
  // but not badbit; cutting to gcount keeps padding zeros out of the parser.
  text.resize(static_cast<size_t>(in.gcount()));
  auto doc = snapshot_doc_read(text);
  if (!doc) {
    kit::warn("disk_usage.snapshot_unreadable").kv("reason", "unparsed");
    return std::nullopt;
  }
  return std::move(*doc);
}

std::vector<const PersistedUsage*> disk_usage_snapshot_index(const SnapshotDoc& doc, int64_t now, int64_t max_age) {
  std::vector<const PersistedUsage*> out;
  if (doc.schema_version != 2) return out;
  std::map<std::string_view, size_t> seen;
  // The count needs a full pass of its own, since the first of two entries for an agent must be
  // dropped too.
  for (const auto& e : doc.entries) ++seen[e.agent_id];
  for (const auto& e : doc.entries) {
    if (seen[e.agent_id] != 1) continue;
    // Wide enough that a far-off computedAt cannot wrap into range.
    const __int128 age = static_cast<__int128>(now) - e.computed_at;
    if (age < 0 || age > max_age) continue;
    auto inv = doc.invalidations.find(e.agent_id);
    // With an invalidation count of 2, an entry of generation 1 is dropped and one of generation 2
    // stays.
    if (e.generation != (inv == doc.invalidations.end() ? 0 : inv->second.count)) continue;
    out.push_back(&e);
  }
  return out;
}

uint64_t disk_usage_clock() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::vector<KeyedMarker> cleanup_markers_load(const boost::json::value* setting) {
  std::vector<KeyedMarker> out;
  if (!setting || !setting->is_object()) return out;
  for (const auto& kv : setting->get_object()) {
    auto m = json::from_value<CleanupMarker>(kv.value());
    // A phase this build does not know makes the marker unreadable.
    if (!m || (m->phase != "preflight" && m->phase != "deleting")) continue;
    out.push_back({std::string(kv.key()), std::move(*m)});
  }
  return out;
}

std::string command_arg_error(std::string_view command, std::string_view key, const json::Error& e) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + e.message();
}

std::string command_arg_missing(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace quorrin::agents
