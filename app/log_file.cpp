// The app's log file: rotation at start and standard error sent to it.
#include "app/lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/app_internal.h"
#include "base/os/os.h"
#include "platform/stdio.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

// ---- log file -----------------------------------------------------------------

void app_log_rotate(const std::filesystem::path& log_file) {
  // A log that doesn't exist yet fails the stat, and there is nothing to rotate.
  struct stat st {};
  if (::stat(log_file.c_str(), &st) != 0) return;
  // Strictly larger: a file of exactly 16777216 bytes stays, one byte more rotates.
  if (static_cast<uint64_t>(st.st_size) <= kLogRotateBytes) return;
  std::filesystem::path rotated = log_file;
  // Turns "x.log" into "x.log.1". The rename replaces an earlier file of that name, so one older
  // log is kept.
  rotated.replace_extension("log.1");
  if (::rename(log_file.c_str(), rotated.c_str()) != 0) {
    auto ec = os::errno_code();
    app_raw_line(log::Level::warn, "log rotation failed: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
}

std::expected<void, std::string> app_log_redirect_stderr(const std::filesystem::path& log_file) {
  // O_APPEND puts each write at the current end of the file, keeping what earlier runs wrote. The
  // 0600 mode applies when the file is created.
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto ec = os::errno_code();
    return std::unexpected("open log file " + log_file.string() + ": " + ec.message() + " (os error " +
                           std::to_string(ec.value()) + ")");
  }
  auto r = platform::replace_stderr(fd);
  ::close(fd);
  if (!r)
    return std::unexpected("SetStdHandle stderr\u2192log file: " + r.error().message() + " (os error " +
                           std::to_string(r.error().value()) + ")");
  return {};
}

void app_log_open(const std::expected<std::filesystem::path, std::string>& logs_dir) {
  if (!logs_dir) {
    app_raw_line(log::Level::warn, "file logging disabled: " + logs_dir.error());
    return;
  }
  auto file = *logs_dir / "vuvudazid.log";
  // Rotation has to come first: a descriptor opened before the rename would go on writing to the
  // renamed file. A failed rotation doesn't stop the redirect.
  app_log_rotate(file);
  if (auto r = app_log_redirect_stderr(file); !r) app_raw_line(log::Level::warn, "file logging disabled: " + r.error());
}

}  // namespace quorrin::app
