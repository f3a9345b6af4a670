#include "platform/single_instance.h"

#include "base/os/os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorrin::platform {

namespace {

std::filesystem::path object_path(const std::filesystem::path& dir, std::string_view name, std::string_view ext) {
  std::string file(local_object_name(name));
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  return dir / (file + std::string(ext));
}

}  // namespace

std::string_view local_object_name(std::string_view name) {
  constexpr std::string_view prefix = "Local\\";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return name;
}

std::expected<std::filesystem::path, std::error_code> runtime_dir(const Environment& env) {
  std::filesystem::path dir;
  if (auto x = env.get("XDG_RUNTIME_DIR"); x && !x->empty() && std::filesystem::path(*x).is_absolute()) {
    dir = *x;
  } else {
    dir = "/tmp/quorrin-" + std::to_string(::getuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os::errno_code());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os::errno_code());
  // A folder under /tmp that somebody else made (or a link to one) is not ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return dir;
}

std::expected<std::pair<NamedMutex, NamedMutex::Created>, std::error_code> NamedMutex::create(
    const std::filesystem::path& dir, std::string_view name) {
  fs::LockOptions o;
  o.max_wait = std::chrono::milliseconds(0);
  o.no_follow = true;
  auto lock = fs::LockFile::take(object_path(dir, name, ".lock"), o);
  if (lock) return std::pair{NamedMutex(std::move(*lock)), Created::first};
  if (lock.error().code == std::errc::resource_unavailable_try_again) {
    return std::pair{NamedMutex(fs::LockFile{}), Created::already_exists};
  }
  return std::unexpected(lock.error().code);
}

std::expected<NamedMapping, std::error_code> NamedMapping::create(const std::filesystem::path& dir,
                                                                  std::string_view name) {
  auto path = object_path(dir, name, ".map");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os::errno_code());
  // A block left by a holder that died starts over from zeros.
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kSize) != 0) {
    auto ec = os::errno_code();
    ::close(fd);
    return std::unexpected(ec);
  }
  return NamedMapping(fd);
}

std::expected<NamedMapping, std::error_code> NamedMapping::open(const std::filesystem::path& dir, std::string_view name) {
  auto path = object_path(dir, name, ".map");
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os::errno_code());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSize)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return NamedMapping(fd);
}

NamedMapping::~NamedMapping() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void*, std::error_code> NamedMapping::map() {
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return std::unexpected(os::errno_code());
  return p;
}

void NamedMapping::unmap(void* p) { ::munmap(p, kSize); }

std::string NamedEvent::system_name(const std::filesystem::path& dir, std::string_view name) {
  // FNV-1a over the folder and the name: short enough for a semaphore name
  // (NAME_MAX), distinct per runtime folder.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(dir.string());
  mix(std::string_view("\0", 1));
  mix(local_object_name(name));
  char buf[64];
  std::snprintf(buf, sizeof buf, "/quorrin-%u-%016llx", static_cast<unsigned>(::getuid()),
                static_cast<unsigned long long>(h));
  return buf;
}

std::expected<NamedEvent, std::error_code> NamedEvent::create(const std::filesystem::path& dir, std::string_view name) {
  auto sys = system_name(dir, name);
  ::sem_unlink(sys.c_str());
  sem_t* s = ::sem_open(sys.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (s == SEM_FAILED) return std::unexpected(os::errno_code());
  return NamedEvent(s);
}

void NamedEvent::remove(const std::filesystem::path& dir, std::string_view name) {
  ::sem_unlink(system_name(dir, name).c_str());
}

std::expected<NamedEvent, std::error_code> NamedEvent::open(const std::filesystem::path& dir, std::string_view name) {
  auto sys = system_name(dir, name);
  sem_t* s = ::sem_open(sys.c_str(), 0);
  if (s == SEM_FAILED) return std::unexpected(os::errno_code());
  return NamedEvent(s);
}

NamedEvent::~NamedEvent() {
  if (sem_) ::sem_close(sem_);
}

std::expected<void, std::error_code> NamedEvent::set() {
  int v = 0;
  // An event already set stays set once: it does not count.
  if (::sem_getvalue(sem_, &v) == 0 && v > 0) return {};
  if (::sem_post(sem_) != 0) return std::unexpected(os::errno_code());
  return {};
}

std::expected<bool, std::error_code> NamedEvent::wait(std::optional<std::chrono::milliseconds> limit) {
  int rc;
  if (!limit) {
    while ((rc = ::sem_wait(sem_)) != 0 && errno == EINTR) {
    }
  } else {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    auto ns = static_cast<long long>(ts.tv_nsec) + std::chrono::nanoseconds(*limit).count();
    ts.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while ((rc = ::sem_timedwait(sem_, &ts)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno == ETIMEDOUT) return false;
  }
  if (rc != 0) return std::unexpected(os::errno_code());
  // Auto-reset: sets that arrived meanwhile were one signal.
  while (::sem_trywait(sem_) == 0) {
  }
  return true;
}

void allow_set_foreground_any() {}

}  // namespace quorrin::platform
