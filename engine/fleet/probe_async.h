// The probes as seen from the asynchronous runtime: each ps run is handed to
// the blocking pool and awaited, so no I/O thread ever waits on ps. The pool
// and the sample state are taken by reference and must outlive the task;
// everything else is copied into it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/fleet/probe.h"

namespace boost::asio {
class thread_pool;
}

namespace quorrin::fleet {

// probe_run on the blocking pool; none also when the blocking task fails.
boost::asio::awaitable<std::optional<std::string>> probe_run_async(boost::asio::thread_pool& pool, ProbeRequest req,
                                                                   ProbeLimits limits = {});

// The number of app-launched harness processes of this user: the fixed
// count when the overrides carry one, else ps (machine_harness_listing) run
// on the pool; none when the probe yields none.
boost::asio::awaitable<std::optional<uint64_t>> machine_harness_probe(boost::asio::thread_pool& pool,
                                                                      FleetOverrides overrides,
                                                                      ProbeLimits limits = {});

// Takes one usage sample of the given children and publishes it in
// `state`; clears state.running when done or dropped.
boost::asio::awaitable<void> usage_sample_task(boost::asio::thread_pool& pool, UsageSampleState& state,
                                               FleetOverrides overrides, std::vector<SampledChild> entries,
                                               ProbeLimits limits = {});

}  // namespace quorrin::fleet
