// The MCP server's state in the app: the listener slot of its port with the
// agents registered there, the bearer token each agent's harness is admitted
// with, the lease of a host without a browser, the tool host the calls act
// through and the endpoint's timings. Dropping it
// stops the listener and waits for the requests in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "plugin/browser_mcp/dispatch.h"
#include "plugin/loopback/http_listener.h"
#include "plugin/browser_mcp/tool_host.h"
#include "plugin/kernel/poison.h"

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::browser_mcp {

// The endpoint stands on the shared loopback listener.
using loopback::BindStep;
using loopback::HttpRequest;
using loopback::HttpResponse;
using loopback::ListenerHandle;
using loopback::ListenerOptions;
using loopback::MonoClock;
using loopback::http_read_request;
using loopback::http_response_text;
using loopback::http_write_response;
using loopback::loopback_bind;
using loopback::loopback_http_listener_start;

inline constexpr uint16_t kBrowserMcpPort = 5029;

struct McpListenerSlot {
  std::optional<ListenerHandle> listener;
  std::set<std::string> agents;
};

struct EndpointTimings {
  std::chrono::milliseconds budget{15000};      // read deadline and write budget of one connection
  std::chrono::milliseconds bind_retry{30000};  // between two binds of a taken port
  std::chrono::milliseconds receive_slice{10000};  // the longest single receive
  std::chrono::milliseconds stop_wait{2000};       // for a stopping listener's accept thread to end
  std::chrono::milliseconds head_deadline{5000};   // a request's whole head, on the accept thread
};

// What a request reaches of the app; `app` is cleared (under the unique
// lock) when the state goes, so a late request finds nothing.
struct EndpointContext {
  std::shared_mutex mu;
  AppState* app = nullptr;
};

struct BrowserMcpState {
  BrowserMcpState();
  ~BrowserMcpState();
  BrowserMcpState(const BrowserMcpState&) = delete;
  BrowserMcpState& operator=(const BrowserMcpState&) = delete;

  std::mutex mcp_listeners_mu;
  std::map<uint16_t, McpListenerSlot> mcp_listeners;
  // QUORRIN_TEST_BROWSER_MCP_PORT when set (0: any free port), else 5029.
  uint16_t port = kBrowserMcpPort;
  EndpointTimings timings;
  std::shared_ptr<EndpointContext> context = std::make_shared<EndpointContext>();

  // The app's own page origin, which no agent may open; set by the app.
  std::function<std::string()> own_origin;
  std::string own_origin_text() const { return own_origin ? own_origin() : std::string(); }

  // The token each agent's running child holds, by agent id: the one its
  // launch carried, or the one a reused child echoed; set when the engine
  // reports the child.
  Poisonable<std::unordered_map<std::string, std::string>> browser_mcp_tokens;
  // The token of each agent's last chat spawn, until the engine reports
  // the child it gave.
  Poisonable<std::unordered_map<std::string, std::string>> browser_pending_mcp_tokens;
  // Agents whose last chat spawn carried no browser MCP token.
  Poisonable<std::unordered_set<std::string>> browser_tokenless_spawns;

  // The lease of a host that is not the app's (the app's tool host takes
  // the browser's own, holds.h).
  std::shared_ptr<McpLease> lease = std::make_shared<McpLease>();

  // The host every call acts through: the app installs its own; until then
  // one whose browser shows no page.
  std::shared_ptr<BrowserToolHost> tool_host();
  void tool_host_set(std::shared_ptr<BrowserToolHost> h);

 private:
  std::mutex host_mu_;
  std::shared_ptr<BrowserToolHost> host_;
};

// The agents' tool locks every call takes: the browser's own registry
// (`browser_agent_lock`), so a tool call, the turn's start and end and the
// agent's unload never interleave.
AgentLockRegistry browser_mcp_agent_locks(AppState& st);

// What the app hands the MCP server at set-up: its own page origin. The
// agents' browser tools then act on the app's tabs (`AppToolHost`).
struct McpServices {
  std::function<std::string()> own_origin;
};
void browser_mcp_state_install(AppState& st, McpServices s);

// The browser MCP token registered for the agent (poisoning ignored).
std::optional<std::string> agent_mcp_token(AppState& st, const std::string& agent_id);
// The agent's browser MCP token and tokenless mark go: no request of its is
// admitted any more.
void agent_mcp_tokens_drop(AppState& st, const std::string& agent_id);

}  // namespace quorrin::agents::browser_mcp
