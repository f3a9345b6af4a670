#include "plugin/projects/identity_backfill.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/clone/git_config.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::agents {

namespace vz = vuvudazid;

std::vector<IdentityBackfillItem> identity_backfill_items(const vz::Vuvudazid& doc) {
  std::vector<IdentityBackfillItem> out;
  for (const auto& p : doc.projects)
    if (p.available && p.identity && (!p.identity->root_commit || !p.identity->birth_ns))
      out.push_back({p.id, p.path});
  return out;
}

void identity_backfill_task(AppState& st, std::vector<IdentityBackfillItem> items) {
  std::vector<std::pair<std::string, std::filesystem::path>> candidates;
  candidates.reserve(items.size());
  for (auto& i : items) candidates.emplace_back(std::move(i.project_id), std::move(i.folder));
  std::vector<std::pair<std::string, std::string>> found;
  clone::ProjectIdentityProbe probe(std::move(candidates));
  while (auto r = probe.next()) found.push_back(std::move(*r));
  if (found.empty()) return;

  auto access = vz::vuvudazid_locate(st.vuvudazid_context());
  if (!access) {
    kit::warn("project.identity_backfill lock_failed").kv("err", access.error().message);
    return;
  }
  uint64_t anchored = 0;
  std::optional<std::string> save_err;
  {
    auto edit = access->read_locked();
    if (!edit) {
      kit::warn("project.identity_backfill lock_failed").kv("err", edit.error().message);
      return;
    }
    auto& projects = edit->document().projects;
    for (const auto& [id, roots] : found) {
      auto p = std::find_if(projects.begin(), projects.end(), [&](const vz::Project& x) { return x.id == id; });
      if (p == projects.end() || !p->identity || p->identity->root_commit) continue;
      p->identity->root_commit = roots;
      ++anchored;
    }
    if (anchored > 0)
      if (auto c = vz::vuvudazid_commit(*edit); !c) save_err = c.error().message;
  }
  (void)access->read();
  if (anchored == 0) return;
  if (save_err) kit::warn("project.identity_backfill save_failed").kv("err", *save_err);
  else kit::info("project.identity_backfill").kv("anchored", anchored);
}

}  // namespace quorrin::agents
