/*
 * Deletes browser profile stores from disk and keeps a text record of the ids whose store would
 * not go. A removal tries the deletion itself; on failure it appends the id to the record and then
 * makes sure a retry thread is running. That thread and the start-up pass share one sweep routine,
 * which rereads the record on every pass, so ids reach a running thread through the file and not
 * through memory. Rewrites of the record go through the lock file, and the mark's atomic flag
 * admits one retry thread at a time.
 */
#include "plugin/browser/profile_store.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/fs/fs.h"
#include "kit/log.h"
#include "plugin/browser/browser_state.h"
#include "base/text/lines.h"

namespace quorrin::agents::browser {

namespace stdfs = std::filesystem;

namespace {

stdfs::path profiles_dir(const stdfs::path& local) { return local / "browser" / "profiles"; }

std::vector<std::string> pending_parse(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : text::lines(text)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// The record's lock; held by every read-modify-write of it.
std::expected<fs::LockFile, std::string> pending_lock(const stdfs::path& local) {
  std::error_code ec;
  // Comes before the lock because the lock file lives in this folder; a folder that already exists
  // is no error.
  stdfs::create_directories(profiles_dir(local), ec);
  if (ec) return std::unexpected("create the profiles dir: " + ec.message());
  auto l = fs::LockFile::acquire(profiles_dir(local) / ".pending-removal.lock");
  if (!l) return std::unexpected("lock the removal record: " + l.error().message());
  return std::move(*l);
}

// The caller must hold the record's lock. An empty list deletes the file, and a file already
// missing counts as success.
std::expected<void, std::string> pending_write_locked(const stdfs::path& local, const std::vector<std::string>& ids) {
  const stdfs::path p = browser_pending_removals_path(local);
  if (ids.empty()) {
    std::error_code ec;
    stdfs::remove(p, ec);
    if (ec) return std::unexpected("clear the removal record: " + ec.message());
    return {};
  }
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  if (auto r = fs::atomic_write(p, text); !r) return std::unexpected("write the removal record: " + r.error().message());
  return {};
}

// Sleeps before each pass, since a pass or a removal has just failed when this starts. The
// defaults, 120 waits of 5 s, span at least ten minutes.
void sweep_retry(StoreSweepMark& mark, stdfs::path local, StoreSweepTimings t) {
  for (int attempt = 1; attempt <= t.attempts; ++attempt) {
    std::this_thread::sleep_for(t.retry_every);
    StoreSweepCounts c = browser_store_sweep_pass(local);
    // A pass that freed nothing while ids remain goes unlogged, so a stuck store does not fill the
    // log.
    if (c.removed == 0 && c.still_pending > 0) continue;
    kit::info("browser.profile_store_sweep").kv("removed", c.removed).kv("still_pending", c.still_pending).kv("when", "retry");
    if (c.still_pending == 0) break;
  }
  mark.running.store(false);
}

}  // namespace

stdfs::path browser_pending_removals_path(const stdfs::path& local_data) {
  return profiles_dir(local_data) / ".pending-removal";
}

std::vector<std::string> browser_pending_removals_read(const stdfs::path& local_data) {
  auto text = fs::read_file(browser_pending_removals_path(local_data));
  return text ? pending_parse(*text) : std::vector<std::string>{};
}

std::expected<void, std::string> browser_pending_removal_append(const stdfs::path& local_data, std::string_view id) {
  auto lock = pending_lock(local_data);
  if (!lock) return std::unexpected(lock.error());
  auto ids = browser_pending_removals_read(local_data);
  // A duplicate is a success and leaves the file untouched. The lock is held until return, so no
  // other append can slip in between this check and the write.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {};
  ids.emplace_back(id);
  return pending_write_locked(local_data, ids);
}

// With a, b and default recorded, b stuck and c appended during the deletions, the result is
// removed=1 and still_pending=2, and the record holds b and c.
StoreSweepCounts browser_store_sweep_pass(const stdfs::path& local_data) {
  StoreSweepCounts c;
  std::set<std::string> done;  // dropped or deleted: leave the record
  for (const auto& id : browser_pending_removals_read(local_data)) {
    // Tested before the deletion, so a "default" line in the record cannot delete that store.
    if (id == "default") {
      done.insert(id);
      continue;
    }
    std::error_code ec;
    stdfs::remove_all(browser_profile_store_dir(local_data, id), ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      ++c.removed;
      done.insert(id);
    }
  }
  // Under the lock, the record as it is now less what this pass dealt
  // with: ids appended meanwhile stay.
  std::vector<std::string> kept;
  std::expected<void, std::string> w;
  if (auto lock = pending_lock(local_data)) {
    for (auto& id : browser_pending_removals_read(local_data))
      if (!done.contains(id)) kept.push_back(std::move(id));
    w = pending_write_locked(local_data, kept);
  } else {
    // Without the lock the record stays as it is, so the count includes ids whose store this pass
    // has deleted; a later pass finds those missing and drops them.
    kept = browser_pending_removals_read(local_data);
    w = std::unexpected(lock.error());
  }
  if (!w) kit::warn("browser.profile_store_sweep").kv("outcome", "recordFailed").kv("err", w.error());
  c.still_pending = kept.size();
  return c;
}

void browser_store_sweep_start(const std::shared_ptr<StoreSweepMark>& mark, const stdfs::path& local_data,
                               StoreSweepTimings t) {
  StoreSweepCounts c = browser_store_sweep_pass(local_data);
  kit::info("browser.profile_store_sweep").kv("removed", c.removed).kv("still_pending", c.still_pending).kv("when", "start");
  if (c.still_pending > 0) browser_store_sweep_spawn(mark, local_data, t);
}

void browser_store_sweep_spawn(const std::shared_ptr<StoreSweepMark>& mark, const stdfs::path& local_data,
                               StoreSweepTimings t) {
  // The exchange tests and sets in one step, so of two simultaneous callers just one starts a
  // thread.
  if (mark->running.exchange(true)) return;  // the running one rereads the record
  try {
    // The thread is detached, so it owns copies of the path and timings and a share of the mark.
    std::thread th([mark, local = local_data, t] {
      pthread_setname_np(pthread_self(), "browser-store-sw");
      sweep_retry(*mark, local, t);
    });
    th.detach();
  } catch (const std::system_error&) {
    // No thread was created, so the flag is released for a later call; the ids stay recorded.
    mark->running.store(false);
  }
}

std::expected<bool, std::string> browser_profile_store_remove(const std::shared_ptr<StoreSweepMark>& mark,
                                                              const stdfs::path& local_data, std::string_view profile_id,
                                                              StoreSweepTimings t) {
  if (profile_id == "default") return std::unexpected(std::string("the Default profile's store is never removed"));
  std::error_code ec;
  stdfs::remove_all(browser_profile_store_dir(local_data, profile_id), ec);
  const bool deferred = ec && ec != std::errc::no_such_file_or_directory;
  // Not recorded: nothing would delete it later, so the removal fails.
  if (deferred)
    if (auto r = browser_pending_removal_append(local_data, profile_id); !r) return std::unexpected(r.error());
  {
    auto l = kit::info("browser.profile_store_remove");
    l.kv("id", profile_id).kv("deferred", deferred);
    if (deferred) l.kv("err", ec.message());
  }
  if (deferred) browser_store_sweep_spawn(mark, local_data, t);
  // A deferred removal is still a success holding false, so callers must check the value as well
  // as whether there is one.
  return !deferred;
}

}  // namespace quorrin::agents::browser
