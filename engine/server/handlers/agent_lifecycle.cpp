#include "engine/server/handlers/agent_lifecycle.h"

#include "engine/server/network/mcp_endpoint.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log/log.h"
#include "engine/child/child_spawn.h"
#include "engine/fleet/probe_async.h"
#include "engine/harness/provider.h"
#include "engine/registry/activity.h"
#include "engine/registry/hub.h"
#include "engine/registry/release.h"
#include "engine/registry/replay.h"
#include "engine/server/handlers/payloads.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/daemon/owners.h"
#include "engine/server/handlers/history_requests.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace srv = protocol::server;
namespace gate = registry::gate;
namespace begin = registry::begin;

const std::string kRetiringText = "daemon is retiring";

asio::awaitable<void> send(ConnSession& s, const std::string& agent, const ServerMsg& msg) {
  co_await conn_send_msg(*s.conn, agent, msg);
}

asio::awaitable<void> send_error(ConnSession& s, const std::string& agent, std::string code, std::string message) {
  ServerMsg e = protocol::error_msg(std::move(code), std::move(message));
  co_await send(s, agent, e);
}

asio::awaitable<void> spawn_hook_point(ServerState& state, uint8_t point, const std::string& agent) {
  if (state.spawn_hook) co_await state.spawn_hook(point, agent);
}

std::string dash_or(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); }

srv::Spawned spawned_of(const child::AgentChild& c, bool reused, bool resumed) {
  srv::Spawned m;
  m.pid = c.pid;
  m.reused = reused;
  m.resumed = resumed;
  if (reused) m.env = c.env;
  m.bypass_launch = c.bypass_launch;
  return m;
}

// The child started and registered, or a refusal already answered.
struct Started {
  registry::AgentRef agent;
  bool resumed = false;
  std::optional<FanoutStart> fanout;  // this connection's, when it follows the agent
};

asio::awaitable<std::optional<Started>> spawn_start(ConnSession& s, const std::string& agent,
                                                    protocol::client::Spawn& req) {
  ServerState& state = *s.state;
  const child::WireKind kind = harness::wire_kind_of(req.wire);
  std::shared_ptr<const harness::Provider> provider = harness::provider_for(kind);
  child::ChildSpawn spawn;
  spawn.agent_id = agent;
  spawn.argv = req.argv;
  spawn.cwd = req.cwd;
  spawn.env = req.env;
  spawn.wire = kind;
  spawn.options = state.child_options;
  spawn.remembered_session_id = state.registry->session_id(agent);
  // A remembered session is resumed only while the harness can find it
  // (a CLI may refuse to start on a resume of a session it lacks). Looking
  // is file work that goes to the blocking pool and never holds up the I/O
  // thread; a look that fails or cannot tell keeps the session, as not
  // knowing does.
  if (provider && spawn.remembered_session_id) {
    // Named before it is awaited (g++ 12 can destroy a temporary argument
    // of an awaited call twice).
    auto job = [provider, env = req.env, cwd = req.cwd, id = *spawn.remembered_session_id] {
      return provider->session_exists(env, cwd, id);
    };
    auto found = co_await run_blocking(state.pool, std::move(job));
    if (found && *found == std::optional<bool>(false)) spawn.remembered_session_id.reset();
  }
  spawn.resume_session_id = req.resume_session_id;
  co_await spawn_hook_point(state, 1, agent);

  std::optional<child::ChildError> failure;
  std::shared_ptr<child::AgentChild> c;
  auto hub = std::make_shared<registry::AgentHub>(
      agent, registry::AgentHub::kSlots, [&io = state.io](std::function<void()> f) { asio::post(io, std::move(f)); });
  std::optional<FanoutStart> fanout;
  if (s.subscriptions.count(agent)) fanout = fanout_prepare(*s.conn, *hub);
  state.followers->prepare(agent, *hub, s.conn->id);
  if (!provider) {
    failure = child::ChildError{child::ChildErrorKind::other,
                                "no adapter for the " + std::string(child::wire_kind_word(kind)) + " wire", std::nullopt};
  } else {
    child::ChildHooks hooks;
    hooks.events = registry::hub_event_sender(hub);
    hooks.harness = provider->make(child::HarnessSetup{&state.io, registry::hub_publisher(hub), &req.wire});
    std::optional<mcp::BrowserMcpChildConfig> grant;
    if (req.browser_relay && hooks.harness->takes_browser_relay()) {
      grant = relay_token_prepare(state, agent, spawn.argv);
      if (auto env = mcp::browser_mcp_token_env(grant ? std::optional<std::string>(grant->token) : std::nullopt))
        for (auto& [k, v] : *env) spawn.extra_env.insert_or_assign(k, std::move(v));
    }
    auto r = child::child_spawn(state.io, std::move(spawn), std::move(hooks));
    if (r) {
      c = std::move(*r);
      if (grant) relay_token_adopt(state, agent, std::move(*grant), c);
    } else {
      failure = r.error();
      if (grant) relay_token_discard(*grant);
    }
  }
  if (failure) {
    state.followers->unprepare(agent, *hub);
    log::warn("tillerd.spawn_failed").kv("agent", agent).kv("err", failure->text());
    co_await send_error(s, agent, "spawnFailed", "could not start claude");
    co_return std::nullopt;
  }
  auto entry = std::make_shared<registry::AgentEntry>(registry::AgentEntry{std::move(c), std::move(hub)});
  const bool resumed = entry->child->resumed;
  co_return Started{std::move(entry), resumed, std::move(fanout)};
}

// The answer to the spawn of a child whose session comes with its handshake,
// for a spawner that does not follow the agent: in a task of its own, so the
// connection goes on serving while it waits.
asio::awaitable<void> handshake_answer_task(std::weak_ptr<Connection> weak, std::string agent, registry::AgentRef a,
                                            child::HandshakeWait wait) {
  co_await wait.settled.wait_until(Clock::now() + wait.limit);
  std::optional<bool> resumed = wait.settled.raised() ? a->child->harness->handshake_resumed() : std::nullopt;
  ConnHandle conn = weak.lock();
  if (!conn) co_return;
  if (!resumed) {
    ServerMsg e = protocol::error_msg(std::move(wait.not_started.code), std::move(wait.not_started.message));
    co_await conn_send_msg(*conn, agent, e);
    co_return;
  }
  if (auto sid = registry::agent_session_id(*a->child)) {
    ServerMsg m = srv::Session{std::move(*sid)};
    co_await conn_send_msg(*conn, agent, m);
  }
  ServerMsg m = spawned_of(*a->child, false, *resumed);
  co_await conn_send_msg(*conn, agent, m);
}

void handshake_answer_task_start(ServerState& state, const ConnHandle& conn, std::string agent, registry::AgentRef a,
                                 child::HandshakeWait wait) {
  auto task = handshake_answer_task(conn, std::move(agent), std::move(a), std::move(wait));
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
}

}  // namespace

std::string capacity_refusal_text(const registry::capacity::Refused& r, std::optional<uint32_t> mem_pct, uint64_t max,
                                  uint8_t floor) {
  if (r.reason == "capacity") {
    return "machine at " + std::to_string(r.measured) + "/" + std::to_string(max) + " claude processes";
  }
  std::string pct = mem_pct ? std::to_string(*mem_pct) : std::string("?");
  return pct + "% memory free, floor " + std::to_string(floor) + "%";
}

asio::awaitable<void> spawn_request(ConnSession& s, const std::string& agent, protocol::client::Spawn& req) {
  ServerState& state = *s.state;
  registry::Registry& reg = *state.registry;
  // A spawner hears the child only when it subscribed to the agent: then
  // through the hub like any subscriber, from the child's first output, with
  // its session and `spawned` once, `spawned` before anything else of the
  // child. Any other spawner gets its answer alone.
  std::optional<registry::SpawnReservation> reservation;
  while (!reservation) {
    registry::SpawnGate g = reg.spawn_gate(agent, req.cwd);
    if (std::holds_alternative<gate::Retiring>(g)) {
      co_await send_error(s, agent, "shuttingDown", kRetiringText);
      co_return;
    }
    if (auto* reuse = std::get_if<gate::Reuse>(&g)) {
      registry::AgentRef a = reuse->agent;
      // A follower's receiver is on the hub before the child is looked at
      // again: an exit after the look reaches it, and a child that exited
      // since the gate is not answered as reused but spawned afresh.
      std::optional<FanoutStart> prepared;
      if (s.subscriptions.contains(agent)) prepared = fanout_prepare(*s.conn, *a->hub);
      if (!a->alive()) continue;
      log::info("tillerd.spawn_reuse").kv("agent", agent).kv("pid", a->pid());
      ServerMsg m = spawned_of(*a->child, true, false);
      co_await send(s, agent, m);
      // The child's frames only after its `spawned`.
      subscription_attach(s.conn, s.subscriptions, agent, a, std::move(prepared));
      co_return;
    }
    if (auto* w = std::get_if<gate::WaitForSpawn>(&g)) {
      log::info("tillerd.spawn_wait").kv("agent", agent).kv("reason", "spawnInProgress");
      std::shared_ptr<runtime::OnceFlag> changed = w->changed;
      ConnWait end = co_await conn_wait_flag(*s.conn, *changed, Clock::time_point::max());
      // A closed connection would find the wait over at once, again and
      // again, while the other spawn runs: the spawn is given up.
      if (end == ConnWait::closing) {
        log::info("tillerd.spawn_abandoned").kv("agent", agent).kv("reason", "connectionClosed");
        co_return;
      }
      continue;
    }
    if (auto* w = std::get_if<gate::WaitForRelease>(&g)) {
      log::info("tillerd.spawn_wait").kv("agent", agent).kv("reason", "releaseInProgress");
      registry::ReleaseWatch watch = w->watch;
      ConnWait end = co_await conn_wait_flag(*s.conn, watch->done, Clock::time_point::max());
      if (end == ConnWait::raised && (s.conn->reader_finished->raised() || s.conn->teardown.raised())) {
        end = ConnWait::closing;
      }
      if (end == ConnWait::closing) {
        log::info("tillerd.spawn_abandoned").kv("agent", agent).kv("reason", "connectionClosed");
        co_return;
      }
      continue;
    }
    if (std::holds_alternative<gate::Unconfirmed>(g)) {
      log::warn("tillerd.spawn_refused").kv("agent", agent).kv("reason", "childUnconfirmed");
      co_await send_error(s, agent, "spawnFailed", "the previous claude for this agent has not exited");
      co_return;
    }
    reservation.emplace(std::move(std::get<gate::Proceed>(g).reservation));
  }

  std::optional<uint64_t> machine = co_await fleet::machine_harness_probe(state.pool, state.fleet_overrides);
  std::optional<uint32_t> mem = mem_free_pct(state);
  co_await spawn_hook_point(state, 0, agent);
  SpawnLimits limits = state.limits();
  registry::Capacity cap =
      reg.capacity_check(*reservation, machine, mem, limits.max_claude_procs, limits.min_mem_free_pct);
  if (std::holds_alternative<registry::capacity::Retiring>(cap)) {
    co_await send_error(s, agent, "shuttingDown", kRetiringText);
    co_return;
  }
  if (auto* refused = std::get_if<registry::capacity::Refused>(&cap)) {
    log::warn("tillerd.spawn_refused")
        .kv("agent", agent)
        .kv("reason", refused->reason)
        .kv("live", refused->live)
        .kv("machine", refused->machine_known ? std::to_string(refused->measured) : std::string("-"))
        .kv("mem_free_pct", dash_or(mem))
        .kv("max", limits.max_claude_procs)
        .kv("floor", static_cast<unsigned>(limits.min_mem_free_pct));
    std::string text = capacity_refusal_text(*refused, mem, limits.max_claude_procs, limits.min_mem_free_pct);
    co_await send_error(s, agent, refused->reason, std::move(text));
    co_return;
  }

  OwnerClaimOutcome claim = co_await owner_claim_take(state, agent);
  if (claim.kind == OwnerClaim::heldElsewhere) {
    log::warn("tillerd.spawn_refused").kv("agent", agent).kv("reason", "agentOwnedElsewhere");
    co_await send_error(s, agent, "agentOwnedElsewhere", "held by " + claim.holder.value_or("another app"));
    co_return;
  }
  if (claim.kind == OwnerClaim::unavailable) {
    log::warn("tillerd.spawn_refused").kv("agent", agent).kv("reason", "ownershipUnavailable");
    co_await send_error(s, agent, "ownershipUnavailable", "the ownership claim could not be taken");
    co_return;
  }

  std::optional<Started> started = co_await spawn_start(s, agent, req);
  if (!started) co_return;
  registry::AgentRef a = started->agent;
  if (!reg.commit(std::move(*reservation), a)) {
    state.followers->unprepare(agent, *a->hub);
    log::info("tillerd.spawn_refused_late").kv("agent", agent).kv("reason", "retiring");
    co_await send_error(s, agent, "shuttingDown", kRetiringText);
    co_return;
  }
  reservation.reset();
  ledger_child_track(state, a);
  reg.announce_spawn(agent);
  if (auto wait = a->child->harness->handshake_wait()) {
    // A connection that follows the agent hears the session, `spawned` or
    // the handshake's failure from the hub already; answering it again
    // would give it the pair twice.
    subscription_attach(s.conn, s.subscriptions, agent, a, std::move(started->fanout));
    if (s.subscriptions.contains(agent)) co_return;
    handshake_answer_task_start(state, s.conn, agent, a, std::move(*wait));
    co_return;
  }
  ServerMsg m = spawned_of(*a->child, false, started->resumed);
  co_await send(s, agent, m);
  // Only now the follower's fan-out starts: it hands on at once what the
  // hub holds already (a child that spoke and exited meanwhile), which
  // must come after `spawned`. Its receiver has been on the hub since
  // before the child started, so nothing of the child is lost.
  subscription_attach(s.conn, s.subscriptions, agent, a, std::move(started->fanout));
}

// ---- Releases

namespace {

asio::awaitable<void> release_answer_task(std::weak_ptr<Connection> weak, std::string agent, uint32_t pid,
                                          registry::ReleaseWatch watch) {
  bool confirmed = co_await registry::release_wait(watch, Clock::time_point::max());
  ConnHandle conn = weak.lock();
  if (confirmed) {
    if (!conn) co_return;
    ServerMsg m = srv::Released{true, pid};
    co_await conn_send_msg(*conn, agent, m);
    co_return;
  }
  // No answer: the client's own wait runs out, and the agent's state tells
  // it the rest (the child stays held and its release is retried).
  log::warn("tillerd.release_unanswered").kv("agent", agent).kv("pid", pid).kv("reason", "unconfirmed");
}

}  // namespace

void release_answer_task_start(ServerState& state, const ConnHandle& conn, std::string agent, uint32_t pid,
                               registry::ReleaseWatch watch) {
  auto task = release_answer_task(conn, std::move(agent), pid, std::move(watch));
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
}

namespace {

void release_started(ConnSession& s, const std::string& agent, begin::Start start) {
  uint32_t pid = start.guard.agent()->pid();
  registry::ReleaseWatch watch = start.guard.watch();
  registry::release_task_start(std::move(start.guard));
  release_answer_task_start(*s.state, s.conn, agent, pid, std::move(watch));
}

void release_joined(ConnSession& s, const std::string& agent, const begin::Join& join) {
  log::info("tillerd.release_join").kv("agent", agent);
  release_answer_task_start(*s.state, s.conn, agent, join.pid, join.watch);
}

}  // namespace

asio::awaitable<void> release_request(ConnSession& s, const std::string& agent) {
  registry::Registry& reg = *s.state->registry;
  for (;;) {
    registry::BeginRelease b = reg.begin_release(agent);
    if (auto* w = std::get_if<begin::WaitForSpawn>(&b)) {
      log::info("tillerd.release_wait").kv("agent", agent).kv("reason", "spawnInProgress");
      std::shared_ptr<runtime::OnceFlag> changed = w->changed;
      ConnWait end = co_await conn_wait_flag(*s.conn, *changed, Clock::time_point::max());
      if (end == ConnWait::closing) co_return;
      continue;
    }
    if (auto* start = std::get_if<begin::Start>(&b)) {
      release_started(s, agent, std::move(*start));
    } else if (auto* join = std::get_if<begin::Join>(&b)) {
      release_joined(s, agent, *join);
    } else {
      ServerMsg m = srv::Released{false, std::nullopt};
      co_await send(s, agent, m);
    }
    co_return;
  }
}

asio::awaitable<void> release_if_idle_request(ConnSession& s, const std::string& agent) {
  registry::BeginReleaseIfIdle b = s.state->registry->begin_release_if_idle(agent);
  if (auto* busy = std::get_if<begin::Busy>(&b)) {
    log::info("tillerd.release_if_idle").kv("agent", agent).kv("outcome", "busy").kv("reason", busy->reason);
    ServerMsg m = srv::Busy{busy->reason};
    co_await send(s, agent, m);
  } else if (auto* start = std::get_if<begin::Start>(&b)) {
    log::info("tillerd.release_if_idle").kv("agent", agent).kv("outcome", "released");
    release_started(s, agent, std::move(*start));
  } else if (auto* join = std::get_if<begin::Join>(&b)) {
    release_joined(s, agent, *join);
  } else {
    log::info("tillerd.release_if_idle").kv("agent", agent).kv("outcome", "noChild");
    ServerMsg m = srv::Released{false, std::nullopt};
    co_await send(s, agent, m);
  }
}

// ---- Subscriptions

asio::awaitable<void> subscribe_request(ConnSession& s, const std::string& agent) {
  s.subscriptions.erase(agent);  // aborts its fan-out
  s.subscriptions.emplace(agent, SubscriptionEntry{});
  s.state->followers->add(agent, s.conn);
  registry::AgentRef a = s.state->registry->get_live_agent(agent);
  if (!a) {
    log::info("tillerd.subscribe_no_child").kv("agent", agent);
    ServerMsg idle = srv::TurnIdle{true};
    co_await send(s, agent, idle);
    co_return;
  }
  subscription_attach(s.conn, s.subscriptions, agent, a);
  registry::MsgList replay = registry::replay_build(*a->child, s.conn->sender_label());
  for (const auto& m : replay) co_await send(s, agent, m);
}

void unsubscribe_request(ConnSession& s, const std::string& agent) {
  if (!s.subscriptions.erase(agent)) return;
  s.state->followers->remove(agent, s.conn->id);
  if (log::debug_enabled()) log::debug("tillerd.unsubscribe").kv("agent", agent);
}

namespace {

// Sends a provider's hydrate answer: a window goes as one frame under the
// hydrate cap, with its correlation id.
asio::awaitable<void> hydration_send(ConnHandle conn, std::string agent, harness::Hydration h) {
  auto* hydrated = std::get_if<srv::Hydrated>(&h.msg);
  if (!hydrated || h.send == harness::Hydration::Send::plain) {
    co_await conn_send_msg(*conn, agent, h.msg);
    co_return;
  }
  if (!hydrated->corr) hydrated->corr = hydrate_next_corr();
  harness::HydrateSent out;
  out.corr = *hydrated->corr;
  const auto enc_start = Clock::now();
  auto env = protocol::protocol_write_envelope(agent, h.msg, protocol::kHydrateFrameLimit);
  if (auto* big = std::get_if<protocol::EnvelopeTooLarge>(&env)) {
    log::warn("tillerd.hydrate_refused")
        .kv("agent", agent)
        .kv("corr", out.corr)
        .kv("reason", "frameCap")
        .kv("bytes_over", big->excess);
    ServerMsg e = protocol::error_msg("hydrateFailed", "history too large to send in one frame (corr=" + out.corr + ")");
    co_await conn_send_msg(*conn, agent, e);
    co_return;
  }
  out.encode = std::max(Clock::now() - enc_start, Clock::duration::zero());
  if (auto* ready = std::get_if<protocol::EnvelopeReady>(&env)) {
    out.bytes = ready->text.size();
    const auto write_start = Clock::now();
    // A named item: g++ 12 mishandles a temporary argument of a coroutine
    // inside a co_await expression.
    OutItem item{OutItem::Kind::text, std::move(ready->text)};
    std::optional<std::string_view> to = agent;
    auto sent = co_await conn_send_frame(*conn, std::move(item), to);
    if (h.send == harness::Hydration::Send::flushed && sent == SendOutcome::queued &&
        co_await conn_flush(*conn, std::chrono::seconds(30))) {
      out.write = Clock::now() - write_start;
    }
  }
  if (h.sent) h.sent(out);
}

asio::awaitable<void> hydration_task(ConnHandle conn, std::shared_ptr<const harness::Provider> p,
                                     harness::HydrateAsk ask) {
  std::string agent = ask.agent_id;
  harness::Hydration h = co_await p->hydrate(std::move(ask));
  co_await hydration_send(std::move(conn), std::move(agent), std::move(h));
}

}  // namespace

asio::awaitable<void> hydrate_request(ConnSession& s, const std::string& agent, const protocol::client::Hydrate& req) {
  registry::Registry& reg = *s.state->registry;
  registry::AgentRef any = reg.get_agent(agent);
  // The agent's kind: its child's, else the one its departed child left;
  // an agent the engine knows nothing of has the protocol's default wire.
  std::shared_ptr<const harness::Provider> p;
  if (any) p = harness::provider_for(any->child->wire);
  else if (auto family = reg.departed_kind(agent)) p = harness::provider_for_family(*family);
  if (!p) p = harness::provider_for(child::kDefaultWireKind);
  if (!p) {
    ServerMsg e = protocol::error_msg("hydrateFailed", "no reader of this agent's sessions in this build");
    co_await send(s, agent, e);
    co_return;
  }
  std::optional<std::string> live;
  if (registry::AgentRef a = reg.get_live_agent(agent)) live = registry::agent_session_id(*a->child);
  std::optional<std::string> remembered;
  if (!req.attributed_only) remembered = reg.session_id(agent);
  harness::HydrateAsk ask;
  ask.agent_id = agent;
  ask.cwd = req.cwd;
  ask.session_id = req.session_id ? req.session_id : live ? live : remembered;
  ask.before_byte = req.before_byte;
  ask.attributed_only = req.attributed_only;
  if (any) {
    ask.child = any->child;
    if (ask.cwd.empty()) ask.cwd = any->child->cwd;
  }
  ask.pool = &s.state->pool;
  // One task per request, beside this connection's loop, which goes on
  // serving meanwhile: the read, the send and its flush take their time.
  asio::co_spawn(co_await asio::this_coro::executor, hydration_task(s.conn, std::move(p), std::move(ask)),
                 asio::detached);
}

}  // namespace quorrin::server
