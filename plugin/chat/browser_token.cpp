#include "plugin/chat/browser_token.h"

#include "kit/log.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

void chat_browser_token_register(AppState& st, const std::string& agent_id, const std::map<std::string, std::string>& env) {
  auto token = engine_link::spawned_env_browser_token(env);
  // The table first, then the set, in both branches.
  auto tokens = st.get<browser_mcp::BrowserMcpState>().browser_mcp_tokens.lock();
  auto tokenless = st.get<browser_mcp::BrowserMcpState>().browser_tokenless_spawns.lock();
  if (token) {
    tokenless->erase(agent_id);
    (*tokens)[agent_id] = *token;
  } else {
    tokens->erase(agent_id);
    tokenless->insert(agent_id);
  }
}

void browser_mcp_token_on_spawned(AppState& st, std::string_view agent_id, bool reused,
                                  const std::optional<std::string>& echoed) {
  const std::string agent(agent_id);
  bool was_tokenless = false;
  {
    auto tokenless = st.get<browser_mcp::BrowserMcpState>().browser_tokenless_spawns.lock();
    was_tokenless = tokenless->erase(agent) > 0;
  }
  auto tokens = st.get<browser_mcp::BrowserMcpState>().browser_mcp_tokens.lock();
  if (reused && echoed) {
    kit::info("browser.mcp.token_adopted").kv("agent", agent);
    (*tokens)[agent] = *echoed;
  } else if (!reused) {
    if (was_tokenless && tokens->erase(agent) > 0)
      kit::info("browser.mcp.token_retired").kv("agent", agent).kv("reason", "freshChildWithoutAppToken");
  } else if (!was_tokenless) {
    // The app sent a token the running child never took: it still holds
    // one this app does not know.
    kit::warn("browser.mcp.token_missing").kv("agent", agent).kv("reason", "reusedWithoutEcho");
  }
}

}  // namespace quorrin::agents::chat
