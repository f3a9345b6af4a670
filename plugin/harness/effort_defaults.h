// The default reasoning effort per Claude model, as fetched from the
// maker's service and cached in "effort-defaults.json": the check that turns
// a fetched or cached text into the model map, and the swap of the
// in-memory map when a new one differs.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorrin::harness {

using EffortModelMap = std::map<std::string, std::string>;  // model id -> level

// The map, or why the text is refused: "too large (<n> bytes)", "not the
// expected JSON: <reader message>", "unsupported schemaVersion <v>",
// "implausible model count <n>", "malformed model id", "unknown level for
// <model id>".
std::expected<EffortModelMap, std::string> effort_models_file_parse(std::string_view text);

struct EffortDefaultsCache {
  std::mutex mu;
  EffortModelMap models;  // under mu
};
// True when the new map differs from the cached one and took its place.
bool effort_defaults_cache_replace(EffortDefaultsCache& cache, EffortModelMap fresh);

}  // namespace quorrin::harness
