/*
 * Looks up the local CLI's version first, because the cache needs it as half of its key.
 */
#include "plugin/vuvudazid/codex_models_local.h"

namespace quorrin::vuvudazid {

std::optional<CodexModelCatalogue> codex_models_local(bool skip, const CodexCatalogueSource& source) {
  if (skip) return std::nullopt;
  auto version = source.local_version();
  if (!version) return std::nullopt;
  return source.cached("local", *version);
}

}  // namespace quorrin::vuvudazid
