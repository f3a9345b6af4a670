/*
 * Connects the registry and the spawn path to two records of ownership, the claims on agents and
 * the ledger of child processes. Set-up puts each into ServerState, and for claims it also
 * installs the registry hooks; until then the other functions find nothing and do nothing, or
 * count a claim as taken. A claim is taken by a coroutine that retries until a deadline, and every
 * release goes through owner_release, whether it comes from a hook, a thread or the sweep. Ledger
 * file work runs on the blocking pool.
 */
#include "engine/server/daemon/owners.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <thread>

#include "base/log/log.h"
#include "engine/fleet/proctree.h"
#include "engine/runtime/runtime.h"
#include "engine/server/daemon/identity.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

namespace asio = boost::asio;
using runtime::Clock;

namespace {

constexpr auto kClaimRetry = std::chrono::milliseconds(50);

// Hands out a shared copy, so a caller can go on using the claims across a suspension; null when
// owner claims were never set up.
std::shared_ptr<fleet::OwnerClaims> claims_of(const ServerState& state) {
  const auto* c = state.owner_claims.get();
  return c ? *c : nullptr;
}

std::shared_ptr<fleet::ChildLedger> ledger_of(const ServerState& state) {
  const auto* l = state.ledger.get();
  return l ? *l : nullptr;
}

}  // namespace

asio::awaitable<OwnerClaimOutcome> owner_claim_take(ServerState& state, std::string agent,
                                                    std::chrono::milliseconds limit) {
  std::shared_ptr<fleet::OwnerClaims> claims = claims_of(state);
  if (!claims) co_return OwnerClaimOutcome{};
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // One attempt is a few file calls under the claims lock: short enough
    // for the blocking pool's round trip to cost more than it saves.
    fleet::ClaimOutcome o = claims->try_claim(agent);
    if (o.kind == fleet::ClaimKind::held) {
      log::info("tillerd.owner_claim").kv("agent", agent).kv("outcome", "held");
      co_return OwnerClaimOutcome{};
    }
    if (o.kind == fleet::ClaimKind::unavailable) co_return OwnerClaimOutcome{OwnerClaim::unavailable, std::nullopt};
    // Tested after the attempt, so even a limit of zero gets one try.
    if (Clock::now() >= deadline) {
      log::info("tillerd.owner_claim")
          .kv("agent", agent)
          .kv("outcome", "refused")
          .kv("held_by", o.holder.value_or("unknown"));
      co_return OwnerClaimOutcome{OwnerClaim::heldElsewhere, std::move(o.holder)};
    }
    // The last sleep is cut to the time left: a limit of 120 ms gives tries at about 0, 50, 100
    // and 120 ms.
    asio::steady_timer t(co_await asio::this_coro::executor, std::min<Clock::duration>(kClaimRetry, deadline - Clock::now()));
    auto [ec] = co_await t.async_wait(runtime::use_tuple);
    (void)ec;
  }
}

void owner_claims_setup(ServerState& state, const std::optional<std::filesystem::path>& engine_dir) {
  std::optional<std::filesystem::path> owners;
  if (engine_dir) owners = owners_dir_for_engine_dir(*engine_dir);
  if (!owners) {
    log::warn("tillerd.owner_claims").kv("outcome", "disabled").kv("reason", "noEngineDir");
    return;
  }
  log::info("tillerd.owner_claims").kv("dir", owners->string());
  state.owners_dir.set(*owners);
  state.owner_claims.set(std::make_shared<fleet::OwnerClaims>(*owners, fleet::owner_holder_text(*engine_dir)));
  // The state owns the registry and the registry keeps the hooks, so a shared pointer in them
  // would be a cycle that never frees either. This needs a state that is itself held by a
  // shared_ptr.
  std::weak_ptr<ServerState> weak = state.weak_from_this();
  registry::RegistryHooks hooks;
  hooks.owner_release = [weak](const std::string& id) {
    if (auto s = weak.lock()) owner_release(*s, id);
  };
  hooks.owner_reconcile = [weak](const std::string& id) {
    if (auto s = weak.lock()) owner_reconcile_start(*s, id);
  };
  state.registry->set_hooks(std::move(hooks));
}

void owner_release(ServerState& state, const std::string& agent) {
  std::shared_ptr<fleet::OwnerClaims> claims = claims_of(state);
  if (!claims) return;
  // The registry is asked from inside release_unless, not before the call, so the answer is not
  // older than the release it decides.
  std::shared_ptr<registry::Registry> reg = state.registry;
  (void)claims->release_unless(agent, [&] { return reg->stands_for(agent); });
}

void owner_reconcile_start(ServerState& state, const std::string& agent) {
  if (!claims_of(state)) return;
  try {
    // The thread is detached, so it takes its own share of the state and a copy of the id; the
    // caller's references may be gone when it runs.
    std::thread t([s = state.shared_from_this(), agent] {
      // "tillerd-owner-reconcile", cut to what the kernel keeps (15 bytes).
      pthread_setname_np(pthread_self(), "tillerd-owner-r");
      owner_release(*s, agent);
    });
    t.detach();
  } catch (const std::system_error&) {
    // The claim stays held when no thread can be started; a later owner_claims_sweep tries it
    // again.
    log::warn("tillerd.owner_reconcile_deferred").kv("reason", "threadSpawn");
  }
}

void owner_claims_sweep(ServerState& state) {
  std::shared_ptr<fleet::OwnerClaims> claims = claims_of(state);
  if (!claims) return;
  for (const std::string& id : claims->held()) owner_release(state, id);
}

asio::awaitable<void> child_ledger_setup(ServerState& state, std::filesystem::path path) {
  auto job = [path]() { return fleet::orphan_sweep(path); };
  // Awaited before the ledger is set, so ledger_child_track records no new child while the old
  // records are being swept.
  auto swept = co_await runtime::run_blocking(state.pool, std::move(job));
  // A sweep that could not be run counts as an empty result, and the ledger is still set up.
  fleet::SweepResult r = swept ? std::move(*swept) : fleet::SweepResult{};
  state.ledger.set(std::make_shared<fleet::ChildLedger>(std::move(path), r));
}

namespace {

asio::awaitable<void> ledger_track_task(std::shared_ptr<ServerState> state, registry::AgentRef agent) {
  std::shared_ptr<fleet::ChildLedger> ledger = ledger_of(*state);
  const uint32_t pid = agent->pid();
  auto job = [pid]() { return fleet::proctree_probe_pid(pid); };
  auto row = co_await runtime::run_blocking(state->pool, std::move(job));
  // The outer test is for the pool run, the inner one for the process being found. The child may
  // have exited during the probe, and then it is not added.
  if (row && *row && !agent->exited()) {
    // The start time goes in beside the pid because pids are reused: it tells this child from a
    // later process with the same number.
    std::string start = (*row)->lstart;
    auto add = [ledger, pid, start]() {
      // The child is not reaped before its exit is seen, so its /proc entry
      // is still the process ps just showed.
      ledger->child_started(fleet::LedgerRecord{pid, start, fleet::ledger_group_of(pid)});
      return true;
    };
    (void)co_await runtime::run_blocking(state->pool, std::move(add));
  }
  // The add above has been awaited by now, so the removal cannot overtake it.
  co_await agent->child->exit_watch.wait();
  auto drop = [ledger, pid]() {
    ledger->child_ended(pid);
    return true;
  };
  (void)co_await runtime::run_blocking(state->pool, std::move(drop));
}

}  // namespace

void ledger_child_track(ServerState& state, const registry::AgentRef& agent) {
  if (!ledger_of(state)) return;
  // The task holds the state and the agent through shared references of its own, because it lasts
  // until the child's exit, long after this call returns.
  asio::co_spawn(asio::make_strand(state.io), ledger_track_task(state.shared_from_this(), agent), asio::detached);
}

}  // namespace quorrin::server
