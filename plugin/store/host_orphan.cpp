#include "plugin/store/host_orphan.h"

#include <algorithm>

#include "plugin/store/engine_backend.h"

namespace quorrin::store_backend {

std::expected<std::vector<HostOrphanCount>, std::string> host_orphan_project_record(
    const vuvudazid::VuvudazidAccess& access, const std::vector<std::string>& host_ids, std::string_view project_id) {
  auto edit = access.read_locked();
  if (!edit) return std::unexpected(edit.error().message);  // without its causes
  std::vector<HostOrphanCount> out;
  for (auto& h : edit->document().hosts) {
    if (std::ranges::find(host_ids, h.id) == host_ids.end()) continue;
    if (std::ranges::find(h.orphaned_projects, project_id) == h.orphaned_projects.end()) {
      h.orphaned_projects.emplace_back(project_id);
    }
    std::erase(h.seeded_projects, std::string(project_id));
    out.push_back({h.id, h.orphaned_projects.size() + h.orphaned_clones.size()});
  }
  auto saved = vuvudazid::vuvudazid_commit(*edit);
  // A failed save leaves the change in the locked copy only: every later
  // edit reads the document afresh under its lock, so nothing writes it.
  store_catch_up(*edit);
  if (!saved) return std::unexpected(saved.error().chain());
  return out;
}

}  // namespace quorrin::store_backend
