// Runs one job per item on a worker thread of its own, at most so many at
// once and at most so many per key (a host), each with an optional time
// limit from its own launch, and gives exactly one result per item: the
// job's, or the caller's fallback when the job could not start, threw or
// missed its deadline. The calling thread owns all bookkeeping and blocks
// on the outcome queue; workers are never joined. A job past its deadline
// keeps its slot until it reports, and once every item is settled the run
// returns without waiting for such jobs.
//
// `parallel_with_deadline` (`deadline_pool.h`): one detached worker thread
// ("bounded-work") per item, at most `max_parallel` at once and `max_per_key`
// per key, an optional deadline from each job's own launch; one result per
// item, the caller's fallback for "spawnFailed", "panicked" (an exception
// escaping the job) and "deadline". The calling thread owns all bookkeeping
// and blocks on the outcome queue. Once every item is settled the run returns
// without waiting for jobs still running past their deadline (so one hung
// host never holds an answer back); their late answers go nowhere.
// `project_close_assessment` uses it with the limits of
// `LifecycleState::close_limits`, set from the app's `Timings` (8, 3, 60 s;
// `QUORRIN_TEST_CLOSE_DEADLINE_MS` and `QUORRIN_TEST_CLOSE_PANIC_AGENT` for
// tests), keyed by the agent's host; the disk refresh with 2/2 and no
// deadline, behind a process-wide gate of two walks.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/agents/close_assessment.h"

namespace quorrin::agents {

struct BoundedWorkLimits {
  uint64_t max_parallel = 1;  // 0 counts as 1
  uint64_t max_per_key = 1;   // 0 counts as 1
  std::optional<std::chrono::nanoseconds> timeout;
};

enum class UnfinishedReason : uint8_t { spawnFailed, panicked, deadline };
inline std::string_view unfinished_reason_word(UnfinishedReason r) {
  switch (r) {
    case UnfinishedReason::spawnFailed: return "spawnFailed";
    case UnfinishedReason::panicked: return "panicked";
    case UnfinishedReason::deadline: return "deadline";
  }
  return "panicked";
}

// For tests: the next so many worker threads are refused as if the system
// had no thread left.
inline std::atomic<int>& deadline_pool_refuse_spawns() {
  static std::atomic<int> n{0};
  return n;
}

using PoolClock = std::chrono::steady_clock;

template <class Item, class Result, class Ctx>
std::vector<Result> parallel_with_deadline(
    std::vector<Item> items, BoundedWorkLimits limits,
    const std::function<std::optional<std::string>(const Item&)>& key_of, std::shared_ptr<const Ctx> ctx,
    std::function<Result(const Ctx&, Item, std::optional<PoolClock::time_point>)> job,
    const std::function<Result(size_t, UnfinishedReason)>& unfinished) {
  const uint64_t max_parallel = std::max<uint64_t>(limits.max_parallel, 1);
  const uint64_t max_per_key = std::max<uint64_t>(limits.max_per_key, 1);
  const size_t n = items.size();
  std::vector<std::optional<std::string>> keys;
  keys.reserve(n);
  for (const auto& it : items) keys.push_back(key_of(it));
  std::vector<std::optional<Item>> waiting;
  waiting.reserve(n);
  for (auto& it : items) waiting.emplace_back(std::move(it));
  std::vector<std::optional<Result>> results(n);

  // The outcome queue; none in the message means the job threw.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<size_t, std::optional<Result>>> q;
  };
  auto queue = std::make_shared<Queue>();
  auto shared_job = std::make_shared<decltype(job)>(std::move(job));
  std::map<size_t, PoolClock::time_point> in_flight;
  std::map<std::string, uint64_t> key_counts;

  auto handle = [&](size_t i, std::optional<Result> r) {
    if (in_flight.erase(i) && keys[i]) refcount_release(key_counts, keys[i]);
    if (results[i]) return;  // settled at its deadline: the late answer is dropped
    results[i] = r ? std::move(*r) : unfinished(i, UnfinishedReason::panicked);
  };

  auto launch = [&](size_t i) {
    Item item = std::move(*waiting[i]);
    waiting[i].reset();
    auto at = PoolClock::now();
    std::optional<PoolClock::time_point> deadline;
    if (limits.timeout) deadline = at + std::chrono::duration_cast<PoolClock::duration>(*limits.timeout);
    bool started = false;
    if (deadline_pool_refuse_spawns().load() > 0 && deadline_pool_refuse_spawns().fetch_sub(1) > 0) {
      started = false;
    } else {
      try {
        std::thread([queue, shared_job, ctx, i, deadline, item = std::move(item)]() mutable {
          pthread_setname_np(pthread_self(), "bounded-work");
          std::optional<Result> r;
          try {
            r.emplace((*shared_job)(*ctx, std::move(item), deadline));
          } catch (...) {
            r.reset();
          }
          {
            std::lock_guard lk(queue->mu);
            queue->q.emplace_back(i, std::move(r));
          }
          queue->cv.notify_one();
        }).detach();
        started = true;
      } catch (const std::system_error&) {
        started = false;
      }
    }
    if (!started) {
      results[i] = unfinished(i, UnfinishedReason::spawnFailed);
      return;
    }
    in_flight[i] = at;
    if (keys[i]) ++key_counts[*keys[i]];
  };

  for (;;) {
    for (size_t i = 0; i < n && in_flight.size() < max_parallel; ++i) {
      if (!waiting[i]) continue;
      if (keys[i]) {
        auto k = key_counts.find(*keys[i]);
        if (k != key_counts.end() && k->second >= max_per_key) continue;
      }
      launch(i);
    }
    if (in_flight.empty()) break;
    // Every item settled: a job still running past its deadline is not
    // waited for (it is detached, and its late answer goes nowhere), so one
    // hung host never holds the caller's answer back.
    if (std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); })) break;
    std::optional<PoolClock::time_point> wake;
    if (limits.timeout)
      for (const auto& [i, at] : in_flight)
        if (!results[i]) {
          auto d = at + std::chrono::duration_cast<PoolClock::duration>(*limits.timeout);
          if (!wake || d < *wake) wake = d;
        }
    std::unique_lock lk(queue->mu);
    bool got = wake ? queue->cv.wait_until(lk, *wake, [&] { return !queue->q.empty(); })
                    : (queue->cv.wait(lk, [&] { return !queue->q.empty(); }), true);
    if (got) {
      auto [i, r] = std::move(queue->q.front());
      queue->q.pop_front();
      lk.unlock();
      handle(i, std::move(r));
      continue;
    }
    // Timed out: what already arrived first, then every job past its limit,
    // lowest index first.
    std::deque<std::pair<size_t, std::optional<Result>>> ready;
    ready.swap(queue->q);
    lk.unlock();
    for (auto& [i, r] : ready) handle(i, std::move(r));
    auto now = PoolClock::now();
    for (const auto& [i, at] : in_flight)
      if (!results[i] && now - at >= *limits.timeout) results[i] = unfinished(i, UnfinishedReason::deadline);
  }
  std::vector<Result> out;
  out.reserve(n);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace quorrin::agents
