// The one store of an engine directory: `store/store.json`, its in-memory
// state behind one mutex, the cross-process flock on `store/lock`, lazy
// loading and reloading when another process changed the file, quarantine of
// an unreadable file, and the bodies of the store requests (apply, snapshot,
// migrate, the cutover's import and seal) and of the store watch.
//
// Every body takes the handle's mutex, then the file lock, refreshes from
// disk, and holds both to its end; writes replace `store.json` atomically
// (temporary file named with the pid, fsync of file and folder, rename).
// All bodies block: callers run them on a blocking pool.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/fs/fs.h"
#include "engine/store/doc.h"
#include "engine/store/migrate.h"
#include "engine/store/ops.h"

namespace quorrin::store {

namespace stdfs = std::filesystem;

// I/O failures by kind, printed by name ("NotFound") in messages.
using fs::IoKind;
using fs::io_kind_name;
using fs::io_kind_of;

struct StoreConflict {
  uint64_t current = 0;
};
struct StoreIo {
  IoKind kind = IoKind::Other;
};
using StoreError = std::variant<StoreConflict, OpInvalid, StoreIo>;
// "Conflict { current: 3 }", "Invalid(OpInvalid { index: 1, reason: \"x\" })", "Io(NotFound)".
std::string store_error_debug(const StoreError& e);



// New revisions for the store subscribers: 64 slots per receiver. One that
// falls further behind is told so once, in place of every notice it still
// held: what it missed is then read from the store itself.
struct RevisionLagged {
  bool operator==(const RevisionLagged&) const = default;
};
using RevisionNotice = std::variant<uint64_t, RevisionLagged>;

class RevisionReceiver {
 public:
  std::optional<RevisionNotice> try_recv();

 private:
  friend class RevisionBroadcast;
  std::mutex mu_;
  std::deque<uint64_t> q_;
  bool lagged_ = false;
  std::function<void()> wake_;
};

class RevisionBroadcast {
 public:
  static constexpr size_t kSlots = 64;
  // `wake` runs (without locks held) after each new revision is queued.
  std::shared_ptr<RevisionReceiver> subscribe(std::function<void()> wake = {});
  void publish(uint64_t revision);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<RevisionReceiver>> receivers_;
};

struct StoreState {
  StoreDoc doc;
  StoreClock clock;
  std::optional<fs::FileStamp> stamp;
};

class StoreHandle;

// The handle's mutex and the flock on `store/lock`, held together; the
// lock file is unlocked and closed before the mutex is released.
class StoreLock {
 public:
  StoreLock(StoreLock&&) noexcept = default;
  ~StoreLock();
  StoreHandle& handle() { return *h_; }
  std::optional<StoreState>& state();
  const stdfs::path& dir() const;

 private:
  friend std::expected<StoreLock, IoKind> store_dir_lock(StoreHandle& h);
  StoreLock(StoreHandle& h, std::unique_lock<std::mutex> mu, fs::LockFile file)
      : h_(&h), mu_(std::move(mu)), file_(std::move(file)) {}
  StoreHandle* h_;
  std::unique_lock<std::mutex> mu_;
  fs::LockFile file_;
};

class StoreHandle {
 public:
  StoreHandle(stdfs::path engine_dir, std::string engine_id);
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

  const stdfs::path& engine_dir() const { return engine_dir_; }
  const std::string& engine_id() const { return engine_id_; }
  const stdfs::path& store_dir() const { return store_dir_; }
  stdfs::path store_file() const { return store_dir_ / "store.json"; }
  RevisionBroadcast& revisions() { return revisions_; }
  uint64_t watch_count() const;
  // The revision of the document loaded in memory; none before the first load.
  std::optional<uint64_t> loaded_revision();

 private:
  friend class StoreLock;
  friend std::expected<StoreLock, IoKind> store_dir_lock(StoreHandle& h);
  friend void store_watch_tick(StoreHandle& h);
  stdfs::path engine_dir_;
  std::string engine_id_;
  stdfs::path store_dir_;
  mutable std::mutex mu_;
  std::optional<StoreState> state_;
  uint64_t watch_count_ = 0;
  RevisionBroadcast revisions_;
};

// Makes `store` (0700), opens `lock` (0600, never truncated) and waits for
// the exclusive flock, after taking the handle's mutex.
std::expected<StoreLock, IoKind> store_dir_lock(StoreHandle& h);
// Loads `store.json` into the state when it is new or changed.
std::expected<void, IoKind> store_refresh(StoreLock& l);
// store_dir_lock, store_refresh, and a loaded state (else Other).
std::expected<StoreLock, IoKind> store_lock_loaded(StoreHandle& h);

std::expected<void, IoKind> store_write_atomic(const stdfs::path& target, std::string_view bytes);
std::expected<void, IoKind> store_file_write(const stdfs::path& store_file, const StoreDoc& doc,
                                             const StoreClock& clock);
// Reason words "unreadable", "unparsable", "invalid".
std::expected<ParsedStoreFile, std::string_view> store_file_read(const stdfs::path& path);

// Applies a batch to copies of the loaded state and commits them with one
// rewrite of the file: the new revision, or Invalid, or Io.
std::expected<uint64_t, StoreError> store_apply_save(StoreLock& l, std::span<const boost::json::value> ops);

std::expected<uint64_t, StoreError> store_apply_task(StoreHandle& h, std::optional<uint64_t> expect_revision,
                                                     std::span<const boost::json::value> ops);

struct StoreSnapshot {
  uint64_t revision = 0;
  boost::json::value store;
};
std::expected<StoreSnapshot, IoKind> store_snapshot_task(StoreHandle& h);

// The 500 ms watch: one metadata read, and a locked reload only when the
// file changed under another process.
void store_watch_tick(StoreHandle& h);

// The storeMigrate body of mode "import".
struct MigrateApplied {
  uint64_t revision = 0;
  MigrateCounts counts;
};
struct MigrateAlready {};
struct MigrateRefused {
  std::string reason;
};
using MigrateOutcome = std::variant<MigrateApplied, MigrateAlready, MigrateRefused, StoreIo>;
MigrateOutcome store_migrate_task(StoreHandle& h, const stdfs::path& source, const GitIdentities& by_project_id);

// The two store steps of the cutover.
struct CutoverImported {
  uint64_t revision = 0;
  MigrateCounts counts;
  bool redone = false;
  // The file as the import wrote it, and its stamp: the seal starts from it.
  std::string text;
  std::optional<fs::FileStamp> stamp;
};
struct CutoverRefused {
  std::string reason;
};
struct CutoverAlready {
  uint64_t revision = 0;
};
using CutoverImportOutcome = std::variant<CutoverImported, CutoverRefused, CutoverAlready, StoreIo>;
// `parsed` is `source` as parsed; none when it did not parse.
CutoverImportOutcome store_cutover_import(StoreHandle& h, std::string_view source, const boost::json::value* parsed,
                                          uint64_t now_ms,
                                          const GitIdentities& by_path, std::string_view backup);
// `imported`: what the import wrote. While the store file is still that
// one, the sealed text is made from it (only "migratedFrom" differs).
std::expected<void, IoKind> store_cutover_seal(StoreHandle& h, const CutoverImported* imported = nullptr);
// The sealed store file from the unsealed one: `text` with the store's
// "migratedFrom" written as `unsealed` replaced by `sealed`; none when the
// text does not hold it where the store's writer puts it.
std::optional<std::string> store_sealed_text(std::string_view text, const boost::json::value& unsealed,
                                             const boost::json::value& sealed);

}  // namespace quorrin::store
