/*
 * Fills in missing root commits in two phases: git is asked first, working on copies of the ids
 * and folders, and then a single document edit writes the answers. The document may change in
 * between, so each answer is matched to its project again by id inside the edit.
 */
#include "plugin/projects/identity_backfill.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/clone/git_config.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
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
  // Without an answer there is nothing to write, so the document is not opened at all.
  if (found.empty()) return;

  // Set once the edit's body runs, which tells a document that could not be opened from a failure
  // after that.
  bool opened = false;
  uint64_t anchored = 0;
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    opened = true;
    for (const auto& [id, roots] : found) {
      auto p = std::ranges::find_if(doc.projects, [&](const vz::Project& x) { return x.id == id; });
      if (p == doc.projects.end() || !p->identity || p->identity->root_commit) continue;
      p->identity->root_commit = roots;
      ++anchored;
    }
    // Nothing is saved when every project found has gone or gained a root commit meanwhile.
    persist = anchored > 0;
    return {};
  });
  if (!r && !opened) kit::warn("project.identity_backfill lock_failed").kv("err", r.error());
  else if (!r) kit::warn("project.identity_backfill save_failed").kv("err", r.error());
  else if (anchored > 0) kit::info("project.identity_backfill").kv("anchored", anchored);
}

}  // namespace quorrin::agents
