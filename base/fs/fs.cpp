/*
 * Replaces, creates, reads, renames and locks files through POSIX calls, and translates error
 * codes into kinds with fixed names and texts. The whole-buffer and many-part writes both funnel
 * into the streaming one, which fills a temporary beside the target and renames it into place. All
 * lock requests end in one routine that returns a move-only owner of the locked descriptor. Errors
 * travel as values, so errno has to be captured before any cleanup call can overwrite it. The only
 * state shared between calls is the counter that keeps temporary names apart.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/os/os.h"

namespace quorrin::fs {

namespace {

std::error_code last_error() { return os::errno_code(); }

// Tells apart temporaries written by threads of one process; the pid in the name does the same
// between processes. It is atomic because nothing else guards it.
std::atomic<uint64_t> g_temp_seq{0};

// Repeats an open that a signal interrupted. Any other failure comes back as a negative descriptor
// with errno still set, so callers must read the error at once. `mode` matters only when `flags`
// contains O_CREAT.
int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<void, std::error_code> fsync_dir(const stdfs::path& dir) {
  // The parent path of a bare name such as "doc.json" is empty, and open() would reject an empty
  // path, so the current folder is meant instead.
  int fd = open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  // Captured before close(), which may set errno itself. The value means something only if fsync
  // failed, and is used only then.
  auto ec = last_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(ec);
  return {};
}

// For "/a/doc.json", the infix ".tmp-" and pid 42 this gives ".doc.json.tmp-42". Only the file
// name goes in; the folder is joined by the caller.
std::string temp_prefix(const stdfs::path& path, std::string_view temp_infix) {
  return "." + path.filename().string() + std::string(temp_infix) + std::to_string(::getpid());
}

// Advances through the buffer by what each write() accepted: of 10 bytes with 4 taken, the next
// call offers the remaining 6. Empty data succeeds without a call. After an error, the bytes
// already accepted stay in the file, so the caller has to discard it or accept a partial one.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that makes no progress sets no errno and would keep this loop spinning, so it is
    // turned into an I/O error.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> atomic_write(const stdfs::path& path, std::string_view data,
                                                  const AtomicWriteOptions& opts) {
  // Views the single buffer as a span of one part, without copying. `data` is this call's own
  // parameter and outlives the nested call, and `after_part`, if set, runs once with index 0.
  return atomic_write_parts(path, std::span<const std::string_view>(&data, 1), opts);
}

std::expected<void, std::error_code> atomic_write_parts(const stdfs::path& path, std::span<const std::string_view> parts,
                                                        const AtomicWriteOptions& opts) {
  return atomic_write_stream(
      path,
      [&](const AtomicWriteChunk& write) -> std::expected<void, std::error_code> {
        for (size_t i = 0; i < parts.size(); ++i) {
          // The first part that fails ends the loop, and its error travels back through the stream
          // writer, which removes the temporary. An empty part still counts and reports its index.
          if (auto w = write(parts[i]); !w) return w;
          if (opts.after_part) opts.after_part(i);
        }
        return {};
      },
      opts);
}

// The order is what makes the replacement atomic: create the temporary, set its mode, fill it,
// sync, close, run the caller's check, rename. Until the rename, every failure leaves the target
// untouched.
std::expected<void, std::error_code> atomic_write_stream(
    const stdfs::path& path, const std::function<std::expected<void, std::error_code>(const AtomicWriteChunk&)>& produce,
    const AtomicWriteOptions& opts) {
  stdfs::path dir = path.parent_path();
  mode_t mode = opts.mode;
  struct stat st {};
  // With `force_mode` the target is not even looked at, so it counts as new from here on and
  // `opts.mode` stands. A failed stat() is likewise treated as no target.
  const bool existed = !opts.force_mode && ::stat(path.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;
  // The step is recorded before it is attempted, so whatever fails next is already named. After a
  // success the variable holds `rename`, so it says something only when the call returned an
  // error.
  auto at = [&](AtomicWriteStep s) {
    if (opts.failed_step) *opts.failed_step = s;
  };
  at(AtomicWriteStep::create);
  const bool named = !opts.temp_name.empty();
  // With the default infix, pid 42 and sequence 0, "doc.json" gets ".doc.json.tmp-42-0".
  stdfs::path tmp = named ? dir / opts.temp_name
                          : dir / (temp_prefix(path, opts.temp_infix) + "-" + std::to_string(g_temp_seq.fetch_add(1)));
  // A named temporary may be left over from a process that died: it is
  // truncated, never followed through a symbolic link.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (named && !opts.temp_exclusive ? O_TRUNC : O_EXCL);
  // A file made as any file of the user is starts with the new file's mode
  // and is then given the target's.
  int fd = open_retry(tmp.c_str(), flags, opts.umask_applies ? opts.mode : mode);
  // Returns without going through `fail`: nothing was created here, and with an exclusive name the
  // existing file may be another writer's, which unlinking would destroy.
  if (fd < 0) return std::unexpected(last_error());
  // Cleanup for every failure after the temporary exists. Its argument is evaluated before the
  // body runs, so close() and unlink() cannot disturb the error being reported.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // The umask may have narrowed the mode of the new file.
  at(AtomicWriteStep::mode);
  // fchmod() ignores the umask: a mode of 0644 under umask 077 is opened as 0600 and widened back
  // here. It is skipped only for a new file that is meant to keep the narrowed mode.
  if (!(opts.umask_applies && !existed) && ::fchmod(fd, mode) != 0 && !opts.mode_best_effort) return fail(last_error());
  at(AtomicWriteStep::write);
  if (auto w = produce([&](std::string_view bytes) { return write_all(fd, bytes); }); !w) return fail(w.error());
  at(AtomicWriteStep::sync);
  if (opts.sync && ::fsync(fd) != 0) return fail(last_error());
  int closing = fd;
  // Cleared before close() so that `fail` does not close the same number twice; by then another
  // thread could have been given it for a different file.
  fd = -1;
  if (::close(closing) != 0) return fail(last_error());
  if (opts.before_rename) {
    at(AtomicWriteStep::check);
    // By now the content is written and closed, so little time passes between this check and the
    // rename.
    if (std::error_code ec = opts.before_rename()) return fail(ec);
  }
  at(AtomicWriteStep::rename);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  // The new content is in place once the rename succeeded; a folder that
  // cannot be synced makes it less durable, not absent, so it is no failure.
  if (opts.sync) (void)fsync_dir(dir);
  return {};
}

// Writes straight to the final name, so a reader can see the file while it is still being filled.
// O_EXCL makes an existing name fail, including a symbolic link that points nowhere.
std::expected<void, std::error_code> create_new_file(const stdfs::path& path, std::string_view data, mode_t mode,
                                                     bool keep_partial) {
  int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code ec;
  if (::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec)
    if (auto w = write_all(fd, data); !w) ec = w.error();
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // The descriptor is closed whatever happened before, but a close error is kept only if no
  // earlier one exists, so the first cause is reported.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    // O_EXCL proved that this call made the file, so removing it cannot hit anyone else's. A
    // failed open has already returned above.
    if (!keep_partial) ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const stdfs::path& path) {
  int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  struct stat st {};
  // The size is only a hint that saves reallocations. The loop reads until end of file, so a file
  // that grows, or one that reports size 0 as those in /proc do, is still read through.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// An existing folder is no error, and its mode is changed too. Parents created on the way keep the
// mode they were made with; only `dir` itself gets `mode`.
std::expected<void, std::error_code> ensure_dir(const stdfs::path& dir, mode_t mode) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<FileStamp, std::error_code> file_stamp(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return FileStamp{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  // Without this test a self-assignment would release the lock it is supposed to keep.
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

// Does nothing on an empty or already released object, so the destructor may follow an explicit
// call. Unlocking comes before closing because a flock lock lasts until the last copy of the
// descriptor is closed, and a forked child may still hold one.
std::error_code LockFile::release() {
  if (fd_ < 0) return {};
  std::error_code ec;
  if (::flock(fd_, LOCK_UN) != 0) ec = last_error();
  ::close(fd_);
  fd_ = -1;
  return ec;
}

// Without `max_wait` the thread blocks inside flock(). With one it polls, sleeping 1, 2, 4, 8, 16
// and then 20 ms between tries, and never past the deadline. For a 10 ms limit the sleeps are
// about 1, 2, 4 and the remaining 3 ms, followed by one last try.
std::expected<LockFile, LockFailure> LockFile::take(const stdfs::path& path, const LockOptions& opts) {
  int fd = open_retry(path.c_str(), O_RDWR | O_CLOEXEC | (opts.create ? O_CREAT : 0) | (opts.no_follow ? O_NOFOLLOW : 0),
                      opts.mode);
  if (fd < 0) return std::unexpected(LockFailure{LockFailure::Step::open, last_error()});
  const int kind = opts.shared ? LOCK_SH : LOCK_EX;
  const bool wait = !opts.max_wait;
  const auto deadline = std::chrono::steady_clock::now() + opts.max_wait.value_or(std::chrono::milliseconds(0));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, wait ? kind : kind | LOCK_NB) == 0) return LockFile(fd);
    const int err = errno;
    if (err == EINTR) continue;
    std::error_code ec = last_error();
    // Only a request with LOCK_NB reports this, so `max_wait` has a value here and can be
    // dereferenced below. A limit of zero is past its deadline at once and gets no sleep.
    if (err == EWOULDBLOCK) {
      auto now = std::chrono::steady_clock::now();
      if (now < deadline) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
        continue;
      }
      ec = std::make_error_code(opts.max_wait->count() == 0 ? std::errc::resource_unavailable_try_again
                                                            : std::errc::timed_out);
    }
    ::close(fd);
    return std::unexpected(LockFailure{LockFailure::Step::lock, ec});
  }
}

// Maps the plain yes-or-no wait onto `take`: an unset limit blocks, a zero limit tries once. The
// failed step is dropped, so callers see only the code.
std::expected<LockFile, std::error_code> LockFile::lock(const stdfs::path& path, mode_t mode, bool wait) {
  LockOptions o;
  o.mode = mode;
  if (!wait) o.max_wait = std::chrono::milliseconds(0);
  auto r = take(path, o);
  if (!r) return std::unexpected(r.error().code);
  return std::move(*r);
}

// Waits without limit, since `max_wait` stays unset. The file is opened for reading and writing
// even for a shared lock, so write permission on it is needed.
std::expected<LockFile, std::error_code> LockFile::acquire_existing(const stdfs::path& path, bool shared) {
  LockOptions o;
  o.create = false;
  o.shared = shared;
  auto r = take(path, o);
  if (!r) return std::unexpected(r.error().code);
  return std::move(*r);
}

std::expected<void, std::error_code> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes mean that the file system or the kernel lacks the flag; any other error, a
  // taken name among them, is final. link() refuses an existing name as well, so the fallback
  // keeps the same promise.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  ::unlink(from.c_str());
  return {};
}

// Tries `path` + `suffix` first, then the same with ".1", ".2" and so on up to ".998", which makes
// 999 names in all. When none works the result is file_exists.
std::expected<stdfs::path, std::error_code> quarantine(const stdfs::path& path, std::string_view suffix) {
  stdfs::path target = path;
  target += std::string(suffix);
  for (int n = 1; n < 1000; ++n) {
    // link + unlink never replaces an existing name, unlike rename.
    if (::link(path.c_str(), target.c_str()) == 0) {
      ::unlink(path.c_str());
      return target;
    }
    if (errno != EEXIST) {
      if (errno == EPERM || errno == EXDEV || errno == ENOTSUP) {
        // File systems without hard links: rename after checking the name is free.
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
          if (::rename(path.c_str(), target.c_str()) == 0) return target;
        }
      } else {
        return std::unexpected(last_error());
      }
    }
    // Built from `path` again each time, so the counters do not pile up as ".1.2".
    target = path;
    target += std::string(suffix) + "." + std::to_string(n);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

IoKind io_kind_of(const std::error_code& ec) {
  // By the category's name, so errno values that reach us through another
  // library's error codes (the network runtime's) are read as errno too.
  std::string_view cat = ec.category().name();
  // An error from another category is Other whatever its number, while an errno without a case
  // below becomes Uncategorized. InvalidData, WriteZero and UnexpectedEof have no errno and are
  // not returned here.
  if (cat != "generic" && cat != "system") return IoKind::Other;
  switch (ec.value()) {
    case ENOENT: return IoKind::NotFound;
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so this case covers both names and a second label
    // would not compile.
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case ENOTSUP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EINPROGRESS: return IoKind::InProgress;
    case ENFILE:
    case EMFILE: return IoKind::TooManyOpenFiles;
    case EIO: return IoKind::InputOutputError;
    default: return IoKind::Uncategorized;
  }
}

std::string_view io_kind_name(IoKind k) {
  // Indexed by the enum's value, so the order must match IoKind exactly. A new kind needs its
  // entry at the same position here and in the description table.
  static constexpr std::string_view names[] = {
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable", "NetworkUnreachable",
      "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable", "NetworkDown", "BrokenPipe",
      "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory", "DirectoryNotEmpty", "ReadOnlyFilesystem",
      "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput", "TimedOut", "StorageFull", "NotSeekable",
      "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock", "CrossesDevices",
      "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted", "Unsupported", "OutOfMemory",
      "InProgress", "TooManyOpenFiles", "InputOutputError", "InvalidData", "WriteZero", "UnexpectedEof", "Other",
      "Uncategorized"};
  return names[static_cast<size_t>(k)];
}

std::string_view io_kind_description(IoKind k) {
  static constexpr std::string_view texts[] = {
      "entity not found", "permission denied", "connection refused", "connection reset", "host unreachable",
      "network unreachable", "connection aborted", "not connected", "address in use", "address not available",
      "network down", "broken pipe", "entity already exists", "operation would block", "not a directory",
      "is a directory", "directory not empty", "read-only filesystem or storage medium",
      "filesystem loop or indirection limit (e.g. symlink loop)", "stale network file handle",
      "invalid input parameter", "timed out", "no storage space", "seek on unseekable file",
      "filesystem quota exceeded", "file too large", "resource busy", "executable file busy", "deadlock",
      "cross-device link or rename", "too many links", "invalid filename", "argument list too long",
      "operation interrupted", "unsupported", "out of memory", "in progress", "too many open files",
      "input/output error", "invalid data", "write zero", "unexpected end of file", "other error",
      "uncategorized error"};
  // Relies on Uncategorized being the last kind. It catches a missing or surplus text, but not two
  // that are swapped.
  static_assert(std::size(texts) == static_cast<size_t>(IoKind::Uncategorized) + 1);
  return texts[static_cast<size_t>(k)];
}

std::string error_kind_text(const std::error_code& ec) { return std::string(io_kind_description(io_kind_of(ec))); }

}  // namespace quorrin::fs
