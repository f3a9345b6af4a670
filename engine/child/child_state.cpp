/*
 * Reads the system's wall clock as milliseconds since the Unix epoch.
 */
#include "engine/child/child_state.h"

#include <chrono>

namespace quorrin::child {

uint64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, not a huge wrapped value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace quorrin::child
