#include "engine/fleet/probe_async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorrin::fleet {

namespace asio = boost::asio;

// g++ 12 destroys twice a temporary with a destructor that lives in a
// co_await expression: arguments of awaited calls are named objects here.

asio::awaitable<std::optional<std::string>> probe_run_async(asio::thread_pool& pool, ProbeRequest req,
                                                            ProbeLimits limits) {
  auto job = [req = std::move(req), limits]() -> asio::awaitable<std::optional<std::string>> {
    co_return probe_run(req, limits);
  };
  std::optional<std::string> out;
  try {
    out = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
  } catch (...) {
    out.reset();
  }
  co_return out;
}

asio::awaitable<std::optional<uint64_t>> machine_harness_probe(asio::thread_pool& pool, FleetOverrides overrides,
                                                               ProbeLimits limits) {
  if (overrides.machine_harness_count) co_return *overrides.machine_harness_count;
  ProbeRequest req = machine_harness_listing();
  auto out = co_await probe_run_async(pool, std::move(req), limits);
  if (!out) co_return std::nullopt;
  co_return machine_harness_count(*out);
}

asio::awaitable<void> usage_sample_task(asio::thread_pool& pool, UsageSampleState& state, FleetOverrides overrides,
                                        std::vector<SampledChild> entries, ProbeLimits limits) {
  // Cleared however the task ends, so a dropped sample never blocks the next.
  struct RunningGuard {
    UsageSampleState& s;
    ~RunningGuard() { s.running.store(false); }
  } guard{state};

  std::vector<uint32_t> pids;
  for (const auto& e : entries) pids.push_back(e.pid);
  // Counted as the runs this sample stands for, substitutes included.
  uint64_t probes = pids.empty() ? 0 : 1;

  std::map<uint32_t, uint64_t> rss;
  if (overrides.rss_probe) {
    rss = overrides.rss_probe(pids);
  } else if (auto args = usage_rss_args(pids)) {
    ProbeRequest req{"ps", std::move(*args), {}};
    auto out = co_await probe_run_async(pool, std::move(req), limits);
    if (out) rss = usage_rss_parse(*out);
  }

  std::optional<uint64_t> count;
  if (overrides.machine_harness_count) {
    count = *overrides.machine_harness_count;
  } else {
    ++probes;
    ProbeRequest req = machine_harness_listing();
    auto out = co_await probe_run_async(pool, std::move(req), limits);
    if (out) count = machine_harness_count(*out);
  }

  auto sample = std::make_shared<UsageSample>();
  sample->machine_harness_count = count;
  sample->rss_by_pid = std::move(rss);
  sample->children = std::set<SampledChild>(entries.begin(), entries.end());
  sample->taken_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(state.mu);
    state.current = std::move(sample);
  }
  state.probe_runs.fetch_add(probes);
}

}  // namespace quorrin::fleet
