// The commands the plugin core answers itself: the short vuvudazid edits
// (agent order, a project's default browser profile, a task's start).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/error/failure.h"
#include "plugin/agents/agent_new.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/mcp_op.h"

namespace quorrin::agents {

// What the inline bodies need of subsystems built apart: the harness
// descriptors (for new agent records) and the engine link (for MCP
// operations). Without them `agent_add` and `gui_mcp` refuse "notAvailable"
// after their checks.
struct InlineServices {
  std::function<std::optional<HarnessFacts>(vuvudazid::HarnessKind)> harness_facts;
  std::function<std::expected<void, Failure>(AppState&, const std::string& agent_id,
                                             const std::string& request_id, const McpOp&)>
      chat_mcp_run;
};

void inline_commands_install(Dispatcher& d, InlineServices services = {});

}  // namespace quorrin::agents
