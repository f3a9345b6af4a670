// One browser tool call and the JSON-RPC layer around it. The tool
// dispatcher serialises an agent's calls on the agent's lock, takes the
// app-wide lease (not for browser_tabs and browser_release), picks the tab
// (the named one, else the active one, else the first), refuses a tab the
// user took over, waits up to 10 s for a tab whose page had to be rebuilt,
// holds the tab for the agent (the lease, the tab and the checks through
// the host's `tool_start`, one call into the app's browser), runs the tool
// and logs one "browser.mcp.tool" line after giving the lease back. The
// JSON-RPC dispatch answers initialize, ping, notifications/initialized,
// tools/list and tools/call for both roads (the loopback endpoint and the
// engine relay).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/browser_mcp/tool_host.h"

namespace quorrin::agents::browser_mcp {

// Agent id to the lock that gives the right to act for that agent: its
// own map, or the locks of `source` (the app's are the browser's, which
// its turn handlers and the agent's unload share).
class AgentLockRegistry {
 public:
  using Source = std::function<std::shared_ptr<std::mutex>(const std::string& agent)>;
  AgentLockRegistry() = default;
  explicit AgentLockRegistry(Source source) : source_(std::move(source)) {}
  std::shared_ptr<std::mutex> lock_for(const std::string& agent);
  void forget(const std::string& agent);

 private:
  Source source_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// `own_origin`: the app's own page ("http://127.0.0.1:<port>"), which
// browser_navigate refuses ("Refused: the app's own origin").
ToolResult browser_mcp_call_tool(BrowserToolHost& host, AgentLockRegistry& locks, const std::string& agent,
                                 const std::string& name, const boost::json::object& args, const boost::json::value& id,
                                 std::string_view own_origin = {});

struct RpcReply {
  uint16_t status = 202;
  std::optional<boost::json::value> body;  // absent exactly when 202
};
RpcReply browser_mcp_rpc_dispatch(BrowserToolHost& host, AgentLockRegistry& locks, const std::string& agent,
                                  const boost::json::value& message, std::string_view own_origin = {});
boost::json::value browser_mcp_rpc_response(const boost::json::value& id, int64_t code, std::string_view message);

// The log form of a request id: a number as its JSON text, a string cut to
// 64 characters with white space made "_", anything else "-".
std::string rpc_id_log_text(const boost::json::value& id);

}  // namespace quorrin::agents::browser_mcp
