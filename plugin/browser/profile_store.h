// The on-disk stores of browser profiles and the record of the ones whose
// deletion has to be tried again.
//
// A profile's store is browser/profiles/<name> under the app's local data
// folder. A store that cannot be deleted at once (its Chromium may still
// hold files open) is recorded in browser/profiles/".pending-removal", one
// id a line, and deleted later by a sweep: one pass at start-up and a retry
// thread ("browser-store-sweep") that tries again every 5 s, at most 120
// times, one such thread at a time.
//
// Every writer of the record (a removal appending an id, both sweeps
// rewriting it) holds one lock file beside it (".pending-removal.lock",
// flock) for its read-modify-write, and the record is replaced atomically,
// so no recorded id is lost and a writer killed midway leaves the old or the
// new record. A sweep deletes stores without the lock and then takes out of
// the record, under the lock, only the ids it dealt with: an id appended
// meanwhile stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::agents::browser {

struct StoreSweepTimings {
  std::chrono::milliseconds retry_every{5000};
  int attempts = 120;
  // How long a removal waits for the profile's browser to end before it
  // deletes the store all the same (and records what stays).
  std::chrono::milliseconds browser_end_wait{10000};
  // How long a removal waits for the store's deletion to report; past it
  // the profile stays in the document and the removal fails.
  std::chrono::milliseconds store_reply_wait{10000};
};

// Whether the retry thread runs: one per app, in the browser room's state
// (`BrowserState::store_sweep`), shared with the thread, which may outlive
// it.
struct StoreSweepMark {
  std::atomic<bool> running{false};
};

struct StoreSweepCounts {
  uint64_t removed = 0, still_pending = 0;
};

std::filesystem::path browser_pending_removals_path(const std::filesystem::path& local_data);
// The recorded ids in order: lines trimmed, empty ones skipped; a missing
// or unreadable record reads as none.
std::vector<std::string> browser_pending_removals_read(const std::filesystem::path& local_data);
// Appends the id unless it is recorded already, under the record's lock,
// replacing the record whole. Errors: "create the profiles dir: …", "write
// the removal record: …".
std::expected<void, std::string> browser_pending_removal_append(const std::filesystem::path& local_data,
                                                                std::string_view id);

// One pass over the recorded ids: "default" is dropped, every other id's
// store is deleted (one already missing counts as removed), the ids whose
// store stays are kept in the record.
StoreSweepCounts browser_store_sweep_pass(const std::filesystem::path& local_data);
// The start-up pass ("browser-store-sweep-start" runs it when the record
// is not empty): logs its counts and starts the retry thread while ids
// remain.
void browser_store_sweep_start(const std::shared_ptr<StoreSweepMark>& mark, const std::filesystem::path& local_data,
                               StoreSweepTimings t = {});
// Starts the retry thread unless one is running.
void browser_store_sweep_spawn(const std::shared_ptr<StoreSweepMark>& mark, const std::filesystem::path& local_data,
                               StoreSweepTimings t = {});
// Deletes one profile's store: true when it is gone (or never was), false
// when it could not go and is recorded for the retry thread, which starts.
// Logs "browser.profile_store_remove id= deferred=" (with the error when
// deferred). Failures: "default" (its store is the shell's, never removed)
// and a record that cannot be written.
std::expected<bool, std::string> browser_profile_store_remove(const std::shared_ptr<StoreSweepMark>& mark,
                                                              const std::filesystem::path& local_data,
                                                              std::string_view profile_id, StoreSweepTimings t = {});

}  // namespace quorrin::agents::browser
