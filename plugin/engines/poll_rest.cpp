/*
 * Decides which hosts to contact and turns their outcomes into rows. poll_partition splits the
 * hosts by the back-off map and serves resting ones from the cache; the caller polls the due ones
 * and hands the outcomes to poll_apply, which updates both maps for the next round. Both functions
 * append to the caller's row list and never clear it.
 */
#include "plugin/engines/poll_rest.h"
#include "plugin/engines/engines_state.h"

#include <algorithm>
#include <limits>

#include "kit/log.h"

namespace quorrin::agents {

using namespace std::chrono_literals;

std::vector<std::string> poll_partition(AppState& st, const std::vector<std::string>& hosts, Clock::time_point now,
                                        std::vector<PolledSession>& out) {
  std::vector<std::string> due, resting;
  {
    // A poisoned map is used as it is: polling must not stop on it.
    auto backoff = st.get<EnginesState>().poll_backoff.lock();
    for (const auto& h : hosts) {
      auto it = backoff->find(h);
      (it != backoff->end() && now < it->second.next_poll_at ? resting : due).push_back(h);
    }
  }
  // The back-off lock has been released by now. poll_apply takes the cache first and the back-off
  // second, so holding both here in the opposite order could deadlock.
  auto cache = st.get<EnginesState>().poll_cache.lock();
  for (const auto& h : resting)
    if (auto it = cache->find(h); it != cache->end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return due;
}

std::vector<std::string> poll_apply(AppState& st, const std::vector<HostPollOutcome>& outcomes, Clock::time_point now,
                                    bool log_poll, std::vector<PolledSession>& out) {
  std::vector<std::string> degraded;
  auto cache = st.get<EnginesState>().poll_cache.lock();
  auto backoff = st.get<EnginesState>().poll_backoff.lock();
  for (const auto& o : outcomes) {
    auto dur_ms = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count());
    if (const auto* err = std::get_if<std::string>(&o.result)) {
      std::vector<PolledSession> stale;
      if (auto it = cache->find(o.host_id); it != cache->end()) stale = it->second;
      auto b = backoff->find(o.host_id);
      uint32_t failures = b == backoff->end() ? 1 : b->second.failures + (b->second.failures < UINT32_MAX ? 1 : 0);
      // The shift gives 5, 10 and 20 for one to three failures. From four on the fixed 30 is used,
      // which also keeps the shift small however long the host stays down.
      auto secs = failures >= 4 ? 30 : std::min<int64_t>(5LL << (failures - 1), 30);
      (*backoff)[o.host_id] = PollBackoff{now + std::chrono::seconds(secs), failures, 0};
      kit::warn("state_poll")
          .kv("host_id", o.host_id)
          .text(" poll failed, using last-known cache")
          .kv("stale_count", static_cast<int64_t>(stale.size()))
          .kv("failures", static_cast<int64_t>(failures))
          .kv("dur_ms", dur_ms)
          .kv("backoff_ms", secs * 1000)
          .kv("err", *err);
      out.insert(out.end(), stale.begin(), stale.end());
      continue;
    }
    const auto& r = std::get<HostRows>(o.result);
    if (r.mux_failure) degraded.push_back(o.host_id);
    if (log_poll)
      kit::info("state_poll")
          .kv("host_id", o.host_id)
          .kv("sessions", static_cast<int64_t>(r.rows.size()))
          .kv("dur_ms", dur_ms)
          .text(" (one ssh per host per tick)");
    out.insert(out.end(), r.rows.begin(), r.rows.end());
    (*cache)[o.host_id] = r.rows;
    // Rows erase the whole entry, so both the failure count and the empty streak start afresh.
    if (!r.rows.empty()) {
      backoff->erase(o.host_id);
      continue;
    }
    auto b = backoff->find(o.host_id);
    // A failure stores a streak of 0, so empty polls must follow each other directly to add up.
    // Below five the entry's time is now, which leaves the host due at once.
    uint32_t streak = b == backoff->end() ? 1 : b->second.empty_streak + (b->second.empty_streak < UINT32_MAX ? 1 : 0);
    (*backoff)[o.host_id] = PollBackoff{streak >= 5 ? now + 30s : now, 0, streak};
  }
  return degraded;
}

}  // namespace quorrin::agents
