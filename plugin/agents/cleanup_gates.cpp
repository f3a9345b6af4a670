#include "plugin/agents/cleanup_gates.h"

#include "plugin/agents/records.h"

namespace quorrin::agents {

std::optional<std::string> cleanup_in_progress_check(const vuvudazid::Vuvudazid& doc, std::string_view project_id) {
  for (const auto& m : cleanup_markers_load(doc.settings.extra.find("cleanupMarkers")))
    if (m.marker.footprint.project == project_id) return std::string(kCleanupInProgress);
  return std::nullopt;
}

}  // namespace quorrin::agents
