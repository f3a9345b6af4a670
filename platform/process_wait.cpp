#include "platform/process_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quorrin::platform {

ProcessWait process_wait_exit(uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid > 0x7fffffffu) return ProcessWait::not_opened;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return ProcessWait::not_opened;
  auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessWait out = ProcessWait::timed_out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) {
      out = ProcessWait::exited;
      break;
    }
    if (rc == 0) break;
    if (errno != EINTR) {
      out = ProcessWait::failed;
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace quorrin::platform
