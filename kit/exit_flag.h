// Whether the app itself has begun to end its process: set by the app's
// exit handling, by a relaunch after the page's browser failed and by the
// update install (which clears it again when the install fails). The
// session-end guard never holds back a session end while it is set.
#pragma once

#include <atomic>

namespace quorrin::kit {

inline std::atomic<bool>& exit_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace quorrin::kit
