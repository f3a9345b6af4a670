/*
 * Closes an owned descriptor at most once.
 */
#include "base/os/os.h"

#include <unistd.h>

namespace quorrin::os {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated reset, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace quorrin::os
