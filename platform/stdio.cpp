#include "platform/stdio.h"

#include <unistd.h>

#include <cerrno>

namespace quorrin::platform {

std::expected<void, std::error_code> replace_stderr(int fd) {
  while (::dup2(fd, STDERR_FILENO) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace quorrin::platform
