// The browser MCP server entry in each harness's own configuration
// language: a JSON text for Claude Code and Rere Doru, configuration
// overrides on the command line for Codex. Only the token's variable name is
// written, never the token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/harness/descriptor.h"

namespace quorrin::harness {

// {"mcpServers":{"<name>":{"type":"http","url":"<url>","headers":
// {"Authorization":"Bearer ${<var>}"}}}}, compact.
std::string harness_mcp_server_entry(const McpServerEntry& entry);
// "-c" mcp_servers.<name>.url="<url>", "-c"
// mcp_servers.<name>.bearer_token_env_var="<var>", and for a posture that
// never asks the tools' pre-approval. The name and url go in as they are.
std::vector<std::string> harness_codex_mcp_config(const McpServerEntry& entry, std::string_view mode);

}  // namespace quorrin::harness
