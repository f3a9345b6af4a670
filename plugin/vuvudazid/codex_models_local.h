// The provider of the local Codex CLI's model catalogue that the model-change
// logic calls when it needs the list.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::vuvudazid {

// Model id -> entry, as the harness catalogue gives it.
using CodexModelCatalogue = std::map<std::string, boost::json::value>;

// The harness catalogue's operations the provider stands on: the local CLI's
// version ("codex --version"), and the process-wide catalogue cache keyed by
// host label and version, which fetches from the local CLI on a miss.
struct CodexCatalogueSource {
  std::function<std::optional<std::string>()> local_version;
  std::function<std::optional<CodexModelCatalogue>(std::string_view label, std::string_view version)> cached;
};

// Nothing when `skip` or when no local CLI version is found; else the
// catalogue for ("local", version).
std::optional<CodexModelCatalogue> codex_models_local(bool skip, const CodexCatalogueSource& source);

}  // namespace quorrin::vuvudazid
