// The refresh behind `gui_quota`: asks the model provider's usage service
// for an account's figures with the account's own sign-in token, or adopts
// the figures a status-line tracker keeps for the default account, and
// records the outcome in the quota table and the account's shared cache
// file. Failures back off, longer when the service refuses.
//
// The token goes to curl on its standard input, as a curl configuration:
// never on a command line, in an environment or in a log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/chat/quota.h"

namespace quorrin::agents::chat {

// A Claude file read inside this PC's Linux side: its modification time in
// Unix seconds and its bytes.
struct QuotaDistroFile {
  uint64_t mtime_s = 0;
  std::string bytes;
};
// `name` in `dir`, or in $HOME/.claude when `dir` is none or empty; none
// when it is not a regular file (a link is refused), is larger than 64 KiB,
// or the Linux side cannot be reached.
std::optional<QuotaDistroFile> quota_distro_read(const std::optional<std::string>& dir, std::string_view name);

// The usage document: {"limits": [{"kind", "percent", "resets_at", "scope"}]}.
std::optional<QuotaSnapshot> quota_usage_parse(std::string_view bytes);

// The token as a quoted curl configuration value: \ " line feed and
// carriage return escaped.
std::string quota_curl_escape(std::string_view token);
// curl's output split at its last status marker: the HTTP status when the
// marker carries one, and the body (the whole output without one).
struct QuotaAnswer {
  std::optional<uint16_t> status;
  std::string_view body;
};
QuotaAnswer quota_answer_split(std::string_view out);

// Seconds to wait after the `failures`-th failure in a row.
uint64_t quota_backoff_s(uint32_t failures, bool refused);

// The usage service's base address: the setting QUORRIN_QUOTA_API_BASE, or
// the provider's API host.
std::string quota_api_base();
// Runs curl for the usage endpoint under `base` with the token; its
// standard output, or none when curl could not start, take its input or
// ended with a failure.
std::optional<std::string> quota_usage_request(std::string_view base, std::string_view token);

struct QuotaFetchDeps {
  QuotaClock clock;
  std::function<std::optional<QuotaDistroFile>(const std::optional<std::string>&, std::string_view)> distro_read;
  std::function<std::optional<std::string>(std::string_view token)> request;
};
QuotaFetchDeps quota_fetch_deps_system();

// One refresh, start to end; the entry's refreshing mark is cleared on
// every way out.
void quota_fetch(QuotaTable& table, const std::string& key, const std::optional<std::string>& config_dir,
                 const std::optional<std::filesystem::path>& cache_file, const QuotaFetchDeps& deps);

}  // namespace quorrin::agents::chat
