// The browser MCP server entry in each harness's own configuration
// language: a JSON text for Claude Code and Rere Doru, configuration
// overrides on the command line for Codex. Only the token's variable name is
// written, never the token.
//
// `mcp_entry` (the browser MCP entry as Json or as Codex `-c` words, only the
// token's variable name in it), `codex_home` (the auth-file check with
// `lstat`, the git common folder through the spawn gate, the autonomous
// posture's roots), `effort_defaults` (the models file check, the cache swap,
// and the task the plugin's second start-up phase starts: the cached
// "effort-defaults.json" of the app folder first, then `curl` through the
// spawn gate, https only, 10 s and 64 KiB, at once and every six hours; a
// changed table is cached by a rename and announced as
// "agents:effort-defaults-changed"; `effort_defaults_get` reads
// `ProjectsState::effort_defaults`).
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
