// Engines of this app on this PC's other loopback ports ("peers"): the
// readiness reads that bring a client's known agents in line with what its
// engine runs, and the peer link that keeps one peer client connected.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

struct ChildReady {
  bool busy = true;
  std::optional<std::string> cli_version;
  bool operator==(const ChildReady&) const = default;
};
// The children the client's engine reports, by agent id; none without an answer.
std::optional<std::map<std::string, ChildReady>> engine_link_children_ready(const EngineClient& c,
                                                                             const RelayConnect& relay = {});
// Known agents and launch modes made to match the engine at the port; the
// number of live children, or none (then nothing changed).
std::optional<size_t> engine_link_children_reconcile(EngineClient& c, uint16_t port);

void engine_link_child_spawned(EngineClient& c, std::string_view agent);
void engine_link_child_gone(EngineClient& c, std::string_view agent);

struct PeerTimings {
  std::chrono::milliseconds backoff_base{250};
  std::chrono::milliseconds backoff_max{15000};
  std::chrono::milliseconds after_disconnect{250};
  ConnectTimings connect;
  IoTimings io;
};
std::chrono::milliseconds engine_peer_backoff(uint32_t attempt, const PeerTimings& t = {});

// Keeps `peer` (one of `owner`'s peer clients) connected to the engine at
// `port` until it is shut down, or until that engine speaks another
// protocol version (then it leaves `owner`'s list).
void engine_peer_link_run(LinkServices& svc, const ClientRef& owner, const ClientRef& peer, uint16_t port,
                          PeerTimings t = {});

}  // namespace quorrin::engine_link
