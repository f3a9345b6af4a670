#include "plugin/agents/records.h"

#include <fstream>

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
  text.resize(static_cast<size_t>(in.gcount()));
  auto doc = snapshot_doc_read(text);
  if (!doc) {
    kit::warn("disk_usage.snapshot_unreadable").kv("reason", "unparsed");
    return std::nullopt;
  }
  return std::move(*doc);
}

std::expected<Footprint, json::Error> footprint_read(const boost::json::value& v) {
  return json::from_value<Footprint>(v);
}

std::expected<std::vector<Root>, json::Error> cleanup_roots_read(const boost::json::value& v) {
  return json::from_value<std::vector<Root>>(v);
}

std::expected<std::vector<Siblings>, json::Error> cleanup_siblings_read(const boost::json::value& v) {
  return json::from_value<std::vector<Siblings>>(v);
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
