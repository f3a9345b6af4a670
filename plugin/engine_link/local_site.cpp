/*
 * Writes and copies out the site under one mutex, so a reader's port and token belong together.
 */
#include "plugin/engine_link/local_site.h"

namespace quorrin::engine_link {

void engine_local_site_set(LocalSiteRecord& r, LocalEngineSite site) {
  std::lock_guard g(r.mu);
  r.site = std::move(site);
}

std::optional<LocalEngineSite> engine_local_site(LocalSiteRecord& r) {
  std::lock_guard g(r.mu);
  return r.site;
}

}  // namespace quorrin::engine_link
