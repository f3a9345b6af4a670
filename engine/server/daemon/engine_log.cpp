/*
 * Writes log lines to a size-capped file and shifts full files into numbered copies. Opening
 * yields a descriptor and the current length; each append checks that length against the cap,
 * rotates if needed, then writes the line and counts it. One mutex guards descriptor, length and
 * redirect flag, so a rotation cannot overlap an append. Installing a sink redirects the standard
 * streams first, then publishes the pointer and hooks it into the logger. The engine and host
 * set-ups differ in path, number of copies and drop notices.
 */
#include "engine/server/daemon/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "base/os/os.h"
#include "base/text/utf8.h"

namespace quorrin::server {

namespace {

std::error_code last_error() { return os::errno_code(); }

// The caller owns the returned descriptor; the number beside it is the file's length at opening.
std::expected<std::pair<int, uint64_t>, std::error_code> open_append(const stdfs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);  // 0777 before the umask
    if (ec) return std::unexpected(ec);
  }
  // O_APPEND places each write at the current end, which matters because descriptors 1 and 2 write
  // to the same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is saved first, as close may overwrite errno.
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return std::pair{fd, static_cast<uint64_t>(st.st_size)};
}

// write may take fewer bytes than offered: if 4 of 10 go out, the loop continues with the
// remaining 6. A signal that interrupts the call just repeats it.
std::expected<void, std::error_code> write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Without this a write that keeps returning 0 would loop forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // wrote nothing
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void point_standard_streams(int fd) {
  ::dup2(fd, 1);
  ::dup2(fd, 2);
}

}  // namespace

stdfs::path log_file_name(const stdfs::path& log_path, uint64_t n) {
  std::string name = log_path.filename().string();
  if (name.empty() || !text::utf8_valid(name)) name = "engine.log";
  return log_path.parent_path() / (name + "." + std::to_string(n));
}

std::expected<std::unique_ptr<LogSink>, std::error_code> LogSink::open(LogSinkConfig config) {
  // Zero would make the loop in rotate start at k - 1, which wraps to the largest uint64_t.
  if (config.kept == 0) config.kept = 1;
  auto f = open_append(config.path);
  if (!f) return std::unexpected(f.error());
  return std::unique_ptr<LogSink>(new LogSink(std::move(config), f->first, f->second));
}

LogSink::~LogSink() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t LogSink::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

void LogSink::redirect_standard_streams() {
  // The lock keeps a rotation from swapping fd_ between setting the flag and duplicating the
  // descriptor.
  std::lock_guard lk(mu_);
  redirect_ = true;
  point_standard_streams(fd_);
}

// Expects the caller to hold mu_. On success fd_ and size_ describe a new base file.
std::expected<void, std::error_code> LogSink::rotate() {
  const uint64_t k = config_.kept;
  const stdfs::path& base = config_.path;
  if (config_.announce_drops) {
    stdfs::path oldest = log_file_name(base, k);
    struct stat st {};
    if (::stat(oldest.c_str(), &st) == 0) {
      std::string line = log::line_head(log::Level::warn, "tillerd.host_log_segment_dropped");
      line += " segment=" + oldest.filename().string() + " bytes=" + std::to_string(st.st_size) +
              " kept=" + std::to_string(k) + "\n";
      // Written before the renames, so the notice ends up in copy 1, at the end of the file being
      // retired.
      if (auto w = write_whole(fd_, line); !w) return w;
    }
  }
  // Goes from the highest number down so that no copy is overwritten before it has moved. With 8
  // kept, 7 replaces 8, then 6 becomes 7, and so on; with 1 kept the loop does not run.
  for (uint64_t n = k - 1; n >= 1; --n) {
    stdfs::path from = log_file_name(base, n);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) continue;
    if (::rename(from.c_str(), log_file_name(base, n + 1).c_str()) != 0) return std::unexpected(last_error());
  }
  if (::rename(base.c_str(), log_file_name(base, 1).c_str()) != 0) return std::unexpected(last_error());
  auto fresh = open_append(base);
  if (!fresh) return std::unexpected(fresh.error());
  // Descriptors 1 and 2 would otherwise stay attached to the renamed file and keep writing into
  // copy 1.
  if (redirect_) point_standard_streams(fresh->first);
  ::close(fd_);
  fd_ = fresh->first;
  size_ = fresh->second;
  return {};
}

std::expected<void, std::error_code> LogSink::append(std::string_view text) {
  std::lock_guard lk(mu_);
  const uint64_t len = text.size();
  // The extra 1 is the newline. With a cap of 100 and 5 bytes present, a 94-byte line gives
  // exactly 100 and stays. An empty file never rotates, so an overlong line is still accepted.
  if (size_ > 0 && size_ + len + 1 > config_.size_cap) {
    if (auto r = rotate(); !r) return r;
  }
  // One write call for the line and its newline keeps lines whole even when
  // something else writes to the same file through descriptor 2.
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  if (auto w = write_whole(fd_, buf); !w) return w;
  size_ += len + 1;
  return {};
}

namespace {

// Set once, never replaced; read without a lock after that.
std::atomic<LogSink*> g_sink{nullptr};
// Makes the check for an installed sink and the store one step when two threads install at once.
std::mutex g_install_mu;

}  // namespace

bool log_sink_installed() { return g_sink.load() != nullptr; }

stdfs::path log_sink_install(std::unique_ptr<LogSink> sink) {
  std::lock_guard lk(g_install_mu);
  if (LogSink* installed = g_sink.load()) return installed->path();  // the offered one closes here
  sink->redirect_standard_streams();
  LogSink* s = sink.release();  // lives until the process ends
  g_sink.store(s);
  // The raw pointer captured here stays valid because the released sink is never deleted.
  log::set_sink([s](std::string_view line) {
    if (!s->append(line)) log::write_stderr(line);
  });
  return s->path();
}

uint64_t log_size_cap_setting() {
  if (const char* v = std::getenv("QUORRIN_TEST_LOG_SIZE_CAP")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    // The whole text must be a number: "4096k" stops at the k and is ignored. Empty text gives 0
    // and is ignored too, and values at or above the default cannot raise the cap.
    if (end && *end == '\0' && n > 0 && n < kLogSizeCap) return n;
  }
  return kLogSizeCap;
}

std::expected<stdfs::path, std::error_code> engine_log_init(const stdfs::path& engine_dir) {
  // The file is opened, and created if missing, before the install step finds out whether another
  // sink is already in place.
  auto sink = LogSink::open({engine_dir / "logs" / "engine.log", log_size_cap_setting(), 1, false});
  if (!sink) return std::unexpected(sink.error());
  return log_sink_install(std::move(*sink));
}

std::expected<stdfs::path, std::error_code> host_log_init(const stdfs::path& path) {
  auto sink = LogSink::open({path, log_size_cap_setting(), 8, true});
  if (!sink) return std::unexpected(sink.error());
  return log_sink_install(std::move(*sink));
}

}  // namespace quorrin::server
