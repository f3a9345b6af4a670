// The environment of an agent's tmux session: who it is, its ports, its
// project, the locale and the theme.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::agents {

std::vector<std::pair<std::string, std::string>> tmux_session_env(std::string_view agent_id, std::string_view project_id,
                                                                  uint16_t port_base, bool dark);

}  // namespace quorrin::agents
