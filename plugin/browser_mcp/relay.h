// Tool calls an agent's harness made through its engine: the engine's
// `browserCall` {callId, agentId, request} runs on a thread of its own
// ("browser-relay-call") through the same JSON-RPC dispatch as the
// loopback endpoint, and is answered once with `browserResult` {callId,
// response}, also for a request that is no object (-32600) and for a
// failure escaping the dispatch (-32603). One "browser.relay.call" line per
// call. The engine link hands over only calls of agents it routes.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>

#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/kernel/chat_events.h"
#include "plugin/kernel/thread_seam.h"

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::browser_mcp {

struct RelayCallJob {
  std::shared_ptr<AppState> app;
  std::string call_id, agent_id;
  boost::json::value request;
  // Sends the answer to the agent's engine; run once.
  std::function<void(protocol::client::BrowserResult)> reply;
};

void browser_relay_call(RelayCallJob job);
// Starts the call's thread; when none can be started, logs
// "browser.relay.call outcome=error reason=threadSpawn" and runs it here.
void browser_relay_call_start(const ThreadSeam& seam, RelayCallJob job);

// The engine link's `browserCall` of an agent it routes: the job for the
// agent, on a thread of its own, answered on that link by the browser's
// `BrowserRelayReply` (a failed send logs "tillerd.browser_result_failed
// agent= err=" and drops the answer). False once the app is gone.
bool browser_event_relay_call(const EngineEventContext& ctx, const engine_link::ClientRef& c,
                              const protocol::server::BrowserCall& call);

}  // namespace quorrin::agents::browser_mcp
