// Where a chat agent's harness runs (this PC, or the SSH host its `hostId`
// names) and the flag that fixes it once the conversation has started: the
// first send binds the target; a failed first delivery or a busy child's
// refusal unbinds it; `gui_set_target` moves an unbound agent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents::chat {

// Sets `targetLocked` and persists it: none, or "targetBindFailed" (the
// cause logged, cut before its first ":").
std::optional<Failure> chat_target_bind(AppState& st, std::string_view agent_id);
// Clears it; the outcome is only logged, with the caller's reason word.
void chat_target_unbind(AppState& st, std::string_view agent_id, std::string_view reason);

// Moves a chat agent to the host `host_id` names, or to this PC when none.
// The old child is released and confirmed gone, nothing may still run in
// its folder; the new target is stored first, then the old clone goes.
// Answers the record as stored, or a refusal word: `notAGuiAgent`,
// `bareIsLocalOnly`, `threadTargetLocked`, `remoteHostNotReady`,
// "agentOwnedElsewhere"[":" holder], `ownershipUnavailable`,
// `childReleaseUnconfirmed`, `folderInUse`, `cleanupInProgress`; or the
// error of the context, the save or the new clone.
std::expected<vuvudazid::Agent, Failure> chat_set_target_execute(AppState& st, const std::string& project_id,
                                                                const std::string& agent_id,
                                                                const std::optional<std::string>& host_id);

}  // namespace quorrin::agents::chat
