// The browser MCP branch of a connection: the request head consumed, one of
// 32 permits taken (the 33rd request gets the fixed 503 and is drained), the
// body read under the request deadline, the admission checks, the answers
// the engine gives itself, and a tools/call relayed to the app connection
// that drives the agent's browser, whose browserResult becomes the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/mcp/child_config.h"
#include "engine/server/network/http_entry.h"

namespace quorrin::server {

boost::asio::awaitable<void> mcp_admit(ConnSocket sock, RequestHead head, std::shared_ptr<ServerState> state);
// The same on the accepting thread for a stream whose head has come (see
// conn_front): answered there when no step has to wait, else handed to the
// event loop at the step that must, with its permit and what was read.
void mcp_front(int fd, bool tcp, RequestHead head, std::shared_ptr<ServerState> state, const FrontWait& wait);

// The dispatcher's handler of a browserResult from connection `conn_id`.
void browser_result_handle(ServerState& state, uint64_t conn_id, const std::string& call_id,
                           boost::json::value response);

// The browser relay of a spawn whose adapter takes it: the token and
// configuration file minted (argv gains "--mcp-config" and the file), none when there is
// no listener or the file cannot be written (logged; the spawn goes on).
std::optional<mcp::BrowserMcpChildConfig> relay_token_prepare(ServerState& state, const std::string& agent_id,
                                                              std::vector<std::string>& argv);
// Records the token for this child; its end drops the token and the file.
void relay_token_adopt(ServerState& state, const std::string& agent_id, mcp::BrowserMcpChildConfig grant,
                       const std::shared_ptr<child::AgentChild>& c);
// A spawn that failed: its file goes, no token is recorded.
void relay_token_discard(const mcp::BrowserMcpChildConfig& grant);

}  // namespace quorrin::server
