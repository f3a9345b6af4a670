#include "plugin/engine_link/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text/utf8.h"
#include "plugin/tillerd_io/build_identity.h"

namespace quorrin::engine_link {

std::expected<std::string, Failure> engine_link_token_read_file(const std::filesystem::path& path) {
  const std::string head = "read tillerd token file";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(link_error(head, std::strerror(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(link_error(head, "not a regular file"));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(link_error(std::string(kTokenInsecure)));
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(link_error(head, std::strerror(e)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > 65536) {
      ::close(fd);
      return std::unexpected(link_error(head, "file too large"));
    }
  }
  ::close(fd);
  if (!text::utf8_valid(bytes)) return std::unexpected(link_error(head, "stream did not contain valid UTF-8"));
  std::string_view t = tillerd_io::detail::trim_unicode_space(bytes);
  if (t.empty()) return std::unexpected(link_error("tillerd token file is empty"));
  return std::string(t);
}

std::string engine_token_error_text(const Failure& e) {
  return e.message == kTokenInsecure ? std::string(kTokenInsecure) : std::string("noToken");
}

}  // namespace quorrin::engine_link
