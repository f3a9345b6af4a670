// Stopping one agent's child for good: the release task (stdin closed,
// then SIGINT, then SIGKILL, each followed by a bounded wait for the exit),
// the sweep of the processes the child left behind, and the retry of
// releases that could not confirm the exit. A release is confirmed only when
// the child's exit was seen; an unconfirmed child stays on the registry's
// unconfirmed list.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fleet/proctree.h"
#include "engine/registry/registry.h"

namespace quorrin::registry {

// Starts the release task on the runtime; its outcome arrives on the
// guard's watch.
void release_task_start(ReleaseGuard guard);

// Looks at the child's exited flag every 25 ms up to the limit; true once
// it is up (the release and the reaper wait this way).
boost::asio::awaitable<bool> child_wait_exited(const child::AgentChild& c, std::chrono::nanoseconds limit);

// Waits until the release ended: true when it confirmed the exit, false when
// it did not or the deadline came first.
boost::asio::awaitable<bool> release_wait(ReleaseWatch watch, std::chrono::steady_clock::time_point deadline);

// Releases the listed agents again, one at a time. Every-listed mode stops
// when a retire-now begins; exited-only mode skips children still running.
boost::asio::awaitable<void> release_retry_unconfirmed(std::shared_ptr<Registry> reg, RetryMode mode);

// The last step of a retire-now for one held child: its stdin closed and
// whatever is left of its process tree swept.
boost::asio::awaitable<void> retire_now_sweep(std::shared_ptr<Registry> reg, AgentRef agent);

// ---- Process trees

struct SweepOutcome {
  enum class Kind : uint8_t { nothing = 0, sigterm = 1, sigkill = 2, survived = 3, unreadable = 4 };
  Kind kind = Kind::nothing;
  uint64_t groups = 0;
  uint64_t pids = 0;
};
std::string_view sweep_outcome_word(SweepOutcome::Kind k);

// Signals the listed processes that still run as the same process (never
// the engine itself or its group): SIGTERM, a grace to go, then SIGKILL
// and 500 ms more. Blocking.
SweepOutcome proctree_sweep(const std::vector<fleet::ProcRow>& list, std::chrono::nanoseconds grace);

// The child's process tree now (empty when the table cannot be read).
boost::asio::awaitable<std::vector<fleet::ProcRow>> child_tree_snapshot(boost::asio::thread_pool& pool, uint32_t pid);
void child_tree_remember(const child::AgentChild& c, const std::vector<fleet::ProcRow>& rows);
// Sweeps the rows and logs tillerd.child_tree_swept with the cause.
boost::asio::awaitable<void> child_tree_sweep(boost::asio::thread_pool& pool, std::string agent_id, uint32_t pid,
                                              std::string cause, std::vector<fleet::ProcRow> rows);

}  // namespace quorrin::registry
