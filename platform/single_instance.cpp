#include "platform/single_instance.h"

#include "base/os/os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace quorrin::platform {

namespace {

std::filesystem::path object_path(const std::filesystem::path& dir, std::string_view name, std::string_view ext) {
  std::string file(local_object_name(name));
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  return dir / (file + std::string(ext));
}

// The mutex's holder, written into its lock file: the process id and the
// start time (clock ticks since boot) that tell it from a later process
// given the same id. Fixed width, so that a record over an older one never
// leaves a tail of it.
constexpr size_t kHolderRecordSize = 40;

// When the process `pid` started, while it runs; none once it has ended
// (or is a zombie that waits to be reaped).
std::optional<uint64_t> process_started(pid_t pid) {
  auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After the name: the state (field 3) and so on up to the start time (22).
  std::string_view field;
  for (int n = 3; n <= 22; ++n) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    auto end = rest.find(' ');
    field = rest.substr(0, end);
    if (field.empty()) return std::nullopt;
    if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  uint64_t ticks = 0;
  auto r = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (r.ec != std::errc() || r.ptr != field.data() + field.size()) return std::nullopt;
  return ticks;
}

void holder_record_write(int fd) {
  // Without a start time of its own the record is left blank, which reads
  // as a running holder: never a dead one's record left in place.
  auto started = process_started(::getpid());
  char buf[kHolderRecordSize + 1];
  int n = started ? std::snprintf(buf, sizeof buf, "%d %llu", static_cast<int>(::getpid()),
                                  static_cast<unsigned long long>(*started))
                  : 0;
  if (n < 0 || static_cast<size_t>(n) >= kHolderRecordSize) n = 0;
  std::memset(buf + n, ' ', kHolderRecordSize - 1 - static_cast<size_t>(n));
  buf[kHolderRecordSize - 1] = '\n';
  (void)!::pwrite(fd, buf, kHolderRecordSize, 0);
}

// True when the lock file names a holder that no longer runs. A record
// that cannot be read says nothing: the holder counts as running.
bool holder_gone(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[kHolderRecordSize];
  struct stat st {};
  ssize_t got = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, buf, sizeof buf, 0) : -1;
  ::close(fd);
  if (got <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(got));
  int pid = 0;
  uint64_t started = 0;
  auto a = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (a.ec != std::errc() || pid <= 0 || a.ptr == s.data() + s.size() || *a.ptr != ' ') return false;
  auto b = std::from_chars(a.ptr + 1, s.data() + s.size(), started);
  if (b.ec != std::errc()) return false;
  auto now = process_started(static_cast<pid_t>(pid));
  return !now || *now != started;
}

// How long a lock whose holder has died may stay taken: a program that
// holder was starting keeps copies of its descriptors until it has closed
// them on its way to exec, and the kernel may take a while over the last
// close of one of them (an inotify descriptor waits for its marks to go).
constexpr std::chrono::milliseconds kDeadHolderWait{5000};

}  // namespace

std::string_view local_object_name(std::string_view name) {
  constexpr std::string_view prefix = "Local\\";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return name;
}

namespace {

// `dir` made 0700 when missing, and taken when it is this user's private
// folder: a folder (not a link), this user's, open to nobody else.
std::expected<std::filesystem::path, std::error_code> private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os::errno_code());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os::errno_code());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return dir;
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> runtime_dir(const Environment& env) {
  if (auto x = env.get("XDG_RUNTIME_DIR"); x && !x->empty() && std::filesystem::path(*x).is_absolute()) {
    std::filesystem::path dir = *x;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os::errno_code());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os::errno_code());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return dir;
  }
  const std::string own = "quorrin-" + std::to_string(::getuid());
  if (auto dir = private_dir("/tmp/" + own)) return dir;
  // That one is somebody else's (another user made it first, or a link):
  // never worked around by running without it, but the same private
  // folder in this user's own cache folder, which every start of this user
  // on these folders finds.
  std::filesystem::path cache;
  if (auto c = env.get("XDG_CACHE_HOME"); c && std::filesystem::path(*c).is_absolute()) {
    cache = *c;
  } else if (auto h = env.get("HOME"); h && std::filesystem::path(*h).is_absolute()) {
    cache = std::filesystem::path(*h) / ".cache";
  } else {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) return std::unexpected(ec);
  return private_dir(cache / own);
}

std::expected<std::pair<NamedMutex, NamedMutex::Created>, std::error_code> NamedMutex::create(
    const std::filesystem::path& dir, std::string_view name) {
  fs::LockOptions o;
  o.max_wait = std::chrono::milliseconds(0);
  o.no_follow = true;
  const auto path = object_path(dir, name, ".lock");
  auto lock = fs::LockFile::take(path, o);
  // The lock is taken while its holder runs. When the holder has died, the
  // lock goes soon after (see kDeadHolderWait): this process waits for it
  // rather than hand its start to a process that is gone. The record is
  // read again each time, so a new holder that took the lock meanwhile is
  // seen as soon as it has written its record.
  if (!lock && lock.error().code == std::errc::resource_unavailable_try_again && holder_gone(path)) {
    const auto until = std::chrono::steady_clock::now() + kDeadHolderWait;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock = fs::LockFile::take(path, o);
    } while (!lock && lock.error().code == std::errc::resource_unavailable_try_again &&
             std::chrono::steady_clock::now() < until && holder_gone(path));
  }
  if (lock) {
    holder_record_write(lock->fd());
    return std::pair{NamedMutex(std::move(*lock)), Created::first};
  }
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
