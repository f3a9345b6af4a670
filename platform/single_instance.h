// The named kernel objects that keep the desktop app to one process per
// user session: a mutex that tells who came first, a 128-byte shared block
// that carries a second start's request, and an auto-reset event that wakes
// the first process.
//
// Linux stand-in: the objects live in the user's runtime folder
// ($XDG_RUNTIME_DIR, else /tmp/quorrin-<uid>), which is as private to the
// session as Windows' "Local\" namespace. The mutex is an flock on a file
// there, so the kernel releases it when its holder dies, however it dies
// (once a program the holder was starting has dropped its copy of the
// descriptor too: the file names its holder, so that a process finding the
// lock taken by one that has died waits for it rather than defer to it);
// the block is an mmap'ed file of 128 bytes; the event is a POSIX named
// semaphore whose name is derived from the runtime folder and the object
// name, so two runtime folders never share one.
//
// Single-instance objects live in the runtime folder (`$XDG_RUNTIME_DIR`,
// else `/tmp/quorrin-<uid>`, checked to be the user's own): the mutex is an
// `flock` (released by the kernel however its holder dies, once a program it
// was starting has dropped its copy of the descriptor; the lock file names
// its holder by pid and start time, and a start that finds the lock taken by
// a holder that no longer runs waits for it, up to 5 s, instead of forwarding
// to the dead one), the request block an `mmap`ed 128-byte file, the
// auto-reset event a POSIX named semaphore named from a hash of the folder
// and the object name, removed by the first process when it ends.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs/fs.h"
#include "platform/environment.h"

namespace quorrin::platform {

// The session's runtime folder, created (mode 0700) when missing:
// XDG_RUNTIME_DIR, else /tmp/quorrin-<uid> when it is this user's private
// folder, else (another user made that one first) <XDG_CACHE_HOME or
// HOME/.cache>/quorrin-<uid>, checked the same way.
std::expected<std::filesystem::path, std::error_code> runtime_dir(const Environment& env = process_environment());

// The part of a Windows object name after its "Local\" prefix.
std::string_view local_object_name(std::string_view name);

class NamedMutex {
 public:
  enum class Created : uint8_t { first, already_exists };
  // Creates the mutex (not owned by anybody else yet) or finds that another
  // process holds it: the ERROR_ALREADY_EXISTS answer.
  static std::expected<std::pair<NamedMutex, Created>, std::error_code> create(const std::filesystem::path& dir,
                                                                               std::string_view name);
  NamedMutex(NamedMutex&& o) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) = delete;

 private:
  explicit NamedMutex(fs::LockFile lock) : lock_(std::move(lock)) {}
  fs::LockFile lock_;
};

// A shared block of a fixed size.
class NamedMapping {
 public:
  static constexpr size_t kSize = 128;
  // The first process creates it zeroed; others open it.
  static std::expected<NamedMapping, std::error_code> create(const std::filesystem::path& dir, std::string_view name);
  static std::expected<NamedMapping, std::error_code> open(const std::filesystem::path& dir, std::string_view name);
  NamedMapping(NamedMapping&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  NamedMapping& operator=(NamedMapping&&) = delete;
  ~NamedMapping();

  // Maps the whole block, hands it to `fn`, unmaps.
  template <class F>
  std::expected<void, std::error_code> with_view(F&& fn) {
    auto p = map();
    if (!p) return std::unexpected(p.error());
    fn(std::span<uint8_t, kSize>(static_cast<uint8_t*>(*p), kSize));
    unmap(*p);
    return {};
  }

 private:
  explicit NamedMapping(int fd) : fd_(fd) {}
  std::expected<void*, std::error_code> map();
  static void unmap(void* p);
  int fd_ = -1;
};

// An automatically resetting event: set() wakes one wait; sets that come
// before the waiter waits again wake it once.
class NamedEvent {
 public:
  // The first process creates it unsignalled (a semaphore left by a holder
  // that died is replaced); others open it.
  static std::expected<NamedEvent, std::error_code> create(const std::filesystem::path& dir, std::string_view name);
  static std::expected<NamedEvent, std::error_code> open(const std::filesystem::path& dir, std::string_view name);
  NamedEvent(NamedEvent&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  NamedEvent& operator=(NamedEvent&&) = delete;
  ~NamedEvent();

  std::expected<void, std::error_code> set();
  // Waits without a limit (none) or at most `limit`; true when signalled.
  std::expected<bool, std::error_code> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The semaphore's system name for an object of `dir`.
  static std::string system_name(const std::filesystem::path& dir, std::string_view name);
  // Removes the name (the first process, as it ends): a semaphore, unlike
  // the other two objects, outlives its holders.
  static void remove(const std::filesystem::path& dir, std::string_view name);

 private:
  explicit NamedEvent(sem_t* s) : sem_(s) {}
  sem_t* sem_ = nullptr;
};

// Lets any process bring its window to the foreground. Windows needs the
// permission handed over; a Linux desktop has no such gate.
void allow_set_foreground_any();

}  // namespace quorrin::platform
