#include "plugin/chat/quota.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "base/json/write.h"
#include "kit/log.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kReloadAfter = std::chrono::seconds(10);
constexpr auto kRefreshAfter = std::chrono::seconds(120);
constexpr uint64_t kSnapshotKeptMs = 12ull * 3600 * 1000;

}  // namespace

QuotaTable& quota_table() {
  static QuotaTable* t = new QuotaTable();  // outlives the refresh threads
  return *t;
}

QuotaClock quota_clock_system() {
  return QuotaClock{[] {
                      auto d = std::chrono::system_clock::now().time_since_epoch();
                      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
                      return ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms);
                    },
                    [] { return SteadyClock::now(); }};
}

bool quota_thread_start_system(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string quota_fnv1a_hex(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xF];
  return out;
}

std::string quota_cache_file_name(std::string_view key) {
  return key.empty() ? std::string("account.json") : quota_fnv1a_hex(key) + ".json";
}

std::optional<SharedCache> quota_cache_read(const stdfs::path& file) {
  constexpr size_t kMax = 1u << 20;  // the record is small; a damaged file is not read whole
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMax + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMax) return std::nullopt;
  auto rec = quota_cache_record_read(text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

void quota_state_merge(QuotaState& s, const SharedCache& rec, uint64_t now_ms, SteadyClock::time_point now) {
  // A fetch or attempt made by another instance of the app is taken when it
  // is newer than what this one holds; a time ahead of the clock counts as
  // just now.
  if (rec.fetched_at_ms) {
    const uint64_t age = now_ms > *rec.fetched_at_ms ? now_ms - *rec.fetched_at_ms : 0;
    if (age <= kSnapshotKeptMs && (!s.fetched_at_ms || *s.fetched_at_ms < *rec.fetched_at_ms)) {
      s.fetched_at_ms = rec.fetched_at_ms;
      s.snapshot = rec.snapshot;
      s.fetched = now - std::chrono::milliseconds(age);
    }
  }
  if (rec.attempted_at_ms && (!s.attempted_at_ms || *s.attempted_at_ms < *rec.attempted_at_ms)) {
    s.attempted_at_ms = rec.attempted_at_ms;
    s.failures = rec.failures;
    if (rec.retry_after_ms) {
      if (s.retry_after_ms != rec.retry_after_ms) {
        s.retry_after_ms = rec.retry_after_ms;
        const uint64_t wait = *rec.retry_after_ms > now_ms ? *rec.retry_after_ms - now_ms : 0;
        s.retry_after = now + std::chrono::milliseconds(wait);
      }
    } else {
      s.retry_after_ms.reset();
      s.retry_after.reset();
    }
  }
}

bj::value chat_quota_run(const QuotaDeps& deps, const std::optional<std::string>& config_dir) {
  const std::string key = config_dir.value_or("");
  std::optional<stdfs::path> file;
  if (deps.quota_dir) file = *deps.quota_dir / quota_cache_file_name(key);
  std::optional<QuotaSnapshot> snapshot;
  uint64_t age_ms = 0;
  bool refresh = false;
  {
    std::unique_lock lk(deps.table->mu);
    QuotaState& s = deps.table->entries[key];
    const uint64_t now_ms = deps.clock.wall_ms();
    const auto now = deps.clock.now();
    if (file && (!s.fetched || now - *s.fetched >= kReloadAfter)) {
      if (auto rec = quota_cache_read(*file)) quota_state_merge(s, *rec, now_ms, now);
    }
    if (!s.refreshing && !(s.retry_after && now < *s.retry_after))
      refresh = !s.fetched || now - *s.fetched >= kRefreshAfter;
    snapshot = s.snapshot;
    if (s.fetched && now > *s.fetched) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.fetched).count();
      age_ms = d < 0 ? 0 : static_cast<uint64_t>(d);
    }
    if (refresh) s.refreshing = true;
  }
  if (refresh) {
    QuotaTable* table = deps.table;
    QuotaRefresher* refresher = deps.refresher;
    bool started = deps.start([table, refresher, key, config_dir, file] { refresher->run(*table, key, config_dir, file); });
    if (!started) {
      // A mark left set would bar every later refresh of the account.
      std::lock_guard lk(deps.table->mu);
      deps.table->entries[key].refreshing = false;
      kit::warn("quota.refresh").kv("outcome", "threadFailed");
    }
  }
  if (!snapshot) return nullptr;
  return quota_snapshot_json(*snapshot, age_ms);
}

bj::value quota_snapshot_json(const QuotaSnapshot& s, uint64_t age_ms) {
  QuotaSnapshot aged = s;
  aged.age_ms = age_ms;
  return json::written_value(aged);
}

}  // namespace quorrin::agents::chat
