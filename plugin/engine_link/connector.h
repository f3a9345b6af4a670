// The connector of one client: a thread that makes sure the engine runs,
// connects with the token, says hello, runs the I/O loop until the
// connection ends, and waits before the next cycle: 250 ms after a cycle
// without failure, doubling per failure up to 15 s, or less when kicked.
//
// A host link's end: a host's first handoff waits (up to 60 s,
// `store_in_engine`) until the app has decided where the vuvudazid lives, and
// ends there, without a line, when it is not this PC's engine store (the
// file, or no decision in time): no record, no subscription. When a host
// link's I/O loop ends the connector calls `store_handoff_stop`: the task's
// flag is set, the subscription's socket is shut down so its thread ends at
// once, and, with the engine backend in use, the host's record is forgotten
// ("store.host_engine host=… state=offline"; a host's first record logs
// "state=online", a replaced one nothing). A handoff that ends after its link
// closed updates only the record it ran for, so it never brings a forgotten
// host back.
#pragma once

#include <chrono>
#include <cstdint>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/io_loop.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

struct ConnectorTimings {
  std::chrono::milliseconds backoff_base{250};
  std::chrono::milliseconds backoff_max{15000};
  std::chrono::milliseconds pause_poll{500};
  std::chrono::milliseconds peer_retry{5000};
  ConnectTimings connect;
  IoTimings io;
};

std::chrono::milliseconds engine_backoff_delay(uint32_t attempt, const ConnectorTimings& t = {});

// Returns once the client's stop flag is set.
void engine_connector_run(LinkServices& svc, const ClientRef& c, ConnectorTimings t = {});

// Starts the connector thread "vuvudazid-tillerd-supervisor-<label>" and the
// peer-retry thread "vuvudazid-tillerd-peer-retry-<label>" the first time
// for a client; later calls do nothing.
void engine_link_spawn_connection(LinkServices& svc, const ClientRef& c, ConnectorTimings t = {});

// The client of a host, made (and its connector started) the first time a
// host needs one; this PC's client without a host id. Refusals: the
// distribution's own word, or "remoteHostNotReady" (no such host, not set
// up, or no local end of the forwarded socket can be made).
std::expected<ClientRef, std::string> engine_link_for_host(LinkServices& svc, HostRegistry& reg,
                                                          const ClientRef& this_pc,
                                                          std::optional<std::string_view> host_id,
                                                          ConnectorTimings t = {});
ClientRef engine_link_lookup_host(HostRegistry& reg, const ClientRef& this_pc, std::optional<std::string_view> host_id);

// "tillerd-", the FNV-1a hash of the app identifier, a zero byte and the
// host's alias as 16 hex digits, then ".sock".
std::string engine_socket_name(std::string_view alias);
inline constexpr size_t kSocketPathMax = 100;

}  // namespace quorrin::engine_link
