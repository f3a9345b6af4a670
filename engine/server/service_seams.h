// What the agent requests ask of services this engine does not run yet:
// the browser relay and transcript hydration (the harness adapters that
// are still to come plug into engine/harness; owner claims are owners.h).
// Each answers the way the requests expect when the service is
// absent, so the requests around them work in full; the services replace
// these bodies when they come.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/child/agent_child.h"
#include "engine/server/connection.h"
#include "engine/server/owners.h"

namespace quorrin::server {

struct ServerState;

// The extra environment of a child spawned with the browser relay (for the
// adapters that take it):
// empty while the engine has no relay to offer.
std::map<std::string, std::string> browser_relay_extra_env(ServerState& state, const std::string& agent_id);

// Hydration from the transcript of a stream-json session: answered with a window without records
// for the chosen session while the engine has no transcript reader.
boost::asio::awaitable<void> history_hydrate(ConnHandle conn, std::string agent_id,
                                             std::optional<std::string> session_id);

}  // namespace quorrin::server
