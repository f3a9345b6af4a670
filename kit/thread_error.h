// Why this thread last failed to start a thread: the system error's text,
// which the "spawn_failed" lines name.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace quorrin::kit {

inline thread_local std::string thread_start_error_text;

inline void thread_start_failed(const std::system_error& e) { thread_start_error_text = e.code().message(); }
// Taken once by the line that names it; a spawner that gave no reason
// leaves the plain word.
inline std::string thread_start_error() {
  std::string text = std::exchange(thread_start_error_text, {});
  return text.empty() ? std::string("threadSpawnFailed") : text;
}

}  // namespace quorrin::kit
