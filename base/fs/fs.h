// Files the system owns: atomic replacement, flock lock files, quarantine of
// corrupt files, and small read helpers. Errors are std::error_code values.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorrin::fs {

namespace stdfs = std::filesystem;

// The step of an atomic write that failed: creating the temporary file,
// giving it its mode, writing it, syncing and closing it, the caller's own
// check before it is published, or renaming it over the target.
enum class AtomicWriteStep : uint8_t { create, mode, write, sync, check, rename };

struct AtomicWriteOptions {
  // Mode of a new file; an existing target keeps its own mode unless
  // `force_mode` is set.
  mode_t mode = 0600;
  bool force_mode = false;
  // A new file's `mode` is narrowed by the process's umask, as open() gives
  // it, for files other programs of the user read as any file they make.
  bool umask_applies = false;
  // A temporary whose mode cannot be set keeps the mode it was made with
  // (file systems without Unix modes refuse it) instead of failing.
  bool mode_best_effort = false;
  // fsync the file before the rename and the folder after it. Off only for
  // data that can be rebuilt.
  bool sync = true;
  // Temporary name: "." + file name + this + pid (+ "-" + sequence). It
  // lies in the target's folder so the rename stays on one file system.
  std::string_view temp_infix = ".tmp-";
  // An exact temporary name instead, for files whose format names it; the
  // caller makes sure no two writes of it overlap. A leftover of that name
  // is truncated (never followed through a link) unless `temp_exclusive`
  // asks for a name that must not exist yet (file_exists then).
  std::string_view temp_name = {};
  bool temp_exclusive = false;
  // Runs once the temporary is complete, just before the rename: a non-zero
  // code stops the write (step `check`) and the temporary is removed. Lets a
  // caller publish only while the target still holds what it read.
  std::function<std::error_code()> before_rename = nullptr;
  // Test seam: runs after each part of a many-part write has been written.
  std::function<void(size_t)> after_part = nullptr;
  // Set to the step that failed, for callers whose errors name it.
  AtomicWriteStep* failed_step = nullptr;
};

// Writes `data` to a temporary file beside `path` and renames it over
// `path`. Either the old or the new content is there afterwards, never a mix.
std::expected<void, std::error_code> atomic_write(const stdfs::path& path, std::string_view data,
                                                  const AtomicWriteOptions& opts = {});

// The same for content in parts, written one after another into the
// temporary (for large content that is not in one buffer).
std::expected<void, std::error_code> atomic_write_parts(const stdfs::path& path, std::span<const std::string_view> parts,
                                                        const AtomicWriteOptions& opts = {});

// The same for content made while it is written: `produce` is handed the
// function that writes the next bytes into the temporary and returns the
// first failure, which stops the write (step `write`).
using AtomicWriteChunk = std::function<std::expected<void, std::error_code>(std::string_view)>;
std::expected<void, std::error_code> atomic_write_stream(
    const stdfs::path& path, const std::function<std::expected<void, std::error_code>(const AtomicWriteChunk&)>& produce,
    const AtomicWriteOptions& opts = {});

// Creates `path`, which must not exist yet (file_exists otherwise), with
// `mode` whatever the umask, writes `data`, syncs and closes it. A file
// that could not be written whole is removed, unless `keep_partial` (a
// copy of data whose only other home may be going away).
std::expected<void, std::error_code> create_new_file(const stdfs::path& path, std::string_view data, mode_t mode = 0600,
                                                     bool keep_partial = false);

// The temporary name atomic_write uses for `path` in this process (without
// the sequence suffix): lets owners find and remove leftovers.
std::string temp_prefix(const stdfs::path& path, std::string_view temp_infix = ".tmp-");

std::expected<std::string, std::error_code> read_file(const stdfs::path& path);

// Writes all of `data` to `fd`, retrying short and interrupted writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view data);

// Makes a folder's entries (a rename, a new file) durable.
std::expected<void, std::error_code> fsync_dir(const stdfs::path& dir);

// Creates `dir` and its parents, then sets its mode.
std::expected<void, std::error_code> ensure_dir(const stdfs::path& dir, mode_t mode = 0700);

// Identity of a file as last seen: changes when it is replaced or written.
struct FileStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
std::expected<FileStamp, std::error_code> file_stamp(const stdfs::path& path);

// How a lock file is locked.
struct LockOptions {
  bool create = true;  // create the file (with `mode`) when it is missing
  mode_t mode = 0600;
  bool shared = false;
  // None: wait as long as it takes. Zero: only when free. Otherwise: look
  // again and again (a stuck holder cannot hang the caller) up to this long.
  std::optional<std::chrono::milliseconds> max_wait;
  bool no_follow = false;  // refuse a symbolic link in the last step of the path
};

// Why a lock was not taken: the step and its error. A lock that is held
// answers std::errc::resource_unavailable_try_again (no wait) or
// std::errc::timed_out (the wait ran out).
struct LockFailure {
  enum class Step : uint8_t { open, lock } step = Step::open;
  std::error_code code;
};

// A lock on a lock file, held while the object lives. flock locks belong
// to the open file, so two LockFile objects in one process exclude each
// other as two processes do.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Opens (creating with `mode`) and waits for the lock.
  static std::expected<LockFile, std::error_code> acquire(const stdfs::path& path, mode_t mode = 0600) {
    return lock(path, mode, true);
  }
  // Opens and takes the lock only if it is free; std::errc::resource_unavailable_try_again when held.
  static std::expected<LockFile, std::error_code> try_acquire(const stdfs::path& path, mode_t mode = 0600) {
    return lock(path, mode, false);
  }
  // A file that must already exist (never created here), shared or exclusive.
  static std::expected<LockFile, std::error_code> acquire_existing(const stdfs::path& path, bool shared);
  static std::expected<LockFile, LockFailure> take(const stdfs::path& path, const LockOptions& opts);

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Unlocks and closes; the unlock's error, if it failed.
  std::error_code release();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  static std::expected<LockFile, std::error_code> lock(const stdfs::path& path, mode_t mode, bool wait);
  int fd_ = -1;
};

// Renames `from` to `to` only when `to` does not exist: renameat2 with
// RENAME_NOREPLACE, or link + unlink where the file system lacks it. A
// taken name fails with std::errc::file_exists; another file system with
// std::errc::cross_device_link.
std::expected<void, std::error_code> rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// Moves a corrupt file aside to `path` + `suffix`, never over an existing
// file (a counter is appended when the name is taken). Returns the new path.
std::expected<stdfs::path, std::error_code> quarantine(const stdfs::path& path, std::string_view suffix);

// I/O failures by kind. Every errno the programs can meet maps to one kind
// (the rest to Uncategorized); errors of other categories are Other.
enum class IoKind : uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable, NetworkUnreachable,
  ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
  WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop,
  StaleNetworkFileHandle, InvalidInput, TimedOut, StorageFull, NotSeekable, QuotaExceeded, FileTooLarge,
  ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong,
  Interrupted, Unsupported, OutOfMemory, InProgress, TooManyOpenFiles, InputOutputError, InvalidData, WriteZero,
  UnexpectedEof, Other, Uncategorized,
};
IoKind io_kind_of(const std::error_code& ec);
// The kind by name ("NotFound") and by its lower-case description
// ("entity not found").
std::string_view io_kind_name(IoKind k);
std::string_view io_kind_description(IoKind k);

// Lower-case description of an error's kind ("entity not found", "too many
// open files", ...).
std::string error_kind_text(const std::error_code& ec);

}  // namespace quorrin::fs
