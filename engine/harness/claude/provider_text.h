// The figures of the Claude hydrate's summary line.
#pragma once

#include <chrono>
#include <string>

namespace quorrin::claude {

// Milliseconds rounded half away from zero to two decimals, written in the
// shortest form (3, 0.25, 1234.5).
std::string hydrate_ms_text(std::chrono::nanoseconds d);

}  // namespace quorrin::claude
