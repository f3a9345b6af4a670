// Which bearer token the app's browser MCP server accepts from an agent's
// harness: the one its last launch carried, or, when the engine reused a
// child that was already running, the one that child still holds.
//
// Browser MCP tokens (`browser_token`): a chat spawn, before it is sent,
// keeps the launch's token as pending (`browser_pending_mcp_tokens`) or notes
// the agent in `browser_tokenless_spawns`; the engine's `spawned` report
// (`LinkServices::chat_event_browser_token`) then settles the agent's token
// (`browser_mcp_tokens`, which the server accepts): a fresh child takes the
// pending one, a reused child's echoed token is adopted
// ("browser.mcp.token_adopted"), a reused child that echoes none while none
// is registered is warned about ("token_missing reason=reusedWithoutEcho"),
// a fresh child of a tokenless launch leaves no token ("token_retired
// reason=freshChildWithoutAppToken").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

// At a chat spawn, before its request goes: the launch's token is kept
// pending, or the agent is noted as launched without one.
void chat_browser_token_register(AppState& st, const std::string& agent_id, const std::map<std::string, std::string>& env);

// At the engine's report of the spawned child: a fresh child's token is the
// pending one, a reused child's the one it echoes; a fresh child of a
// launch without a token leaves none.
void browser_mcp_token_on_spawned(AppState& st, std::string_view agent_id, bool reused,
                                  const std::optional<std::string>& echoed);

}  // namespace quorrin::agents::chat
