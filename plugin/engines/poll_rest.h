// The rests of state polling: which hosts are due, and how each outcome
// moves a host's cache and back-off. Kept apart from the threads that poll,
// so the clock is the caller's.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

using HostRows = tmux::WindowListing;
struct HostPollOutcome {
  std::string host_id;
  std::chrono::nanoseconds took{};
  std::variant<HostRows, std::string> result;  // rows, or the error text
};

// Splits the hosts into due and resting at `now`; appends the cached rows
// of the resting ones to `out`, in order.
std::vector<std::string> poll_partition(AppState& st, const std::vector<std::string>& hosts, Clock::time_point now,
                                        std::vector<PolledSession>& out);

// Applies the outcomes in order at `now`: a failure serves the cached rows
// and rests the host 5, 10, 20, then 30 s; a success replaces the cache and
// clears the back-off, or, when empty, rests the host 30 s from its fifth
// empty poll on. Returns the hosts whose master degraded.
std::vector<std::string> poll_apply(AppState& st, const std::vector<HostPollOutcome>& outcomes, Clock::time_point now,
                                    bool log_poll, std::vector<PolledSession>& out);

}  // namespace quorrin::agents
