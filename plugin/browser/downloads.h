// Downloads of the agents' tabs: whether a page's download may start, the
// file it is written to, the reports of its start and end, and what closing
// a tab does to the downloads it cuts off.
//
// A download starts only within 5 s of the tab's last activity (an agent's
// action or a user gesture); otherwise it is blocked, refused and kept as a
// block for 600 s so the user can let it through. An allowed download gets
// a free name in the user's Downloads folder, reserved until it ends (two
// concurrent "a.pdf" become "a.pdf" and "a (1).pdf"). Chromium writes the
// file under a staging name (its download guid, in the profile's staging
// folder); the progress query follows that file's size, and a finished
// download is renamed to its reserved name, never over a file that appeared
// there meanwhile (then the next free name is taken). A failed download's
// partial file is deleted; a refused one is cancelled and its file goes.
// The Downloads folder is asked for at every start and used as it is: a
// download that cannot be put there fails.
//
// Records: the name reservations are `BrowserState::downloads_in_flight`
// (target path -> the tab key of the tab that started it) and the blocked
// URLs are `BrowserState::download_marks` (emptied when the shown tab
// changes); the per-download entries (by Chromium's guid, which ties every
// finish to its own start, also for two downloads of one URL), the block
// map and the interrupted-report queue are `BrowserDownloads`, the room's
// own slot. Each has its own lock, and no two are held at once, but for the
// detained list's around the in-flight question.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/browser/browser_state.h"

namespace quorrin::agents::browser {

enum class DownloadOutcome : uint8_t { started, finished, failed, interrupted, blocked };
std::string_view download_outcome_name(DownloadOutcome o);

// The payload of the page event "browser:download".
struct BrowserDownloadEvent {
  std::string agent_id, file_name;
  DownloadOutcome outcome = DownloadOutcome::started;
  std::optional<std::string> path;
  std::string host;  // "unknown" when the download has none
  std::optional<std::string> block_id;
};
// Keys agentId, fileName, outcome, path (when set), host, blockId (when set).
std::string browser_download_event_json(const BrowserDownloadEvent& e);
void browser_emit_download(AppState& st, const BrowserDownloadEvent& e);

struct BlockedDownload {
  std::string url, tab_key, agent_id;
  Instant blocked_at;
};

// One download Chromium is writing for a tab.
struct DownloadEntry {
  std::string agent_id, tab_id, url, host;
  std::filesystem::path reserved, staging;
  uint64_t received = 0;  // as Chromium last reported it
};

struct DownloadTimings {
  std::chrono::nanoseconds activity_window = std::chrono::seconds(5);
  std::chrono::nanoseconds block_lifetime = std::chrono::seconds(600);
};

struct BrowserDownloads {
  Poisonable<std::map<std::string, DownloadEntry>> entries;  // by guid
  // Starts refused (blocked or failed), by guid: their cancellation's
  // finish is not a download's end. The value is the blocked URL, empty
  // when refused for another reason.
  Poisonable<std::map<std::string, std::string>> refused;
  Poisonable<std::map<std::string, BlockedDownload>> blocks;  // by block id
  Poisonable<std::vector<std::filesystem::path>> interrupted;
  DownloadTimings timings;
  // Where finished downloads go; none: the user's Downloads folder.
  std::function<std::expected<std::filesystem::path, std::string>()> folder;
};

inline constexpr std::string_view kDownloadDefaultName = "download";
std::string browser_download_default_name();

// The URL's own host; for "blob:" the host of the URL after it; else the
// fallback's (the tab's page URL); else none.
std::optional<std::string> browser_download_host(std::string_view url, std::optional<std::string_view> fallback);
// The text after the last "/" of the URL's path when the path begins with
// "/" and that text is not empty.
std::optional<std::string> download_url_last_segment(std::string_view url);
// The base name a suggestion gives ("download" for none, white space only,
// "." or ".."), and its n-th candidate ("a.pdf", "a (1).pdf", …).
std::string download_base_name(std::string_view suggested);
std::string download_candidate(std::string_view base, int n);

// Reserves the first free candidate (n from 0 to 999) in `folder` for the
// tab: no file there and no reservation of that path.
std::optional<std::filesystem::path> browser_download_reserve(BrowserState& b, const std::filesystem::path& folder,
                                                              std::string_view base, const std::string& tab_key);
bool browser_downloads_in_flight(BrowserState& b, std::string_view agent_id, std::string_view tab_id);
void browser_download_release_name(BrowserState& b, const std::filesystem::path& path);
// The size written so far of a reserved download; 0 for a path not reserved.
uint64_t browser_download_progress_get(AppState& st, const std::filesystem::path& path);
// Drops blocks older than the block lifetime (one exactly that old stays).
void browser_download_blocks_expire(AppState& st, Instant now);

// Gives a tab webview's hooks the download handling of that tab.
void browser_tab_download_hooks(platform::shell::WebviewHooks& h, AppState& st, std::string agent_id,
                                std::string tab_id);
// The handling itself, as the hooks call it.
bool browser_download_start(AppState& st, std::string_view agent_id, std::string_view tab_id,
                            const platform::shell::DownloadStart& d);
void browser_download_finish(AppState& st, std::string_view agent_id, std::string_view tab_id,
                             const platform::shell::DownloadFinished& d);

// A tab's webview is closing for good: its reservations are withdrawn and
// queued as interrupted (before the close); the queue is reported after it.
void browser_downloads_tab_closing(AppState& st, std::string_view agent_id, std::string_view tab_id);
void browser_downloads_report_interrupted(AppState& st, std::string_view agent_id);

}  // namespace quorrin::agents::browser
