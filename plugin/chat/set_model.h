// A chat agent's model and effort change: checked against its harness,
// stored in its record, then applied to the running child live or by
// releasing it and spawning it again.
//
// A model or permission change is stored first, then told to the running
// child (`setModel`, `setEffort`, `setPermissionMode`) or applied by
// releasing the child (15 s, `ChatTimings::release_wait`) and spawning it
// again; Claude Code leaves bypass only once the old child is confirmed gone,
// and until then the agent's sends answer `permissionChangePending`.
//
// A running Codex agent's new model is sent as the concrete model of this
// PC's own Codex list (`harness_model_lookup`); a model that list lacks,
// always so on a host, is logged "gui.model_unresolved" and not sent.
// `agent_defaults_snapshot` copies the document's defaults;
// `harness_mode_relaunch_vs_autonomous` (a listed mode across a relaunch from
// the harness's standard mode: Claude Code's bypassPermissions) decides the
// relaunch out of bypass.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error/failure.h"
#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::chat {

enum class ModelChangeKind : uint8_t { none, live_effort, relaunch };
// Claude Code's rule, from the stored (model, effort) to the new one.
ModelChangeKind claude_model_change_kind(std::string_view old_model, std::string_view old_effort,
                                         std::string_view new_model, std::string_view new_effort);

// A copy of the document's model and effort defaults, taken under the
// document mutex: "vuvudazid mutex poisoned" when it is.
std::expected<vz::AgentDefaults, Failure> agent_defaults_snapshot(AppState& st);

// Whether `mode` is one of the harness's own modes and lies across a
// relaunch from its autonomous mode (for Claude Code: bypassPermissions,
// whose child is started for it); false for a mode the harness does not
// list.
bool harness_mode_relaunch_vs_autonomous(vz::HarnessKind kind, std::string_view mode);

// The agent's record after the change, or the refusal.
std::expected<vz::Agent, Failure> chat_set_model_run(AppState& st, const std::string& project_id,
                                                    const std::string& agent_id, std::optional<std::string> model,
                                                    std::optional<std::string> effort);

}  // namespace quorrin::agents::chat
