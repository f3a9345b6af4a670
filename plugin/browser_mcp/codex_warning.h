// The one warning of a Codex launch that goes without the repository's git
// common folder among its writable roots ("codex.git_dir_unresolved
// agent=<id>"), written through the launch wiring's own line sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorrin::agents::browser_mcp {

void codex_git_dir_warning(const std::function<void(std::string)>& sink, std::string_view agent_id);

}  // namespace quorrin::agents::browser_mcp
