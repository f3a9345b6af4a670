/*
 * Assembles the variables of an agent's tmux session in a fixed order: the agent, its port base
 * and its project, then a UTF-8 locale, then the entries for the dark or light theme.
 */
#include "plugin/agent_place/session_env.h"

#include "kit/env.h"
#include "plugin/tmux/server_verbs.h"

namespace quorrin::agents {

std::vector<std::pair<std::string, std::string>> tmux_session_env(std::string_view agent_id, std::string_view project_id,
                                                                  uint16_t port_base, bool dark) {
  // The first three names go through kit_env_pair, while the locale names are passed exactly as
  // written.
  std::vector<std::pair<std::string, std::string>> env{kit::kit_env_pair("AGENT_ID", agent_id),
                                                       kit::kit_env_pair("PORT_BASE", std::to_string(port_base)),
                                                       kit::kit_env_pair("PROJECT_ID", project_id),
                                                       {"LANG", "C.UTF-8"},
                                                       {"LC_CTYPE", "C.UTF-8"}};
  for (auto& p : tmux::tmux_theme_env(dark)) env.push_back(std::move(p));
  return env;
}

}  // namespace quorrin::agents
