/*
 * Keeps a client linked to an engine on a local port, retrying until the client is stopped or the
 * engine turns out to have a version skew. Each cycle matches the client's agent tables to the
 * engine's `/ready` reply, then reads the token, connects, sends the hello and stays in the io
 * loop until that returns. The agent tables are emptied after a disconnect and filled again by the
 * next cycle. A separate query reads the same reply without changing the client.
 */
#include "plugin/engine_link/peer.h"

#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/io_loop.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/token.h"

namespace quorrin::engine_link {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kReadyDeadline{1500};

std::optional<bj::value> ready_of(const EngineEndpoint& ep, const RelayConnect& relay) {
  auto reply = engine_link_http_get(ep, "/ready", kReadyDeadline, relay);
  if (!reply) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(reply->body, ec);
  if (ec) return std::nullopt;
  return v;
}

// The pointer reaches into `doc`, which must outlive it. Null means there is no children array,
// which is not the same as an empty one.
const bj::array* children_of(const bj::value& doc) {
  if (!doc.is_object()) return nullptr;
  const auto* ch = doc.get_object().if_contains("children");
  return ch && ch->is_array() ? &ch->get_array() : nullptr;
}

// Sleeps, waking early when the client is shut down; false then.
bool pause(const EngineClient& c, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (c.stop_flag.load()) return false;
    // Slices of at most 20 ms bound how late a stop is noticed; a 5 ms pause sleeps in 5 ms
    // slices.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(20ms, d));
  }
  return !c.stop_flag.load();
}

}  // namespace

void engine_link_child_spawned(EngineClient& c, std::string_view agent) {
  c.known_agents.with([&](auto& s) { s.insert(std::string(agent)); });
  engine_link_last_event_touch(c, agent);
}

// Erasing an absent key does nothing, so an agent with entries in only some of these tables is
// fine.
void engine_link_child_gone(EngineClient& c, std::string_view agent) {
  std::string a(agent);
  c.known_agents.with([&](auto& s) { s.erase(a); });
  c.child_pids.with([&](auto& m) { m.erase(a); });
  c.bypass_launch.with([&](auto& m) { m.erase(a); });
  c.effort_unpinned.with([&](auto& s) { s.erase(a); });
}

// None means no port or no usable reply; an empty map means the engine answered and listed no
// usable child.
std::optional<std::map<std::string, ChildReady>> engine_link_children_ready(const EngineClient& c,
                                                                             const RelayConnect& relay) {
  EngineEndpoint target = c.endpoint;
  if (std::holds_alternative<LocalEndpoint>(target)) {
    auto port = c.port.copy();
    if (!port) return std::nullopt;
    target = LocalEndpoint{*port};
  }
  auto doc = ready_of(target, relay);
  const bj::array* children = doc ? children_of(*doc) : nullptr;
  if (!children) return std::nullopt;
  std::map<std::string, ChildReady> out;
  for (const auto& e : *children) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    const auto* id = o.if_contains("agentId");
    if (!id || !id->is_string()) continue;
    ChildReady r;
    const auto* busy = o.if_contains("busy");
    // A missing or non-boolean `busy` counts as busy, so an unclear row is not taken for an idle
    // child.
    r.busy = busy && busy->is_bool() ? busy->get_bool() : true;
    if (const auto* v = o.if_contains("cliVersion"); v && v->is_string()) r.cli_version = std::string(v->get_string());
    out[std::string(id->get_string())] = std::move(r);
  }
  return out;
}

// Both failure returns come before the first change, so none leaves the tables as they were. With
// a and b known and b and c live, a is dropped, b is touched again and c is added.
std::optional<size_t> engine_link_children_reconcile(EngineClient& c, uint16_t port) {
  auto doc = ready_of(LocalEndpoint{port}, {});
  if (!doc) return std::nullopt;
  auto live = engine_link_children_parse(*doc);
  if (!live) return std::nullopt;
  for (const auto& a : engine_link_agent_ids(c)) {
    if (std::find(live->begin(), live->end(), a) == live->end()) engine_link_child_gone(c, a);
  }
  for (const auto& a : *live) engine_link_child_spawned(c, a);
  std::map<std::string, bool> modes;
  for (const auto& e : *children_of(*doc)) {
    if (!e.is_object()) continue;
    const auto* id = e.get_object().if_contains("agentId");
    const auto* bypass = e.get_object().if_contains("bypassLaunch");
    if (id && id->is_string() && bypass && bypass->is_bool()) modes[std::string(id->get_string())] = bypass->get_bool();
  }
  c.bypass_launch.with([&](auto& m) {
    // `try_emplace` keeps a mode already recorded for an agent; the engine's value only fills a
    // gap.
    for (const auto& [a, b] : modes) m.try_emplace(a, b);
  });
  // Moved out last, because the loops above still read `doc`.
  c.ready_report.set(std::move(*doc));
  return live->size();
}

std::chrono::milliseconds engine_peer_backoff(uint32_t attempt, const PeerTimings& t) {
  // Doubles per attempt: attempt 3 gives 8 times the base, then the maximum caps it. Limiting the
  // exponent to 16 keeps the shift defined for large counts.
  auto d = t.backoff_base * (int64_t(1) << std::min<uint32_t>(attempt, 16));
  return std::min<std::chrono::milliseconds>(d, t.backoff_max);
}

void engine_peer_link_run(LinkServices& svc, const ClientRef& owner, const ClientRef& peer, uint16_t port,
                          PeerTimings t) {
  uint32_t attempt = 0;
  bool first = true;
  // Waits before counting, so the first failure waits one base and the second two. False means the
  // client was stopped meanwhile.
  auto failed = [&] {
    if (!pause(*peer, engine_peer_backoff(attempt, t))) return false;
    if (attempt < UINT32_MAX) ++attempt;
    return true;
  };
  peer->port.set(port);
  for (;;) {
    if (peer->stop_flag.load()) return;
    // Used only in the reconnect log line; when the reconcile fails, the count known before it
    // stands.
    size_t children = engine_link_agent_ids(*peer).size();
    if (auto n = engine_link_children_reconcile(*peer, port)) children = *n;
    auto token = svc.engine_token();
    if (!token) {
      kit::warn("tillerd.peer_cycle_failed").kv("port", port).kv("reason", engine_token_error_text(token.error()))
          .kv("err", token.error().chain());
      if (!failed()) return;
      continue;
    }
    auto conn = engine_link_connect(LocalEndpoint{port}, *token, ConnectContext{t.connect, {}});
    if (!conn) {
      kit::info("tillerd.peer_cycle_failed").kv("port", port).kv("reason", "connectFailed").kv("err", conn.error().chain());
      if (!failed()) return;
      continue;
    }
    // The hello is sent through the client, not the connection, so the connection has to be
    // attached first.
    engine_link_attach_connection(*peer, *conn);
    if (engine_link_send(*peer, std::nullopt, engine_link_hello_main())) {
      engine_link_attach_connection(*peer, nullptr);
      conn->reset();
      if (!failed()) return;
      continue;
    }
    if (!first) kit::info("tillerd.peer_reconnected").kv("port", port).kv("children", children);
    (void)engine_link_io_run(svc, peer, *conn, t.io);
    conn->reset();
    engine_link_uploads_lost(svc, *peer);
    engine_link_attach_connection(*peer, nullptr);
    if (peer->stop_flag.load()) return;
    if (engine_link_status_snapshot(*peer).kind == "versionSkew") {
      bool removed = owner->peer_clients.with([&](auto& list) {
        return std::erase_if(list, [&](const ClientRef& p) { return p == peer; }) > 0;
      });
      // Shuts the peer down only if this call took it off the owner's list; if it was already
      // gone, the link just ends.
      if (removed) engine_link_shutdown(*peer);
      return;
    }
    // Also clears the recorded bypass modes, so the next reconcile takes them afresh from the
    // engine.
    for (const auto& a : engine_link_agent_ids(*peer)) engine_link_child_gone(*peer, a);
    kit::info("tillerd.peer_status").kv("port", port).kv("kind", "disconnected");
    if (!pause(*peer, t.after_disconnect)) return;
    // The pause above stands in for the first back-off step, so a failed reconnect next waits
    // twice the base.
    attempt = 1;
    first = false;
  }
}

}  // namespace quorrin::engine_link
