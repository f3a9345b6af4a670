#include "plugin/harness/effort_defaults.h"

#include <array>
#include <cstdint>

#include "base/json/fields.h"
#include "base/json/read.h"

namespace quorrin::harness {

namespace {

struct EffortModelsFile {
  uint64_t schema_version = 0;
  EffortModelMap models;
};

constexpr auto json_record(std::type_identity<EffortModelsFile>) {
  using namespace json;
  return record<EffortModelsFile>("struct EffortModelsFile", field("schemaVersion", &EffortModelsFile::schema_version),
                                  field("models", &EffortModelsFile::models));
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// "claude-", a family of lowercase letters, then one or more "-<digits>".
bool model_id_ok(std::string_view id) {
  constexpr std::string_view prefix = "claude-";
  if (id.size() > 64 || !id.starts_with(prefix)) return false;
  size_t i = prefix.size();
  size_t family = i;
  while (i < id.size() && lower(id[i])) ++i;
  if (i == family) return false;
  size_t groups = 0;
  while (i < id.size()) {
    if (id[i] != '-') return false;
    size_t start = ++i;
    while (i < id.size() && digit(id[i])) ++i;
    if (i == start) return false;
    ++groups;
  }
  return groups > 0;
}

constexpr std::array<std::string_view, 5> kLevels = {"low", "medium", "high", "xhigh", "max"};

}  // namespace

std::expected<EffortModelMap, std::string> effort_models_file_parse(std::string_view text) {
  if (text.size() > 65536) return std::unexpected("too large (" + std::to_string(text.size()) + " bytes)");
  auto file = json::from_text<EffortModelsFile>(text);
  if (!file) return std::unexpected("not the expected JSON: " + file.error().text());
  if (file->schema_version != 1) return std::unexpected("unsupported schemaVersion " + std::to_string(file->schema_version));
  size_t n = file->models.size();
  if (n < 1 || n > 256) return std::unexpected("implausible model count " + std::to_string(n));
  for (const auto& [id, level] : file->models) {
    if (!model_id_ok(id)) return std::unexpected(std::string("malformed model id"));
  }
  for (const auto& [id, level] : file->models) {
    bool known = false;
    for (auto l : kLevels) known |= l == level;
    if (!known) return std::unexpected("unknown level for " + id);
  }
  return std::move(file->models);
}

bool effort_defaults_cache_replace(EffortDefaultsCache& cache, EffortModelMap fresh) {
  std::lock_guard lk(cache.mu);
  if (cache.models == fresh) return false;
  cache.models = std::move(fresh);
  return true;
}

}  // namespace quorrin::harness
