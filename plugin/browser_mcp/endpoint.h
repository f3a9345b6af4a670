// The browser MCP endpoint: http://127.0.0.1:5029/mcp/<agent id>, one
// JSON-RPC message per connection. `browser_mcp_listen` registers an agent
// and starts the port's listener once (binding at once, or retrying every
// 30 s on the accept thread while the port is taken); each request is
// admitted by the checks the engine's endpoint shares (method, size, agent,
// bearer token compared in constant time, Origin, Accept, protocol
// version, a JSON object; the method, the length, the agent and its token
// on the head alone, on the listener's accept thread, so a peer without the
// token never holds a worker) and answered by the JSON-RPC dispatch. Refusals
// are {"error":"<word>"}; method, bad token and bad Origin are logged
// ("browser.mcp.auth outcome=refused reason="), a read past the deadline
// as "browser.mcp.request outcome=timedOut". The token is looked up afresh
// for every request and never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/loopback/http_listener.h"
#include "plugin/browser_mcp/mcp_state.h"

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::browser_mcp {

// True when the listener is up on its port.
bool browser_mcp_listen(AppState& st, const std::string& agent_id);
// The port the listener accepts on; none while it has none.
std::optional<uint16_t> browser_mcp_listening_port(AppState& st);
// Takes the agent off every listener; one left serving nobody is retired
// ("browser.mcp.listen outcome=retired", "listener.stop outcome=stopped" or
// "timedOut" after `EndpointTimings::stop_wait`). An agent's browser closed
// for good ("agentClosed", holds.h) runs this.
void browser_mcp_unregister(AppState& st, const std::string& agent_id);

HttpResponse browser_mcp_handle_request(AppState& st, const HttpRequest& req);
// What the head alone refuses (the method, the declared length, the agent,
// its bearer token), answered before the connection takes a worker.
std::optional<HttpResponse> browser_mcp_check_head(AppState& st, const HttpRequest& head);

}  // namespace quorrin::agents::browser_mcp
