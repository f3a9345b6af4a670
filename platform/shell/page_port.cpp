/*
 * Reads and writes the remembered port as a short decimal text; page_port_read returns nullopt
 * whichever check fails, so a caller cannot tell a missing file from a refused one.
 */
#include "platform/shell/page_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "base/fs/fs.h"

namespace quorrin::platform::shell {

std::optional<uint16_t> page_port_read(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then refuses.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[16];
  struct stat st {};
  ssize_t got = -1;
  // fstat looks at the opened descriptor, so the file checked is the file read, even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
      st.st_size < static_cast<off_t>(sizeof buf))
    got = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<size_t>(got));
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit: "8080 " parses as 8080, but r.ptr falls short of the
  // end.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.front() == '0') return std::nullopt;
  if (v < kPagePortLowest || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::expected<void, std::error_code> page_port_write(const std::filesystem::path& file, uint16_t port) {
  // The first start may come before anything else made the data folder.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  fs::AtomicWriteOptions o;
  o.mode = 0600;
  o.force_mode = true;
  // A lost hint costs one start's cache, nothing more.
  o.sync = false;
  return fs::atomic_write(file, std::to_string(port) + "\n", o);
}

}  // namespace quorrin::platform::shell
