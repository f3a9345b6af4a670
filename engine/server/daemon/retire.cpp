/*
 * Drives the engine to its end in one of two ways, each a detached coroutine on its own strand.
 * Both take release guards from the registry, start the releases through release_all and finish in
 * retire_finish. The patient one loops until nothing is left, while the urgent one has a limited
 * number of rounds and then sweeps what is still held. The retiring flag admits one patient
 * retirement; a separate flag lets the urgent one start even while the patient one runs.
 */
#include "engine/server/daemon/retire.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/registry/release.h"
#include "engine/server/handlers/agent_requests.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

namespace {

constexpr auto kTurnPoll = std::chrono::milliseconds(50);

uint64_t uptime_s(const ServerState& state) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.start).count());
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_tuple);
  (void)ec;
}

void retire_finish(ServerState& state, ExitReason reason) {
  log::info("tillerd.retire_exit").kv("uptime_s", uptime_s(state));
  // The reason must be recorded before shutdown is raised, because raising it lets the process
  // end.
  state.record_exit_reason(reason);
  state.shutdown.raise();
}

// Starts the release of each guard and waits for them all, in order.
asio::awaitable<uint64_t> release_all(std::vector<registry::ReleaseGuard> guards, bool now) {
  std::vector<registry::ReleaseWatch> watches;
  for (auto& g : guards) {
    auto line = log::info("tillerd.retire_release");
    line.kv("agent", g.agent()->agent_id());
    if (now) line.kv("reason", "retireNow");
    // The watch is taken before the guard is moved into its task. All releases start before the
    // first wait, so they overlap and the total is about that of the slowest one.
    watches.push_back(g.watch());
    registry::release_task_start(std::move(g));
  }
  for (const auto& w : watches) (void)co_await w->done.wait_until(Clock::time_point::max());
  // Counts the releases started, whatever their outcome.
  co_return watches.size();
}

asio::awaitable<void> retire_when_idle_task(std::shared_ptr<ServerState> state) {
  std::shared_ptr<registry::Registry> reg = state->registry;
  Clock::time_point deadline = Clock::now() + state->timings.retire_grace;
  for (;;) {
    if (reg->retire_now.load()) {
      log::info("tillerd.retire_when_idle_superseded").kv("reason", "retireNow");
      // Leaves without retire_finish, so the exit reason and the shutdown are left to the
      // retire-now.
      co_return;
    }
    std::vector<registry::ReleaseGuard> idle = reg->take_for_retire(true);
    (void)co_await release_all(std::move(idle), false);
    size_t unconfirmed = reg->unconfirmed_count();
    // Unconfirmed releases are retried only once the grace has run out, and the deadline then
    // moves on by another grace, so retries do not happen on every pass.
    if (unconfirmed > 0 && Clock::now() >= deadline) {
      log::info("tillerd.retire_wait_unconfirmed").kv("count", unconfirmed);
      co_await registry::release_retry_unconfirmed(reg, registry::RetryMode::every_listed);
      deadline = Clock::now() + state->timings.retire_grace;
    }
    // Spawns under way and running release tasks count too, since an empty agent list alone does
    // not mean that no child is left. Unlike the retire-now, this loop also waits for unconfirmed
    // releases, with no limit on passes.
    if (reg->live_count() == 0 && reg->spawns_empty() && reg->release_tasks() == 0 && reg->unconfirmed_count() == 0) {
      break;
    }
    co_await sleep_for(state->timings.retire_pass);
  }
  retire_finish(*state, ExitReason::retire);
}

asio::awaitable<void> sweep_then_raise(std::shared_ptr<registry::Registry> reg, registry::AgentRef a,
                                       std::shared_ptr<runtime::OnceFlag> done) {
  co_await registry::retire_now_sweep(reg, std::move(a));
  done->raise();
}

// A dead agent counts as having no turn, so it cannot hold up the wait in retire_now_task.
bool turn_running(const registry::AgentRef& a) { return a->alive() && a->child->turn_clock->get().has_value(); }

asio::awaitable<void> retire_now_task(std::shared_ptr<ServerState> state, std::vector<registry::AgentRef> interrupted,
                                      Clock::time_point started) {
  std::shared_ptr<registry::Registry> reg = state->registry;
  const Clock::time_point turn_deadline = Clock::now() + state->timings.retire_turn_wait;
  // Ends as soon as no interrupted turn is running, or at the deadline. With nobody interrupted
  // there is no wait at all.
  while (Clock::now() < turn_deadline && std::any_of(interrupted.begin(), interrupted.end(), turn_running)) {
    co_await sleep_for(kTurnPoll);
  }
  uint64_t released = 0;
  for (int round = 1;; ++round) {
    std::vector<registry::ReleaseGuard> all = reg->take_for_retire(false);
    released += co_await release_all(std::move(all), true);
    co_await registry::release_retry_unconfirmed(reg, registry::RetryMode::exited_only);
    if (reg->live_count() == 0 && reg->spawns_empty() && reg->release_tasks() == 0) break;
    // Tested after the work, so at least one round is made. With a limit of 3, rounds 1 and 2 are
    // followed by a pause and round 3 goes straight on to the sweep.
    if (round >= state->timings.retire_now_rounds) break;
    co_await sleep_for(state->timings.retire_pass);
  }

  std::vector<registry::AgentRef> held = reg->all_held_agents();
  std::vector<std::shared_ptr<runtime::OnceFlag>> swept;
  for (const auto& a : held) {
    auto done = std::make_shared<runtime::OnceFlag>();
    swept.push_back(done);
    // The sweeps run side by side, each on its own strand, and the flags tell when they are done.
    // The agent is copied because held is read again below.
    asio::co_spawn(asio::make_strand(state->io), sweep_then_raise(reg, a, done), asio::detached);
  }
  for (const auto& d : swept) (void)co_await d->wait_until(Clock::time_point::max());
  std::string pids;
  uint64_t left = 0;
  for (const auto& a : held) {
    // Judged after the sweeps, so only children that outlasted them are reported, for example as
    // "41,57". They are logged but do not stop the exit.
    if (a->exited()) continue;
    if (!pids.empty()) pids += ',';
    pids += std::to_string(a->pid());
    ++left;
  }
  if (left > 0) log::warn("tillerd.retire_now_unconfirmed").kv("count", left).kv("pids", pids);
  log::info("tillerd.retire_now_done")
      .kv("released", released)
      .kv("took_ms", time::ms_since(started));
  retire_finish(*state, ExitReason::retireNow);
}

}  // namespace

void server_begin_retire(ServerState& state) {
  // The exchange lets only the first caller through. Setting the flag also makes later reaper
  // passes return at once.
  if (state.retiring.exchange(true)) return;
  log::info("tillerd.retire_requested")
      .kv("live_agents", registry_live_count(state))
      .kv("busy_agents", registry_busy_count(state));
  // The task owns a reference to the state, so the state must already be held by a shared pointer.
  auto task = retire_when_idle_task(state.shared_from_this());
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
}

bool server_retire_now(ServerState& state) {
  if (state.retire_now_requested.exchange(true)) return false;
  // May already be true when a retire-when-idle is running; setting it here also keeps a later one
  // from starting.
  state.retiring.store(true);
  Clock::time_point started = Clock::now();
  std::vector<registry::AgentRef> kept;
  uint64_t interrupted = 0;
  for (auto& a : state.registry->list_agents()) {
    if (!turn_running(a)) continue;
    if (agent_interrupt_for_retire(*a->child)) ++interrupted;
    // Kept even if the interrupt did not succeed, so the wait covers every turn found running
    // while the logged count covers only successful interrupts. Agents without a turn are left to
    // the release rounds.
    kept.push_back(std::move(a));
  }
  log::info("tillerd.retire_now")
      .kv("live_agents", registry_live_count(state))
      .kv("busy_agents", registry_busy_count(state))
      .kv("interrupted", interrupted);
  auto task = retire_now_task(state.shared_from_this(), std::move(kept), started);
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
  return true;
}

void server_on_signal(ServerState& state, std::string_view sig) {
  state.record_exit_reason(ExitReason::signal);
  // The first signal goes on to the retire-now; any later one raises shutdown without waiting for
  // releases.
  if (state.signal_seen.exchange(true)) {
    log::info("tillerd.signal").kv("sig", sig).kv("action", "exit");
    state.shutdown.raise();
    return;
  }
  // Logged before the retirement starts: with no agents it ends the
  // process at once, and the line would be lost.
  bool starting = !state.retire_now_requested.load();
  log::info("tillerd.signal").kv("sig", sig).kv("action", starting ? "retire" : "joined");
  // The result is not needed: if a retire-now was already running the call changes nothing, and
  // the line above has logged "joined".
  server_retire_now(state);
}

}  // namespace quorrin::server
