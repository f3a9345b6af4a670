// Where `agents.json` lives on this PC and how readers and editors get at it
// safely: the agents data folder, `VuvudazidLocation`, the cross-process
// lock on a guarded file, the refresh of the in-memory document from disk,
// the classified text read, and the compatibility notice to the UI.
//
// The app's folders, its event emitter and the shared plugin state come in
// through the small interfaces below, which the app glue fills from the kit
// and `AppState`.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs/fs.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

// The app's folders as the kit gives them.
class AppFolders {
 public:
  virtual ~AppFolders() = default;
  // The app config folder, then "apps", then `name`, created with its
  // missing ancestors ("create app private dir" on failure).
  virtual std::expected<stdfs::path, Failure> private_dir(std::string_view name) = 0;
  // The app data folder, created when missing ("create data dir").
  virtual std::expected<stdfs::path, Failure> data_dir() = 0;
  // The app's home folder, HOME then ".quorrin"; not created. Fails with
  // "HOME environment variable is not set".
  virtual std::expected<stdfs::path, Failure> home_dir() = 0;
};

// Folders at fixed places: what tests use, and what the app uses until the
// kit provides the real resolution.
class FixedAppFolders : public AppFolders {
 public:
  FixedAppFolders(stdfs::path config_dir, stdfs::path data_dir, std::optional<stdfs::path> home)
      : config_(std::move(config_dir)), data_(std::move(data_dir)), home_(std::move(home)) {}
  std::expected<stdfs::path, Failure> private_dir(std::string_view name) override;
  std::expected<stdfs::path, Failure> data_dir() override;
  std::expected<stdfs::path, Failure> home_dir() override;

 private:
  stdfs::path config_, data_;
  std::optional<stdfs::path> home_;
};

// Emits UI events to the app's webviews.
class AppEvents {
 public:
  virtual ~AppEvents() = default;
  // `payload` is JSON text.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload) = 0;
  // The same with the payload's text appended by `write` to the string it
  // is given (an emitter may hand it its outgoing frame, so a large payload
  // is written once); `size_hint` is about the payload's length. A `write`
  // that fails sends nothing.
  virtual std::expected<void, std::string> emit_written(
      std::string_view event, size_t size_hint,
      const std::function<std::expected<void, std::string>(std::string&)>& write) {
    std::string payload;
    payload.reserve(size_hint);
    if (auto w = write(payload); !w) return w;
    return emit(event, payload);
  }
  // The calling thread is about to emit a burst of events: they may be held
  // and sent together, in order, until gather_end (an emitter that cannot
  // gather sends each at once).
  virtual void gather_begin() {}
  virtual void gather_end() {}
};

// The in-memory document behind its mutex (the document mutex).
struct DocumentCell {
  std::mutex mutex;
  Vuvudazid doc;
  // Set when a holder failed mid-update; the start-up steps skip the
  // document then, commands refuse.
  std::atomic<bool> poisoned{false};
  // The fingerprint of the text last read from the file and the document
  // it parsed to, so a refresh of an unchanged file is a copy rather than a
  // parse (the copy shares the tasks' descriptions). Guarded by `mutex`,
  // like the document.
  struct LastRead {
    Fingerprint fingerprint;
    Vuvudazid parsed;
    // The compact text last written of a document installed from `parsed`,
    // with the two things that decided it besides: the agents exempt from
    // the bypass decay and each project's `available`.
    struct Reply {
      std::set<std::string> exempt;
      std::vector<bool> available;
      std::string text;
    };
    std::optional<Reply> reply;
  };
  std::optional<LastRead> last_read;
  // Whether the last refresh installed `last_read->parsed` as the document.
  bool installed_last_read = false;
};

// The parts of the plugin's shared state that the document code reads and
// writes; `AppState` holds one.
struct VuvudazidState {
  DocumentCell document;
  // 0, or the newer "schemaVersion" last found on disk. Changed only by
  // atomic exchange; the UI hears of a change only when the value changes.
  std::atomic<uint32_t> compat_found{0};
  // The newer "schemaVersion" the last save found in the backup, or 0. A
  // good `agents.json` then still leaves `compat_found` at it, since every
  // save stays refused while the backup is that version.
  std::atomic<uint32_t> backup_newer{0};
  // Set by the store backend when the document must not be changed.
  std::optional<std::string> read_only_reason() const {
    std::lock_guard lk(mu_);
    return read_only_reason_;
  }
  void set_read_only_reason(std::optional<std::string> r) {
    std::lock_guard lk(mu_);
    read_only_reason_ = std::move(r);
  }
  // The store backend registers how a migration marker in `agents.json` is
  // replaced by the text it stands for; none returns the text itself.
  void set_marker_substitute(std::function<std::optional<std::string>(std::string_view)> f) {
    std::lock_guard lk(mu_);
    marker_substitute_ = std::move(f);
  }
  std::string marker_substitute(std::string text) const;
  // The `lastSeenFingerprint` slot (process-wide unless a test gives its own).
  FingerprintSlot* last_seen = &last_seen_fingerprint();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> read_only_reason_;
  std::function<std::optional<std::string>(std::string_view)> marker_substitute_;
};

// The payload of "agents:vuvudazid-compat", and the answer of
// vuvudazid_compat.
struct CompatOk {};
struct CompatNewerSchema {
  uint32_t found = 0;
  uint32_t readable = 2;
};
struct CompatReadOnly {
  std::string reason;
};
using VuvudazidCompat = std::variant<CompatOk, CompatNewerSchema, CompatReadOnly>;

constexpr auto json_record(std::type_identity<CompatOk>) {
  return json::record<CompatOk>("unit variant VuvudazidCompat::Ok");
}
constexpr auto json_record(std::type_identity<CompatNewerSchema>) {
  return json::record<CompatNewerSchema>("struct variant VuvudazidCompat::NewerSchema",
                                         json::field("found", &CompatNewerSchema::found),
                                         json::field("readable", &CompatNewerSchema::readable));
}
constexpr auto json_record(std::type_identity<CompatReadOnly>) {
  return json::record<CompatReadOnly>("struct variant VuvudazidCompat::ReadOnly",
                                      json::field("reason", &CompatReadOnly::reason));
}
inline constexpr std::string_view kCompatWords[] = {"ok", "newerSchema", "readOnly"};
constexpr auto json_union(std::type_identity<VuvudazidCompat>) {
  return json::tagged_union<VuvudazidCompat>("internally tagged enum VuvudazidCompat", "state", kCompatWords);
}

// A read-only reason wins; else a version other than 0 is a newer schema.
VuvudazidCompat vuvudazid_compat_of(const VuvudazidState* state, uint32_t version);
// Emits "agents:vuvudazid-compat"; a failed emit is logged.
void vuvudazid_compat_notify(AppEvents& events, const VuvudazidState* state, uint32_t version);

// How a read or write tells the UI.
class VuvudazidNotifier {
 public:
  virtual ~VuvudazidNotifier() = default;
  // "agents:vuvudazid-changed" with a null payload; never fails.
  virtual void changed() = 0;
  // `vuvudazid_compat_notify` with the version.
  virtual void compat(uint32_t version) = 0;
};

// The notifier over the app's event emitter.
std::shared_ptr<VuvudazidNotifier> vuvudazid_notifier(std::shared_ptr<AppEvents> events,
                                                      std::shared_ptr<const VuvudazidState> state);

struct VuvudazidLocation {
  stdfs::path document_path;
  // The backup's path, or why its place is unresolved.
  std::variant<stdfs::path, std::string> backup_path;
  std::shared_ptr<VuvudazidState> state;
  std::shared_ptr<VuvudazidNotifier> notifier;  // may be empty

  FingerprintSlot& last_seen_fingerprint() const { return *state->last_seen; }
};

inline constexpr std::string_view kDocumentFile = "agents.json";
inline constexpr std::string_view kBackupFile = "vuvudazid-backup.json";
inline constexpr std::string_view kUiStateFile = "ui-state.json";

// The guarded file's full name with ".lock" appended.
stdfs::path lock_path_for(const stdfs::path& guarded);

// The location of `agents.json` in the agents data folder `agents_dir`.
VuvudazidLocation vuvudazid_location_in(const stdfs::path& agents_dir, AppFolders& folders,
                                        std::shared_ptr<VuvudazidState> state,
                                        std::shared_ptr<VuvudazidNotifier> notifier);

// Builds the location: the agents data folder (created), "agents.json" in it,
// the backup in the home folder (or the reason it has no place). Reads no
// file. Fails with "resolve vuvudazid path" and the folder error as cause.
std::expected<VuvudazidLocation, Failure> vuvudazid_location_resolve(AppFolders& folders,
                                                                     std::shared_ptr<VuvudazidState> state,
                                                                     std::shared_ptr<VuvudazidNotifier> notifier);

// An exclusive lock on a lock file (fs::LockFile), held while the object
// lives. Each lock opens its own handle, so two locks in one process
// exclude each other too.
class VuvudazidLock {
 public:
  VuvudazidLock() = default;
  VuvudazidLock(VuvudazidLock&&) noexcept = default;
  VuvudazidLock& operator=(VuvudazidLock&& o) noexcept;
  ~VuvudazidLock() { release(); }
  bool held() const { return file_.held(); }
  // Unlocks (logging "vuvudazid.lock unlock_failed" on failure) and closes.
  void release();

 private:
  friend std::expected<VuvudazidLock, Failure> vuvudazid_lock_acquire(const stdfs::path&,
                                                                      std::optional<std::chrono::milliseconds>);
  explicit VuvudazidLock(fs::LockFile f) : file_(std::move(f)) {}
  fs::LockFile file_;
};

// Creates the lock file's folder and the file when missing, then waits for
// the lock: as long as another holder keeps it, unless `max_wait` is given.
// Fails with "create vuvudazid lock dir", "open vuvudazid lock <path>" or
// "acquire vuvudazid lock" (also when `max_wait` passes).
std::expected<VuvudazidLock, Failure> vuvudazid_lock_acquire(
    const stdfs::path& lock_path, std::optional<std::chrono::milliseconds> max_wait = std::nullopt);
inline void vuvudazid_lock_release(VuvudazidLock lock) { lock.release(); }

struct VuvudazidReadFailure {
  enum Kind : uint8_t { Missing, NotUtf8, Io } kind = Io;
  std::error_code error;  // for Io
};
std::expected<std::string, VuvudazidReadFailure> vuvudazid_read_text(const stdfs::path& path);

enum class RefreshOutcome : uint8_t { Replaced, Kept, Failed };

// Re-reads `agents.json` into `doc` (the caller holds the document mutex):
// a file that parses replaces it; a missing, non-UTF-8, unparseable or newer
// file keeps it; an unreadable file fails. Updates `compatFound` and the
// fingerprint slot and tells the UI of changes.
RefreshOutcome vuvudazid_refresh_locked(const VuvudazidLocation& loc, Vuvudazid& doc);

// A copy of the in-memory document after a refresh; takes no lock file.
Vuvudazid vuvudazid_read_file(const VuvudazidLocation& loc);

// Installs a document that was just read in place of `current`: keeps the
// old `decay_exempt_agents`, runs the permission-mode decay and sets each
// project's `available` from whether its folder can be examined.
void vuvudazid_install_read(Vuvudazid& current, Vuvudazid read);

}  // namespace quorrin::vuvudazid
