/*
 * Builds a one-line warning naming the agent and passes it to the caller's sink, which must not be
 * empty.
 */
#include "plugin/browser_mcp/codex_warning.h"

namespace quorrin::agents::browser_mcp {

void codex_git_dir_warning(const std::function<void(std::string)>& sink, std::string_view agent_id) {
  sink("[vuvudazid] WARN codex.git_dir_unresolved agent=" + std::string(agent_id));
}

}  // namespace quorrin::agents::browser_mcp
