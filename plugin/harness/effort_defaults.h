// The default reasoning effort per Claude model, as fetched from the
// maker's service and cached in "effort-defaults.json": the check that turns
// a fetched or cached text into the model map, and the swap of the
// in-memory map when a new one differs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
// The same step for a table behind a lock the caller holds.
bool effort_defaults_swap(EffortModelMap& cached, const EffortModelMap& fresh);

// ---- the background task that keeps the table up to date

inline constexpr std::string_view kEffortDefaultsBuiltInUrl = "https://quorrin.dev/agents/v1/effort-defaults.json";
inline constexpr std::string_view kEffortDefaultsFile = "effort-defaults.json";

// The address a pass fetches: the setting (QUORRIN_EFFORT_DEFAULTS_URL)
// when it is valid UTF-8 and an https address, else the built-in one.
std::string effort_defaults_source(const std::optional<std::string>& setting);
// The cache file's content: schemaVersion 1, then the models in id order,
// compact, no final line break.
std::string effort_defaults_cache_text(const EffortModelMap& models);

// What the task works on: the app folder (none: no cache file is read or
// written), the table's store (true when the table changed), the page's
// event, and the address setting, read again on every pass.
struct EffortDefaultsTask {
  std::optional<std::filesystem::path> dir;
  std::function<bool(const EffortModelMap&)> store;
  std::function<std::expected<void, std::string>(const EffortModelMap&)> emit;
  std::function<std::optional<std::string>()> url_setting;
  uint32_t pid = 0;  // names the temporary cache file; 0: this process's
};

// Once, before the first fetch: a valid cache file fills the table (and
// tells the page when that changed it); a missing or refused one is skipped.
void effort_defaults_cache_load(const EffortDefaultsTask& task);
// One fetch with curl, bounded to 10 s and 65536 bytes, https only; a valid
// answer that changes the table rewrites the cache file, then tells the page.
void effort_defaults_fetch_pass(const EffortDefaultsTask& task);
// The task's body: the cache load, then a pass at once and every `period`.
[[noreturn]] void effort_defaults_thread(const EffortDefaultsTask& task,
                                         std::chrono::seconds period = std::chrono::seconds(21600));

}  // namespace quorrin::harness
