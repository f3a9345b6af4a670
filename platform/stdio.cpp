/*
 * Redirects standard error with dup2, reporting failure as an error code.
 */
#include "platform/stdio.h"
#include "base/os/os.h"

#include <unistd.h>

#include <cerrno>

namespace quorrin::platform {

std::expected<void, std::error_code> replace_stderr(int fd) {
  while (::dup2(fd, STDERR_FILENO) < 0) {
    // A signal's interruption (EINTR) only repeats the call.
    if (errno != EINTR) return std::unexpected(os::errno_code());
  }
  return {};
}

}  // namespace quorrin::platform
