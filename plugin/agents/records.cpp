#include "plugin/agents/records.h"

namespace quorrin::agents {

std::expected<SharedCache, json::Error> quota_cache_record_read(std::string_view text) {
  return json::from_text<SharedCache>(text);
}

std::expected<SnapshotDoc, json::Error> snapshot_doc_read(std::string_view text) {
  return json::from_text<SnapshotDoc>(text);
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
    if (!m) continue;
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
