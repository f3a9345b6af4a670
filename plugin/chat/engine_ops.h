// Requests a chat pane hands to the agent's engine and whose answers come
// back later or at once: an operation on one of the harness's own MCP
// servers, and the cancel of a Rere Doru workflow run.
//
// `gui_mcp` (`engine_ops`) sends the "mcp" message to the agent's engine when
// it announced "mcp" (else `mcpUnsupported`); `gui_workflow_cancel` refuses
// `notAMuseAgent`, `museWorkflowUnsupported`, `noChild` before anything is
// sent, then cancels through the catalogue's `MuseWorkflowControl`.
// `session_release` holds the release after a refusal (page unsubscribed
// everywhere, queued messages cancelled, "gui.release_on_refusal") and its
// quiet form.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/mcp_op.h"
#include "plugin/harness/workflow_control.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents::chat {

// Hands the "mcp" message to the engine that serves the agent; its answer
// reaches the page as an event of the agent. "tillerd not connected",
// `mcpUnsupported` when that engine did not announce "mcp", or the send's
// error.
std::expected<void, Failure> chat_mcp_execute(AppState& st, const std::string& agent_id,
                                             const std::string& request_id, const McpOp& op);

// One cancel of a Rere Doru workflow run: `notAMuseAgent`,
// `museWorkflowUnsupported`, `noChild` (nothing sent), or the cancel's own
// failure. Each outcome is one "gui.workflow_cancel" line.
std::optional<Failure> chat_workflow_cancel_execute(vuvudazid::HarnessKind kind,
                                                   const harness::MuseWorkflowControl& control,
                                                   std::string_view agent_id, const std::string& run_id);
// The command's body: the agent's kind from the document, its link, then
// the cancel. "agent not found", "tillerd not connected".
std::optional<Failure> chat_workflow_cancel_run(AppState& st, const std::string& agent_id,
                                               const std::string& run_id);

}  // namespace quorrin::agents::chat
