/*
 * Runs a background loop that sleeps one tick, makes one housekeeping pass and repeats.
 * reaper_start launches it on its own strand and waits until the loop has raised a flag. A pass
 * first settles releases, claims and the ledger, then looks at the listed agents, and last fills
 * an AbandonCheck that reaper_abandon_reason judges without side effects. Agents that must be
 * stopped go through child_reap, both from the pass and from abandon. The registry and the
 * retiring flag in ServerState are shared with the retirement code, and a pass does nothing once
 * that flag is set.
 */
#include "engine/server/daemon/reaper.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log/log.h"
#include "engine/fleet/text.h"
#include "engine/registry/release.h"
#include "engine/runtime/runtime.h"
#include "engine/server/daemon/cli.h"
#include "engine/server/daemon/keeper.h"
#include "engine/server/daemon/owners.h"
#include "engine/server/handlers/payloads.h"
#include "engine/server/daemon/retire.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

namespace asio = boost::asio;
using runtime::Clock;

namespace {

// Rounds down, so 1999 ms gives 1, and turns a negative span into 0, which would otherwise wrap to
// a huge unsigned number.
uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

asio::awaitable<void> reaper_sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The error comes back as a value instead of an exception, so a cancelled wait simply ends the
  // sleep early.
  auto [ec] = co_await t.async_wait(runtime::use_tuple);
  (void)ec;
}

asio::awaitable<void> hook_point(ServerState& state, uint8_t point, const std::string& agent) {
  if (state.spawn_hook) co_await state.spawn_hook(point, agent);
}

// stat follows symbolic links, so a link to a folder counts as one. A failing stat gives false
// whatever its cause.
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The ledger's blocking steps run on the pool: each rewrite is an fsync.
asio::awaitable<void> ledger_pass(ServerState& state) {
  const auto* slot = state.ledger.get();
  if (!slot) co_return;
  // The job gets its own shared pointer and its own list of pids, so it touches neither the state
  // nor the registry from the pool thread.
  std::shared_ptr<fleet::ChildLedger> ledger = *slot;
  std::vector<uint32_t> live;
  for (const auto& a : state.registry->list_agents()) live.push_back(a->pid());
  auto job = [ledger, live]() {
    ledger->prune(live);
    if (ledger->has_retained()) ledger->orphan_retry();
    return true;
  };
  (void)co_await runtime::run_blocking(state.pool, std::move(job));
}

asio::awaitable<void> abandon(std::shared_ptr<ServerState> state, std::string_view reason,
                              std::optional<Clock::duration> idle) {
  state->record_exit_reason(reason == "binaryGone" ? ExitReason::binaryGone : ExitReason::abandoned);
  std::vector<registry::AgentRef> agents = state->registry->list_agents();
  auto flavor = daemon_env_flavor();
  log::warn("tillerd.daemon_abandoned")
      .kv("reason", reason)
      .kv("uptime_s", whole_seconds(Clock::now() - state->start))
      .kv("idle_s", idle ? whole_seconds(*idle) : 0)
      .kv("children", static_cast<uint64_t>(agents.size()))
      .kv("flavor", flavor.value_or("-"));
  for (const auto& a : agents) {
    // Checked again for each agent when its turn comes, because the reaps before it can take long
    // enough for others to die.
    if (a->alive()) {
      co_await child_reap("abandoned", state, a);
    } else {
      state->registry->remove_agent(a, false);
    }
  }
  // Taken after the reaps so that it includes children that survived SIGKILL. Such children need a
  // retirement that keeps waiting for them; with none held, shutdown can be raised at once.
  std::vector<registry::AgentRef> held = state->registry->releasing_snapshot();
  if (!held.empty()) {
    log::info("tillerd.retire_wait_unconfirmed").kv("count", static_cast<uint64_t>(held.size())).kv("reason", reason);
    server_begin_retire(*state);
  } else {
    state->shutdown.raise();
  }
}

asio::awaitable<void> reaper_pass(std::shared_ptr<ServerState> state) {
  const uint64_t grace = reaper_abandon_grace();
  if (state->retiring.load()) co_return;
  std::shared_ptr<registry::Registry> reg = state->registry;

  co_await registry::release_retry_unconfirmed(reg, registry::RetryMode::every_listed);
  owner_claims_sweep(*state);
  co_await ledger_pass(*state);

  for (const auto& a : reg->list_agents()) {
    // Death is tested before the folder, so a dead agent is only dropped from the registry and
    // never signalled.
    if (!a->alive()) {
      reg->remove_agent(a, false);
    } else if (!is_dir(a->child->cwd_path)) {
      co_await child_reap("cwdGone", state, a);
    }
  }

  // Filled after the reaps above, so the idle time and the connection count are those of this
  // moment, not of the start of the pass.
  AbandonCheck check;
  check.grace = std::chrono::seconds(grace);
  check.idle = engine_idle_for(*state);
  check.open_connections = state->connections.load();
  check.any_busy = agents_busy(*state);
  check.executable_present = engine_binary_present();
  check.flavor = daemon_env_flavor();
  check.role = state->role;
  auto reason = reaper_abandon_reason(check);
  if (!reason) {
    (void)keeper_self_remove_check(*state, wall_ms());
    co_return;
  }
  co_await abandon(state, *reason, check.idle);
}

asio::awaitable<void> reaper_task(std::shared_ptr<ServerState> state, std::shared_ptr<runtime::OnceFlag> started) {
  const uint64_t grace = reaper_abandon_grace();
  log::info("tillerd.reaper_start")
      .kv("tick_s", whole_seconds(state->timings.reaper_tick))
      .kv("abandon_grace_s", grace)
      .kv("kill_grace_s", whole_seconds(state->timings.reap_term_wait));
  // Raised after the start line is written, which is what lets reaper_start promise that order.
  // The first pass comes a full tick later.
  started->raise();
  for (;;) {
    co_await reaper_sleep(state->timings.reaper_tick);
    try {
      co_await reaper_pass(state);
    } catch (const std::exception& e) {
      // One failed pass must not end the housekeeping for good.
      log::error("tillerd.reaper_pass").kv("err", log::single_line(e.what()));
    }
  }
}

}  // namespace

uint64_t reaper_abandon_grace() {
  // Unset, empty or not text: the default, without a word.
  auto text = engine_env_text("TILLERD_ABANDON_SECS");
  if (!text) return kDefaultAbandonSecs;
  auto v = fleet::unsigned_decimal(*text);
  // A zero parses but is refused: with no grace, an engine would count as idle long enough the
  // moment its last client left.
  if (!v || *v < 1) {
    log::warn("tillerd.abandon_grace_malformed")
        .kv("knob", "QUORRIN_TILLERD_ABANDON_SECS")
        .kv("using_default_s", kDefaultAbandonSecs);
    return kDefaultAbandonSecs;
  }
  return *v;
}

// The order of the tests decides. With a grace of 1800 s and 1801 s idle, a nightly engine in the
// host role yields "binaryGone" if its executable is gone and nothing if it is present. An idle
// time equal to the grace is enough. The returned views point at literals, so they outlive the
// check.
std::optional<std::string_view> reaper_abandon_reason(const AbandonCheck& c) {
  if (c.open_connections != 0 || c.any_busy) return std::nullopt;
  if (!c.idle || *c.idle < c.grace) return std::nullopt;
  if (!c.executable_present) return "binaryGone";
  if (c.role && *c.role == "host") return std::nullopt;
  if (c.flavor && (*c.flavor == "dev" || *c.flavor == "devpeer")) return "abandoned";
  return std::nullopt;
}

std::optional<Clock::duration> engine_idle_for(const ServerState& state) {
  if (state.connections.load() > 0) return std::nullopt;
  // If the engine started at 0 s, its last client left at 100 s and it is now 400 s, the result is
  // 300 s.
  Clock::time_point since = state.last_disconnect_at().value_or(state.start);
  Clock::duration d = Clock::now() - since;
  return d < Clock::duration::zero() ? Clock::duration::zero() : d;
}

// The arguments are taken by value because the coroutine suspends many times; its own copy of the
// agent reference keeps the child behind c alive throughout.
asio::awaitable<void> child_reap(std::string reason, std::shared_ptr<ServerState> state, registry::AgentRef a) {
  const child::AgentChild& c = *a->child;
  const std::string agent = c.agent_id;
  log::warn("tillerd.child_reaping").kv("agent", agent).kv("pid", c.pid).kv("reason", reason);
  // Taken before any signal: once the child dies its descendants get another parent, and the tree
  // could no longer be followed from its pid.
  std::vector<fleet::ProcRow> rows = co_await registry::child_tree_snapshot(state->pool, c.pid);
  co_await hook_point(*state, 2, agent);
  std::string_view outcome;
  if (!child::child_signal(c, SIGTERM)) {
    outcome = "alreadyGone";
  } else if (co_await registry::child_wait_exited(c, state->timings.reap_term_wait)) {
    outcome = "sigterm";
  } else if (!child::child_signal(c, SIGKILL)) {
    // SIGTERM was delivered but the wait ran out. If SIGKILL then finds no process, the child
    // ended in between, so the exit is credited to SIGTERM.
    outcome = "sigterm";
  } else {
    outcome = co_await registry::child_wait_exited(c, state->timings.reap_kill_wait) ? "sigkill" : "survived";
  }
  if (outcome == "survived") {
    co_await hook_point(*state, 3, agent);
    // The child may have started more processes since the first snapshot, so both are merged and
    // stored with it. Nothing is swept on this path, as the child still runs.
    std::vector<fleet::ProcRow> now = co_await registry::child_tree_snapshot(state->pool, c.pid);
    fleet::proc_rows_merge(rows, now);
    registry::child_tree_remember(c, rows);
    state->registry->remove_agent(a, true);
    log::warn("tillerd.child_reaped").kv("agent", agent).kv("pid", c.pid).kv("reason", reason).kv("outcome", outcome);
    co_return;
  }
  // Removed before the sweep is awaited, so the registry does not list a dead agent in the
  // meantime.
  state->registry->remove_agent(a, false);
  log::warn("tillerd.child_reaped").kv("agent", agent).kv("pid", c.pid).kv("reason", reason).kv("outcome", outcome);
  co_await registry::child_tree_sweep(state->pool, agent, c.pid, "reap", std::move(rows));
}

asio::awaitable<void> reaper_start(std::shared_ptr<ServerState> state) {
  auto started = std::make_shared<runtime::OnceFlag>();
  // The task is detached and loops without end, holding its own reference to the state; the flag
  // is shared because both coroutines use it.
  asio::co_spawn(asio::make_strand(state->io), reaper_task(state, started), asio::detached);
  co_await started->wait();
}

}  // namespace quorrin::server
