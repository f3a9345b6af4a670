/*
 * Ends a child in steps that grow harsher, then clears up the processes it started. The release
 * task runs as a coroutine that owns its guard: it records the child's process tree before each
 * step, waits for the exit, and publishes the result that release_wait and the retry loop read
 * from the watch. The tree rows gather in the child's sweep_entries, shared by release_task and
 * retire_now_sweep, and whichever takes them first sweeps them. Blocking process work goes to the
 * thread pool, so the coroutines only wait on the io threads.
 */
#include "engine/registry/release.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "base/log/log.h"
#include "engine/fleet/terminate.h"
#include "engine/runtime/runtime.h"

namespace quorrin::registry {

namespace asio = boost::asio;
using boost::system::error_code;
using runtime::Clock;
using runtime::run_blocking;
using runtime::use_tuple;
using runtime::Wakeup;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(25);
constexpr auto kSweepGrace = std::chrono::seconds(2);

// The error code comes back as a value, so a cancelled timer ends the sleep early instead of
// throwing.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_tuple);
  (void)ec;
}

// Must run while the child still lives: once a parent exits, its children get another parent and
// can no longer be found from its pid.
asio::awaitable<void> remember_tree(asio::thread_pool& pool, const child::AgentChild& c) {
  std::vector<fleet::ProcRow> rows = co_await child_tree_snapshot(pool, c.pid);
  child_tree_remember(c, rows);
}

// Empties the store as it reads, so a second caller gets no rows and does not sweep the same ones
// again.
std::vector<fleet::ProcRow> take_entries(const child::AgentChild& c) {
  auto taken = c.sweep_entries->with([](std::optional<std::vector<fleet::ProcRow>>& e) { return std::exchange(e, {}); });
  return taken ? std::move(*taken) : std::vector<fleet::ProcRow>{};
}

asio::awaitable<void> release_task(ReleaseGuard g) {
  // This handle keeps the entry alive across the suspensions below; `c` is only a reference into
  // it.
  const AgentRef a = g.agent();
  const child::AgentChild& c = *a->child;
  Registry& reg = g.registry();
  const std::string agent = c.agent_id;
  c.releasing->exchange(true);

  co_await remember_tree(reg.pool, c);
  child::child_stdin_close_request(*c.stdin_queue);
  log::info("tillerd.child_release").kv("agent", agent).kv("pid", c.pid).kv("step", "stdin");
  bool exited = co_await child_wait_exited(c, c.options.release_stdin_grace);
  if (!exited) {
    // Taken again because the child may have started more processes during the grace; rows from
    // earlier snapshots are kept.
    co_await remember_tree(reg.pool, c);
    log::warn("tillerd.child_release").kv("agent", agent).kv("pid", c.pid).kv("step", "sigint");
    child::child_signal(c, SIGINT);
    exited = co_await child_wait_exited(c, c.options.release_sigint_grace);
  }
  if (!exited) {
    co_await remember_tree(reg.pool, c);
    log::warn("tillerd.child_release").kv("agent", agent).kv("pid", c.pid).kv("step", "sigkill");
    child::child_signal(c, SIGKILL);
    exited = co_await child_wait_exited(c, c.options.release_sigkill_grace);
  }
  if (!exited) {
    log::warn("tillerd.child_release_unconfirmed").kv("agent", agent).kv("pid", c.pid);
    // Listed before the outcome is set, so whoever sees the release fail already finds the child
    // on the list. Nothing is swept here: the remembered rows stay with the child for a later
    // release.
    reg.hold_releasing(a);
    g.set_outcome(false);
    co_return;
  }
  // The exit watcher clears `alive` once the child's last output is drained.
  const Clock::time_point drained =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(c.options.drain_timeout) + std::chrono::seconds(1);
  while (c.alive->load() && Clock::now() < drained) co_await sleep_for(kPoll);
  std::vector<fleet::ProcRow> rows = take_entries(c);
  std::string cause = "release";
  co_await child_tree_sweep(reg.pool, agent, c.pid, cause, std::move(rows));
  // Off the list before the outcome is set, the mirror of the failure path.
  reg.unconfirmed_remove(a);
  g.set_outcome(true);
}

}  // namespace

// With a limit of 60 ms the sleeps are about 25, 25 and 10 ms. The flag is read once more after
// the deadline, so an exit during the last sleep counts, and a zero limit still gets one look.
asio::awaitable<bool> child_wait_exited(const child::AgentChild& c, std::chrono::nanoseconds limit) {
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (Clock::now() < deadline) {
    if (c.exited->get()) co_return true;
    co_await sleep_for(std::min<Clock::duration>(kPoll, deadline - Clock::now()));
  }
  co_return c.exited->get();
}

void release_task_start(ReleaseGuard guard) {
  // Fetched before the guard is moved into the task.
  asio::io_context& io = guard.registry().io;
  asio::co_spawn(asio::make_strand(io), release_task(std::move(guard)), asio::detached);
}

asio::awaitable<bool> release_wait(ReleaseWatch watch, Clock::time_point deadline) {
  bool ended = co_await watch->done.wait_until(deadline);
  co_return ended && watch->outcome.load() == ReleaseOutcome::confirmed;
}

asio::awaitable<void> release_retry_unconfirmed(std::shared_ptr<Registry> reg, RetryMode mode) {
  // A copy, so releases may change the registry's own list while this loop runs.
  std::vector<AgentRef> listed = reg->releasing_snapshot();
  const size_t n = listed.size();
  for (size_t i = 0; i < n; ++i) {
    const AgentRef& a = listed[i];
    if (mode == RetryMode::every_listed && reg->retire_now.load()) {
      // `left` includes the current entry: stopping at the second of three gives 2. A release
      // already started is waited for first, since the flag is read only between entries.
      log::info("tillerd.child_release_retry_stopped").kv("reason", "retireNow").kv("left", n - i);
      co_return;
    }
    if (mode == RetryMode::exited_only && !a->exited()) continue;
    std::optional<ReleaseGuard> g = reg->retry_begin(a);
    if (!g) continue;
    log::warn("tillerd.child_release_retry")
        .kv("agent", a->agent_id())
        .kv("pid", a->pid())
        .kv("attempt", reg->next_release_attempt());
    // Taken before the move, which hands the guard to the task.
    ReleaseWatch watch = g->watch();
    release_task_start(std::move(*g));
    (void)co_await watch->done.wait_until(Clock::time_point::max());
  }
}

asio::awaitable<void> retire_now_sweep(std::shared_ptr<Registry> reg, AgentRef agent) {
  const child::AgentChild& c = *agent->child;
  if (!c.stdin_queue->closed()) child::child_stdin_close_request(*c.stdin_queue);
  std::vector<fleet::ProcRow> rows = take_entries(c);
  std::vector<fleet::ProcRow> now = co_await child_tree_snapshot(reg->pool, c.pid);
  // Remembered rows cover processes whose parent has gone, the fresh snapshot those started since.
  fleet::proc_rows_merge(rows, now);
  std::string cause = "retireNow";
  co_await child_tree_sweep(reg->pool, c.agent_id, c.pid, cause, std::move(rows));
}

// ---- Process trees

std::string_view sweep_outcome_word(SweepOutcome::Kind k) {
  switch (k) {
    case SweepOutcome::Kind::nothing: return "nothing";
    case SweepOutcome::Kind::sigterm: return "sigterm";
    case SweepOutcome::Kind::sigkill: return "sigkill";
    case SweepOutcome::Kind::survived: return "survived";
    case SweepOutcome::Kind::unreadable: return "unreadable";
  }
  return "nothing";
}

SweepOutcome proctree_sweep(const std::vector<fleet::ProcRow>& list, std::chrono::nanoseconds grace) {
  fleet::TerminateReport r = fleet::proc_terminate_claimed(list, grace, false);
  // The cast goes by number, so the values of SweepOutcome::Kind must stay in step with the fleet
  // outcome.
  return {static_cast<SweepOutcome::Kind>(r.outcome), r.groups, r.pids};
}

asio::awaitable<std::vector<fleet::ProcRow>> child_tree_snapshot(asio::thread_pool& pool, uint32_t pid) {
  auto job = [pid]() { return fleet::proctree_descendants({pid}); };
  auto r = co_await run_blocking(pool, std::move(job));
  // A failed job also gives an empty list, so callers cannot tell it from a child without
  // descendants.
  co_return r ? std::move(*r) : std::vector<fleet::ProcRow>{};
}

void child_tree_remember(const child::AgentChild& c, const std::vector<fleet::ProcRow>& rows) {
  if (rows.empty()) return;
  // Merges rather than replaces: pids 10 and 20, then 20 and 30, leave 10, 20 and 30 if 20 is
  // still the same process.
  c.sweep_entries->with([&](std::optional<std::vector<fleet::ProcRow>>& e) {
    if (!e) e.emplace();
    fleet::proc_rows_merge(*e, rows);
  });
}

asio::awaitable<void> child_tree_sweep(asio::thread_pool& pool, std::string agent, uint32_t pid, std::string cause,
                                       std::vector<fleet::ProcRow> rows) {
  // Counted before the rows are moved into the job.
  const uint64_t tree = rows.size();
  auto job = [rows = std::move(rows)]() { return proctree_sweep(rows, kSweepGrace); };
  auto r = co_await run_blocking(pool, std::move(job));
  if (!r) {
    log::warn("tillerd.child_tree_swept")
        .kv("agent", agent)
        .kv("pid", pid)
        .kv("cause", cause)
        .kv("tree", tree)
        .kv("outcome", "panicked");
    co_return;
  }
  if (r->kind == SweepOutcome::Kind::nothing) {
    if (log::debug_enabled()) {
      log::debug("tillerd.child_tree_swept")
          .kv("agent", agent)
          .kv("pid", pid)
          .kv("cause", cause)
          .kv("tree", tree)
          .kv("outcome", "nothing");
    }
    co_return;
  }
  log::info("tillerd.child_tree_swept")
      .kv("agent", agent)
      .kv("pid", pid)
      .kv("cause", cause)
      .kv("tree", tree)
      .kv("groups", r->groups)
      .kv("pids", r->pids)
      .kv("outcome", sweep_outcome_word(r->kind));
}

}  // namespace quorrin::registry
