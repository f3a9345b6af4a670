/*
 * Keeps a checked model-to-effort table fresh: a cached copy is loaded first, then curl passes
 * repeat for the life of the thread. Cached and fetched text go through the same parser, so both
 * sources obey the same limits on size, ids and levels. The task's store callback reports whether
 * the table changed, and that answer decides whether the event is sent and, after a fetch, whether
 * the cache file is rewritten. A refused answer or a failed run ends the pass before the store,
 * leaving the table as it was.
 */
#include "plugin/harness/effort_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <thread>

#include <boost/json.hpp>

#include "base/fs/fs.h"
#include "base/json/fields.h"
#include "base/json/read.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/transport.h"

namespace quorrin::harness {

namespace {

struct EffortModelsFile {
  // Zero is not an accepted version, so a record still holding this default is refused by the
  // check for 1.
  uint64_t schema_version = 0;
  EffortModelMap models;
};

// Ties the JSON keys to the members. Keys not named here do not fail the read: the fetch test
// sends an extra "x" and still gets its table.
constexpr auto json_record(std::type_identity<EffortModelsFile>) {
  using namespace json;
  return record<EffortModelsFile>("struct EffortModelsFile", field("schemaVersion", &EffortModelsFile::schema_version),
                                  field("models", &EffortModelsFile::models));
}

// Plain ASCII ranges, so the locale plays no part and a negative char is simply out of range.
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
  // Each turn must consume a dash and at least one digit. For "claude-opus-4-5" the family ends at
  // index 11, then "-4" and "-5" make two groups; "claude-opus-" fails on the empty group, and
  // "claude-3-opus" has already failed on its empty family.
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
  // Checked before parsing, so an oversized cache file is not parsed either. Exactly 65536 bytes
  // still passes, matching the limit given to curl.
  if (text.size() > 65536) return std::unexpected("too large (" + std::to_string(text.size()) + " bytes)");
  auto file = json::from_text<EffortModelsFile>(text);
  if (!file) return std::unexpected("not the expected JSON: " + file.error().text());
  if (file->schema_version != 1) return std::unexpected("unsupported schemaVersion " + std::to_string(file->schema_version));
  size_t n = file->models.size();
  if (n < 1 || n > 256) return std::unexpected("implausible model count " + std::to_string(n));
  // Entry by entry in id order, each id before its level: the first
  // offending entry is the one named.
  for (const auto& [id, level] : file->models) {
    if (!model_id_ok(id)) return std::unexpected(std::string("malformed model id"));
    bool known = false;
    for (auto l : kLevels) known |= l == level;
    // The id can be quoted here because it has just passed model_id_ok; a malformed one is left
    // out of its message.
    if (!known) return std::unexpected("unknown level for " + id);
  }
  return std::move(file->models);
}

bool effort_defaults_swap(EffortModelMap& cached, const EffortModelMap& fresh) {
  if (cached == fresh) return false;
  cached = fresh;
  return true;
}

bool effort_defaults_cache_replace(EffortDefaultsCache& cache, EffortModelMap fresh) {
  // Held across both the comparison and the assignment, so two callers cannot interleave between
  // them.
  std::lock_guard lk(cache.mu);
  return effort_defaults_swap(cache.models, fresh);
}

std::string effort_defaults_source(const std::optional<std::string>& setting) {
  if (setting && text::utf8_valid(*setting) && setting->starts_with("https://")) return *setting;
  return std::string(kEffortDefaultsBuiltInUrl);
}

std::string effort_defaults_cache_text(const EffortModelMap& models) {
  boost::json::object m;
  // The JSON object keeps insertion order, so equal maps serialize to identical text.
  for (const auto& [id, level] : models) m[id] = level;  // the map is in id order
  boost::json::object doc;
  doc["schemaVersion"] = 1;
  doc["models"] = std::move(m);
  return boost::json::serialize(doc);
}

namespace {

using EffortClock = std::chrono::steady_clock;

// The temporary file beside the cache, then a rename over it.
void effort_cache_write(const EffortDefaultsTask& task, const EffortModelMap& models) {
  const std::filesystem::path target = *task.dir / kEffortDefaultsFile;
  // In the same folder as the target, so the rename stays on one file system and readers see
  // either the old file or the new one. The pid keeps two processes from writing the same
  // temporary file.
  const std::filesystem::path tmp =
      *task.dir / ("effort-defaults.tmp" + std::to_string(task.pid ? task.pid : static_cast<uint32_t>(::getpid())));
  const std::string text = effort_defaults_cache_text(models);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    kit::warn("effort_defaults.cache_write_failed").kv("err", std::error_code(errno, std::generic_category()).message());
    return;
  }
  auto w = fs::write_all(fd, text);
  ::close(fd);
  // A partial write is removed and never renamed, so the previous cache file stays in place.
  if (!w) {
    ::unlink(tmp.c_str());
    kit::warn("effort_defaults.cache_write_failed").kv("err", w.error().message());
    return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    ::unlink(tmp.c_str());
    kit::warn("effort_defaults.cache_write_failed").kv("err", ec.message());
  }
}

}  // namespace

void effort_defaults_cache_load(const EffortDefaultsTask& task) {
  if (!task.dir) return;
  auto text = fs::read_file(*task.dir / kEffortDefaultsFile);
  if (!text) return;
  auto models = effort_models_file_parse(*text);
  if (!models) return;
  kit::info("effort_defaults.cache_loaded").kv("models", models->size());
  // The table is filled before the event goes out, and a failed emit does not stop the load.
  if (task.store(*models)) (void)task.emit(*models);
}

void effort_defaults_fetch_pass(const EffortDefaultsTask& task) {
  const auto t0 = EffortClock::now();
  // An empty url_setting function counts as no setting.
  const std::string url = effort_defaults_source(task.url_setting ? task.url_setting() : std::nullopt);
  platform::Command cmd = transport::spawn_gate_check("curl");
  // With -f an HTTP status of 400 or above becomes a nonzero exit, so an error page is not parsed
  // as a table; -sS drops the progress meter but keeps error messages.
  cmd.args = {"-fsS", "--max-time", "10", "--max-filesize", "65536", "--proto", "=https", "--proto-redir",
              "=https", "-H", "Accept: application/json", "-A", "quorrin/0.1.0", url};
  // curl bounds the run itself; the runner's own limit is only a backstop.
  kit::SubprocessOptions opts{std::chrono::seconds(15), std::chrono::seconds(2), 1 << 17, 1 << 16, false, false};
  auto run = kit::subprocess_run(cmd, std::nullopt, opts);
  // Holds the first reason found. The order matters: the exit code and output exist only when the
  // run itself produced a result.
  std::optional<std::string> failed;
  if (!run) {
    failed = "curl did not start: " + run.error().text();
  } else if (run->exit_code != 0) {
    failed = "curl exit " + std::to_string(static_cast<int32_t>(run->exit_code));
  } else if (!text::utf8_valid(run->out.bytes)) {
    failed = "response is not UTF-8";
  }
  if (failed) {
    kit::warn("effort_defaults.fetch_failed").kv("reason", *failed).kv("duration_ms", time::ms_since(t0));
    return;
  }
  auto models = effort_models_file_parse(run->out.bytes);
  if (!models) {
    kit::warn("effort_defaults.invalid").kv("reason", models.error()).kv("bytes", run->out.bytes.size());
    return;
  }
  const bool changed = task.store(*models);
  kit::info("effort_defaults.fetched").kv("models", models->size()).kv("changed", changed).kv("duration_ms", time::ms_since(t0));
  if (!changed) return;
  // A failed cache write is logged inside and does not hold back the event, since the table has
  // already changed.
  if (task.dir) effort_cache_write(task, *models);
  if (auto e = task.emit(*models); !e) kit::warn("effort_defaults.emit_failed").kv("err", e.error());
}

void effort_defaults_thread(const EffortDefaultsTask& task, std::chrono::seconds period) {
  effort_defaults_cache_load(task);
  for (;;) {
    effort_defaults_fetch_pass(task);
    // The wait starts after the pass ends, so the real interval is the period plus the pass's own
    // time. A failed pass also waits the full period.
    std::this_thread::sleep_for(period);
  }
}

}  // namespace quorrin::harness
