// Writing to the stdin of a child that has exited raises SIGPIPE, which
// would end the engine. The engine takes such a write as an error (EPIPE)
// instead: the first child started sets SIGPIPE to ignored. Children get the
// default back before exec.
#pragma once

#include <signal.h>

#include <mutex>

namespace quorrin::child {

inline void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
  });
}

}  // namespace quorrin::child
