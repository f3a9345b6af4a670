// How much of an account's Claude Code usage quota is used, answered at
// once from a process-wide table that a small cache file per account keeps
// across restarts. A stale entry starts one background refresh; the page
// sees its result on a later call. The refresh itself (asking the
// provider) is reached through `QuotaRefresher`.
//
// Quota (`quota`): one table per process, a cache file per account
// (`account.json`, else the FNV-1a of the folder text), reloaded when the
// held snapshot is 10 s old, a refresh started when it is 120 s old unless
// one runs or a retry-after holds it back. The refresh is a `QuotaRefresher`,
// in the app `quota_fetch` (`quota_fetch`): for the default account it first
// adopts the status-line tracker's `claude_usage_tracker/oauth_usage.json`
// when its file is younger than the 120 s rule; otherwise it reads the
// account's `.credentials.json` inside this PC's distribution (one `sh -c`
// script through the distribution's transport: a regular file, not a link, at
// most 64 KiB, 10 s), takes `claudeAiOauth.accessToken`, and runs the `curl`
// program (spawn gate, 4 s) for `<QUORRIN_QUOTA_API_BASE>/api/oauth/usage`
// (default the provider's API host) with the token only in a curl
// configuration on its standard input, never on a command line, in an
// environment or a log; the HTTP status comes back through `-w` after a
// marker. Outcomes ok, no-token, unreachable, refused (status outside 2xx),
// unparsed (no `limits` array); a failure backs off 5 s doubling to 120 s, 60
// s doubling to 900 s when refused, the exponent counting every failure in a
// row, and never drops the last good snapshot. The outcome is stored under
// the table's lock and written to the shared file (temporary `*.tmp<pid>` and
// a rename), keeping a newer fetch or attempt another instance left there.
// The shared file's times are null until known (the reader takes null or
// absent as none). Tests reach a stand-in of the usage service in
// `tests/fakes/fake_model_server.mjs` (its `usage` list) and the wsl.exe
// stand-in's distribution.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/agents/records.h"

namespace quorrin::agents::chat {

struct QuotaState {
  std::optional<uint64_t> fetched_at_ms;
  std::optional<uint64_t> retry_after_ms;
  std::optional<uint64_t> attempted_at_ms;
  std::optional<QuotaSnapshot> snapshot;
  std::optional<std::chrono::steady_clock::time_point> fetched;
  std::optional<std::chrono::steady_clock::time_point> retry_after;
  uint32_t failures = 0;
  bool refreshing = false;
};

struct QuotaTable {
  std::mutex mu;
  std::map<std::string, QuotaState> entries;
};
QuotaTable& quota_table();

// The body of one refresh: stores its result in the table (under its lock)
// and in the cache file, and clears the entry's refreshing mark.
class QuotaRefresher {
 public:
  virtual ~QuotaRefresher() = default;
  virtual void run(QuotaTable& table, const std::string& key, const std::optional<std::string>& config_dir,
                   const std::optional<std::filesystem::path>& cache_file) = 0;
};
// The refresh of the running app: `quota_fetch` with this PC's Linux side
// and curl (quota_fetch.h).
QuotaRefresher& quota_refresher_default();

struct QuotaClock {
  std::function<uint64_t()> wall_ms;
  std::function<std::chrono::steady_clock::time_point()> now;
};
QuotaClock quota_clock_system();

// Starts a thread; false when it could not be started.
using QuotaThreadStart = std::function<bool(std::function<void()>)>;
bool quota_thread_start_system(std::function<void()> body);

// 64-bit FNV-1a of the bytes, as 16 lowercase hexadecimal digits.
std::string quota_fnv1a_hex(std::string_view bytes);
// "account.json" for the default account, else the hash and ".json".
std::string quota_cache_file_name(std::string_view key);
// The cache file's record, or none when missing or unreadable.
std::optional<SharedCache> quota_cache_read(const std::filesystem::path& file);
// Takes what the record knows into the entry; a snapshot older than 12
// hours is not taken.
void quota_state_merge(QuotaState& s, const SharedCache& rec, uint64_t now_ms,
                       std::chrono::steady_clock::time_point now);

// {"fiveHour": W, "sevenDay": W, "scoped": W, "ageMs": n}, each W null or
// {"percent", "resetsAt", "label"}; a percent that is not finite is null.
boost::json::value quota_snapshot_json(const QuotaSnapshot& s, uint64_t age_ms);

struct QuotaDeps {
  QuotaTable* table = nullptr;
  QuotaClock clock;
  QuotaRefresher* refresher = nullptr;
  QuotaThreadStart start;
  std::optional<std::filesystem::path> quota_dir;  // none: memory only
};
// One call: the answer ({fiveHour, sevenDay, scoped, ageMs} or null).
boost::json::value chat_quota_run(const QuotaDeps& deps, const std::optional<std::string>& config_dir);

}  // namespace quorrin::agents::chat
