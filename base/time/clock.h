// Wall-clock time as the system's records and messages carry it, and the
// elapsed milliseconds that log lines and answers report.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorrin::time {

// Milliseconds since 1970; 0 when the clock reads before it.
inline uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Seconds since 1970; 0 when the clock reads before it.
inline int64_t unix_s_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

// Whole milliseconds in `d`; 0 for a span that runs backwards.
template <class Rep, class Period>
constexpr uint64_t whole_ms(std::chrono::duration<Rep, Period> d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Whole milliseconds on the steady clock since `start`; 0 when `start` lies
// ahead of now.
inline uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return whole_ms(std::chrono::steady_clock::now() - start);
}

}  // namespace quorrin::time
