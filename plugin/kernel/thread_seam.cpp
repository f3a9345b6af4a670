/*
 * Builds the seam whose spawn runs a body on a detached thread and reports a failed start as
 * false.
 */
#include "plugin/kernel/thread_seam.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "kit/log.h"
#include "kit/thread_error.h"

namespace quorrin::agents {

ThreadSeam ThreadSeam::system() {
  return ThreadSeam{[](const std::string& name, std::function<void()> body) {
    try {
      std::thread([name, body = std::move(body)] {
        // Linux refuses names longer than 15 characters, so longer ones are cut.
        if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        body();
      }).detach();
      return true;
    } catch (const std::system_error& e) {
      kit::thread_start_failed(e);
      return false;
    }
  }, {}};
}

}  // namespace quorrin::agents
