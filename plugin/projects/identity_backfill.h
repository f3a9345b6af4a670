// The root commit of each project whose identity lacks one, filled in once
// at start-up so a project whose folder moves can later be matched on it.
//
// Once per start (`plugin/projects/identity_backfill`), the root commits of
// available projects whose identity lacks one are asked of git with no lock
// held (`clone::ProjectIdentityProbe`: sorted, joined with ","), then written
// into the identities still there in the locked document; an existing root
// commit is never replaced and no identity is made. It logs
// "project.identity_backfill anchored=N" when it wrote any.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

struct AppState;

struct IdentityBackfillItem {
  std::string project_id;
  std::filesystem::path folder;
};

// The projects worth asking: available, with an identity that lacks its
// root commit or its birth time; in project order.
std::vector<IdentityBackfillItem> identity_backfill_items(const vuvudazid::Vuvudazid& doc);

// Runs git on each folder with no lock held, then writes every missing root
// commit into the identity it still finds in the locked document. An
// existing root commit is never replaced; nothing else is touched.
void identity_backfill_task(AppState& st, std::vector<IdentityBackfillItem> items);

}  // namespace quorrin::agents
