// The self-updater's rules: its events and their state machine, the check's
// judgement of an offer, check times, the install mode, the pending-install
// record, the archive download within its caps and the signature check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib.h"
#include "base/text/base64.h"

namespace quorrin::app {

enum class UpdateEventKind : uint8_t { check_started, up_to_date, available, progress, downloaded, failed, install_started };

struct UpdateEvent {
  UpdateEventKind kind = UpdateEventKind::check_started;
  std::string checked_at;  // up_to_date
  std::string version;     // available
  std::string notes;       // available, downloaded
  std::optional<std::string> pub_date;
  uint64_t downloaded = 0;  // progress
  std::optional<uint64_t> total;
  std::string archive;  // downloaded
  uint64_t elapsed_ms = 0;
  std::string stage;  // failed: "check", "download", "install"
  std::optional<std::string> reason;
  std::string message;
  std::optional<std::string> failed_checked_at;
};

UpdateEvent update_failed(std::string stage, std::string message, std::optional<std::string> reason = std::nullopt,
                          std::optional<std::string> checked_at = std::nullopt);

// Applies one event; the caller holds the manager's lock. Logs, moves the
// status when the event is allowed, emits "shell:update-state".
void update_emit_state(Runtime& rt, UpdateEvent ev);
// Takes the lock, drops the offered update, applies the event.
void update_finish_with(Runtime& rt, UpdateEvent ev);
UpdateStatus update_status_get(Runtime& rt);

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
};
// The event that ends a check.
UpdateEvent update_version_compare(std::string_view current, std::string checked_at, std::optional<UpdateOffer> offer);
// UTC, RFC 3339, the fraction's trailing zeros dropped (none when zero).
std::string update_rfc3339(std::chrono::system_clock::time_point t);
std::string update_now_rfc3339();

// "passive", "basicUi", "quiet", or "unknown".
std::string update_install_mode(const boost::json::value& config);
std::string update_log_install_mode(std::string_view mode, std::string_view from, std::string_view to);

std::optional<std::filesystem::path> update_pending_path(Runtime& rt);
bool update_pending_write(Runtime& rt, std::string_view from, std::string_view to);
void update_pending_clear(Runtime& rt);

// Whether the periodic checker starts a check now.
bool update_check_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point started,
                      std::optional<std::chrono::steady_clock::time_point> last, const Timings& t);

// The updater configuration, or "updater config missing" / "updater config unreadable: ...".
std::expected<shell::UpdaterConfig, std::string> update_config_read(Runtime& rt);

inline constexpr uint64_t kUpdateMaxBytes = 67108864;
inline constexpr uint64_t kUpdateMaxChunk = 1048576;
struct UpdateFetchError {
  std::string message;
  std::optional<std::string> reason;
};
// The archive's GET within the caps and the Timings' waits; `progress` gets
// (downloaded, total) at most once per `update_progress`, the first piece always.
std::expected<std::string, UpdateFetchError> update_fetch_archive(
    const shell::Update& u, const shell::UpdaterConfig& c, const Timings& t,
    const std::function<void(uint64_t, std::optional<uint64_t>)>& progress);

// Strict standard base64 (canonical padding).
using text::base64_decode_strict;
std::expected<std::string, std::string> update_signature_decode(std::string_view text);
std::expected<void, std::string> update_signature_verify(std::string_view archive, std::string_view signature_text,
                                                         std::string_view key_text, std::string_view announced,
                                                         bool require_signed_version);

// True once the app itself has begun to end its process.
std::atomic<bool>& exit_in_progress();

// shell_update_restart's body; the error text, or none once the installer runs.
std::optional<std::string> update_install(Runtime& rt);

}  // namespace quorrin::app
