/*
 * Brings the server to its shutdown event, either by waiting without limit until the registry
 * counts nothing live, or by waiting a bounded time and then going ahead regardless. Both waits
 * are coroutines that poll on a strand of the state's io context and end in the same finishing
 * step. Atomic flags in ServerState let each kind of request start its task at most once and let
 * the bounded wait take over from the unlimited one.
 */
#include "engine/server/retire.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log/log.h"
#include "engine/server/runtime.h"
#include "engine/server/state.h"

namespace quorrin::server {

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(250);
// With the 250 ms pause, 80 rounds bound the wait at about 20 seconds.
constexpr int kRetireNowRounds = 80;

uint64_t uptime_s(const ServerState& state) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.start).count());
}

// Nothing the engine holds is still running. Agents, spawns in flight and
// releases join this test with the agent registry.
bool retire_may_exit(ServerState& state) { return registry_live_count(state) == 0; }

void retire_finish(ServerState& state, ExitReason reason) {
  log::info("tillerd.retire_exit").kv("uptime_s", uptime_s(state));
  // The reason is recorded before the event is set, so code woken by shutdown finds it in place.
  state.record_exit_reason(reason);
  state.shutdown.set();
}

asio::awaitable<void> retire_when_idle_task(std::shared_ptr<ServerState> state) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Tested on each pass ahead of the idle check, so a pass that sees the flag leaves the finish
    // and its exit reason to retire_now_task.
    if (state->retire_now_requested.load()) {
      log::info("tillerd.retire_when_idle_superseded").kv("reason", "retireNow");
      co_return;
    }
    if (retire_may_exit(*state)) break;
    pause.expires_after(kPassPause);
    co_await pause.async_wait(use_tuple);
  }
  retire_finish(*state, ExitReason::retire);
}

asio::awaitable<void> retire_now_task(std::shared_ptr<ServerState> state, Clock::time_point started) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  uint64_t released = 0;
  for (int round = 1; round <= kRetireNowRounds; ++round) {
    if (retire_may_exit(*state)) break;
    pause.expires_after(kPassPause);
    co_await pause.async_wait(use_tuple);
  }
  log::info("tillerd.retire_now_done")
      .kv("released", released)
      .kv("took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  retire_finish(*state, ExitReason::retireNow);
}

}  // namespace

void server_begin_retire(ServerState& state) {
  if (state.retiring.exchange(true)) return;
  log::info("tillerd.retire_requested")
      .kv("live_agents", registry_live_count(state))
      .kv("busy_agents", registry_busy_count(state));
  // The task owns a shared reference, which keeps the state alive while the detached coroutine
  // runs.
  auto task = retire_when_idle_task(state.shared_from_this());
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
}

bool server_retire_now(ServerState& state) {
  if (state.retire_now_requested.exchange(true)) return false;
  // Makes a later server_begin_retire return early instead of starting an idle wait beside this
  // one.
  state.retiring.store(true);
  Clock::time_point started = Clock::now();
  log::info("tillerd.retire_now")
      .kv("live_agents", registry_live_count(state))
      .kv("busy_agents", registry_busy_count(state))
      .kv("interrupted", 0);
  auto task = retire_now_task(state.shared_from_this(), started);
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
  return true;
}

void server_on_signal(ServerState& state, std::string_view sig) {
  state.record_exit_reason(ExitReason::signal);
  // The first signal goes on to the bounded retire below; a repeated one sets shutdown without
  // waiting for live agents.
  if (state.signal_seen.exchange(true)) {
    log::info("tillerd.signal").kv("sig", sig).kv("action", "exit");
    state.shutdown.set();
    return;
  }
  bool started = server_retire_now(state);
  log::info("tillerd.signal").kv("sig", sig).kv("action", started ? "retire" : "joined");
}

}  // namespace quorrin::server
