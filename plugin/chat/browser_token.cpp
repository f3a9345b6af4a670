#include "plugin/chat/browser_token.h"

#include "kit/log.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

void chat_browser_token_register(AppState& st, const std::string& agent_id, const std::map<std::string, std::string>& env) {
  auto token = engine_link::spawned_env_browser_token(env);
  auto& ms = st.get<browser_mcp::BrowserMcpState>();
  if (token) {
    (*ms.browser_pending_mcp_tokens.lock())[agent_id] = *token;
    ms.browser_tokenless_spawns.lock()->erase(agent_id);
  } else {
    ms.browser_pending_mcp_tokens.lock()->erase(agent_id);
    ms.browser_tokenless_spawns.lock()->insert(agent_id);
  }
}

void browser_mcp_token_on_spawned(AppState& st, std::string_view agent_id, bool reused,
                                  const std::optional<std::string>& echoed) {
  const std::string agent(agent_id);
  auto& ms = st.get<browser_mcp::BrowserMcpState>();
  std::optional<std::string> pending;
  {
    auto p = ms.browser_pending_mcp_tokens.lock();
    if (auto it = p->find(agent); it != p->end()) {
      pending = std::move(it->second);
      p->erase(it);
    }
  }
  const bool was_tokenless = ms.browser_tokenless_spawns.lock()->erase(agent) > 0;
  const std::optional<std::string> keep = reused ? echoed : pending;
  auto tokens = ms.browser_mcp_tokens.lock();
  if (keep) {
    if (reused) kit::info("browser.mcp.token_adopted").kv("agent", agent);
    (*tokens)[agent] = *keep;
  } else if (!reused) {
    if (was_tokenless && tokens->erase(agent) > 0)
      kit::info("browser.mcp.token_retired").kv("agent", agent).kv("reason", "freshChildWithoutAppToken");
  } else if (pending && !tokens->contains(agent)) {
    kit::warn("browser.mcp.token_missing").kv("agent", agent).kv("reason", "reusedWithoutEcho");
  }
}

}  // namespace quorrin::agents::chat
