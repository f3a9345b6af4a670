// What a Claude Code child spawned with the browser relay is given: a fresh
// token, a small MCP configuration file (folder 0700, file 0600, created
// exclusively) naming the engine's endpoint, directly over HTTP or through
// `tillerd mcp-bridge` on a unix socket, and the environment entry that
// carries the token. The file holds only the placeholder, never the token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "engine/mcp/relay.h"

namespace quorrin::mcp {

inline constexpr std::string_view kBrowserMcpTokenVar = "QUORRIN_BROWSER_MCP_TOKEN";

struct BrowserMcpChildConfig {
  std::string token;
  stdfs::path config_path;
};
struct NoListener {};

std::variant<BrowserMcpChildConfig, NoListener, std::error_code> browser_mcp_child_config(BrowserRelay& relay,
                                                                                          const std::string& agent_id);
std::string browser_mcp_http_entry(uint16_t port, const std::string& agent_id);
std::string browser_mcp_bridge_entry(const std::string& exe, const std::string& socket, const std::string& agent_id);
std::optional<std::map<std::string, std::string>> browser_mcp_token_env(const std::optional<std::string>& token);

}  // namespace quorrin::mcp
