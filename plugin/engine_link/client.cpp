/*
 * Answers which client knows an agent and whether a client is ready, and replaces, closes or wakes
 * its link. Ownership lookups test the agent sets of the client, its peers and its retiring
 * clients, walking copies of those lists. Attach, shutdown and kick change shared state: attach
 * swaps the connection under its lock, while shutdown and kick reach a waiting loop through the
 * stop flag and wait signal.
 */
#include "plugin/engine_link/client.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/engine_link/conn_io.h"

namespace quorrin::engine_link {

std::string endpoint_label(const EngineEndpoint& ep) {
  if (const auto* r = std::get_if<RemoteEndpoint>(&ep)) return "host:" + r->host_id;
  return "local";
}

// The pointer refers into `ep` and is good only while that endpoint lives unchanged; null means it
// is not remote.
const std::string* endpoint_host_id(const EngineEndpoint& ep) {
  const auto* r = std::get_if<RemoteEndpoint>(&ep);
  return r ? &r->host_id : nullptr;
}

std::string_view role_word(ClientRole r) {
  switch (r) {
    case ClientRole::Primary:
      return "Primary";
    case ClientRole::Legacy:
      return "Legacy";
    case ClientRole::Peer:
      return "Peer";
  }
  return "Primary";
}

ClientRef engine_client_new() { return std::make_shared<EngineClient>(); }

ClientRef engine_client_for_host_target(RemoteEndpoint ep) { return std::make_shared<EngineClient>(std::move(ep)); }

bool engine_link_has_agent(const EngineClient& c, std::string_view agent_id) {
  return c.known_agents.with([&](const auto& s) { return s.contains(std::string(agent_id)); });
}

std::vector<ClientRef> engine_link_peer_clients(const EngineClient& c) { return c.peer_clients.copy(); }

std::vector<ClientRef> engine_link_retiring_clients(const EngineClient& c) {
  std::vector<ClientRef> out = c.retiring_clients.copy();
  for (auto& p : c.peer_clients.copy())
    if (p && p->role.load() == ClientRole::Peer) out.push_back(p);
  return out;
}

ClientRef engine_link_find_retiring_owner(const EngineClient& c, std::string_view agent_id) {
  // The first match wins, so a client in the retiring list is preferred to a peer.
  for (auto& r : engine_link_retiring_clients(c))
    if (r && engine_link_has_agent(*r, agent_id)) return r;
  return nullptr;
}

ClientRef engine_link_find_peer_owner(const EngineClient& c, std::string_view agent_id) {
  for (auto& p : engine_link_peer_clients(c)) {
    if (engine_link_has_agent(*p, agent_id)) return p;
  }
  return nullptr;
}

bool engine_link_agent_known(const EngineClient& c, std::string_view agent_id) {
  // Retiring clients are not asked, so an agent known only to one of them gives false.
  return engine_link_has_agent(c, agent_id) || engine_link_find_peer_owner(c, agent_id) != nullptr;
}

std::vector<std::string> engine_link_agent_ids(const EngineClient& c) {
  auto ids = c.known_agents.with([](const auto& s) { return std::vector<std::string>(s.begin(), s.end()); });
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

EngineStatus engine_link_status_snapshot(const EngineClient& c) { return c.status.copy(); }
std::vector<std::string> engine_link_features(const EngineClient& c) { return c.features.copy(); }

std::shared_ptr<EngineConnection> engine_link_current_connection(const EngineClient& c) { return c.connection.copy(); }

bool engine_link_is_ready(const EngineClient& c) {
  // Both a connection and a fitting status are needed. They are read one after the other, so the
  // answer can be outdated by the time it is used.
  if (!engine_link_current_connection(c)) return false;
  auto kind = engine_link_status_snapshot(c).kind;
  return kind == "ready" || kind == "staleBinary";
}

std::optional<std::vector<std::string>> engine_link_features_if_ready(const EngineClient& c) {
  // No value means not ready, while an empty list means ready with no features.
  if (!engine_link_is_ready(c)) return std::nullopt;
  return engine_link_features(c);
}

void engine_link_attach_connection(EngineClient& c, std::shared_ptr<EngineConnection> conn) {
  std::shared_ptr<EngineConnection> previous;
  {
    // The swap, the generation step and the clearing of barriers share one lock, so its holders
    // never see a new connection with the old generation. The barrier queue is taken inside it,
    // and taking the two in reverse order elsewhere could deadlock.
    std::lock_guard g(c.connection.mu);
    previous = std::move(c.connection.v);
    c.connection.v = std::move(conn);
    c.generation.fetch_add(1);
    c.pending_barriers->with([](auto& q) { q.clear(); });
  }
  // The previous share is let go outside the lock: the last holder closes.
  previous.reset();
}

void engine_link_shutdown(EngineClient& c) {
  // Recurses through peers first, so the peer lists must not form a cycle.
  for (auto& p : engine_link_peer_clients(c)) engine_link_shutdown(*p);
  // Set before the notify so that a woken waiter finds it; later kicks return false.
  c.stop_flag.store(true);
  c.wait_signal.notify_all();
  // Closed explicitly because other holders may keep the connection alive after it is detached
  // below.
  if (auto conn = engine_link_current_connection(c)) engine_conn_close(*conn->io, conn->socket);
  engine_link_attach_connection(c, nullptr);
}

bool engine_link_kick(EngineClient& c, std::string_view reason) {
  if (c.stop_flag.load()) return false;
  {
    std::lock_guard g(c.wait_lock);
    // Nothing to wake, or a kick is already pending, so repeated calls in one sleep notify and log
    // once.
    if (!c.sleeping || c.kicked) return false;
    c.kicked = true;
    c.wait_signal.notify_all();
  }
  kit::info("tillerd.reconnect_woken").kv("endpoint", endpoint_label(c.endpoint)).kv("reason", reason);
  return true;
}

}  // namespace quorrin::engine_link
