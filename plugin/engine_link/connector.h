// The connector of one client: a thread that makes sure the engine runs,
// connects with the token, says hello, runs the I/O loop until the
// connection ends, and waits before the next cycle: 250 ms after a cycle
// without failure, doubling per failure up to 15 s, or less when kicked.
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
  ConnectTimings connect;
  IoTimings io;
};

std::chrono::milliseconds engine_backoff_delay(uint32_t attempt, const ConnectorTimings& t = {});

// Returns once the client's stop flag is set.
void engine_connector_run(LinkServices& svc, const ClientRef& c, ConnectorTimings t = {});

// Starts the connector thread "vuvudazid-tillerd-supervisor-<label>" the
// first time for a client; later calls do nothing.
void engine_link_spawn_connection(LinkServices& svc, const ClientRef& c, ConnectorTimings t = {});

}  // namespace quorrin::engine_link
