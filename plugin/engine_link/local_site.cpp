#include "plugin/engine_link/local_site.h"

#include <mutex>

namespace quorrin::engine_link {

namespace {
std::mutex g_site_mu;
std::optional<LocalEngineSite> g_site;
}  // namespace

void engine_local_site_set(LocalEngineSite site) {
  std::lock_guard g(g_site_mu);
  g_site = std::move(site);
}

std::optional<LocalEngineSite> engine_local_site() {
  std::lock_guard g(g_site_mu);
  return g_site;
}

void engine_local_site_clear() {
  std::lock_guard g(g_site_mu);
  g_site.reset();
}

}  // namespace quorrin::engine_link
