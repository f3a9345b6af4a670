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
                                                               ProbeLimits limits, HarnessCountCache* cache,
                                                               uint64_t cap) {
  (void)limits;  // reading the table runs no program that could hang
  if (overrides.machine_harness_count) co_return *overrides.machine_harness_count;
  if (cache) {
    std::lock_guard lk(cache->mu);
    auto now = std::chrono::steady_clock::now();
    if (cache->count && now - cache->read_at < cache->fresh &&
        *cache->count + cache->handed + HarnessCountCache::kHeadroom < cap) {
      ++cache->handed;
      co_return *cache->count;
    }
  }
  auto job = []() -> asio::awaitable<std::optional<uint64_t>> {
    co_return machine_harness_count_proc();
  };
  std::optional<uint64_t> count;
  try {
    count = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
  } catch (...) {
    count.reset();
  }
  if (cache) {
    std::lock_guard lk(cache->mu);
    cache->count = count;
    cache->read_at = std::chrono::steady_clock::now();
    cache->handed = 0;
  }
  co_return count;
}

asio::awaitable<void> usage_sample_task(asio::thread_pool& pool, UsageSampleState& state, FleetOverrides overrides,
                                        std::vector<SampledChild> entries, ProbeLimits limits) {
  (void)limits;  // the table is read, no program that could hang is run
  // Cleared however the task ends, so a dropped sample never blocks the next.
  struct RunningGuard {
    UsageSampleState& s;
    ~RunningGuard() { s.running.store(false); }
  } guard{state};

  std::vector<uint32_t> pids;
  for (const auto& e : entries) pids.push_back(e.pid);
  // Counted as the runs this sample stands for, substitutes included.
  uint64_t probes = pids.empty() ? 0 : 1;

  // Both readings come from the process table on the pool, with no
  // program run.
  std::map<uint32_t, uint64_t> rss;
  if (overrides.rss_probe) {
    rss = overrides.rss_probe(pids);
  } else if (!pids.empty()) {
    auto job = [pids]() -> asio::awaitable<std::map<uint32_t, uint64_t>> { co_return usage_rss_proc(pids); };
    try {
      rss = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    } catch (...) {
      rss.clear();
    }
  }

  std::optional<uint64_t> count;
  if (overrides.machine_harness_count) {
    count = *overrides.machine_harness_count;
  } else {
    ++probes;
    auto job = []() -> asio::awaitable<std::optional<uint64_t>> {
      co_return machine_harness_count_proc();
    };
    try {
      count = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    } catch (...) {
      count.reset();
    }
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
