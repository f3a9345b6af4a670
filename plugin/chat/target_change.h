// Where a chat agent's harness runs (this PC, or the SSH host its `hostId`
// names) and the flag that fixes it once the conversation has started: the
// first send binds the target; a failed first delivery or a busy child's
// refusal unbinds it; `gui_set_target` moves an unbound agent.
//
// Moving an agent (`target_change`: `gui_set_target`) runs under its
// lifecycle lock (exclusive) and session lock: early refusals
// (`notAGuiAgent`, `bareIsLocalOnly`, `threadTargetLocked`,
// `remoteHostNotReady`; the same target answers the record untouched), the
// owner lease claimed (another holder: this instance's session of the agent
// is released, then `agentOwnedElsewhere[:holder]`), the child released and
// confirmed gone by its engine (`childReleaseUnconfirmed` with the detail
// `noDaemon`, `peerHeld`, `sendFailed`, `timeout`, `notCapable`,
// `processRunning` or the probe's word in the log), the project's cleanup
// markers (`cleanupInProgress`), no process of this machine working in the
// old clone (`folderInUse`, read from `/proc/*/cwd`; the agent's own scratch
// shell, which the pane starts as soon as the agent is shown, is ended first
// on this machine's tmux and in this PC's distribution, and its processes get
// up to 2 s to go). A clone left on a host is admitted first through the
// coordinated cleanup (`cleanup_run`, see below; its refusal refuses the
// move). The record is saved first (new `hostId`, `inPlace` for a folder
// without `.git`, no clone path, slot or preparation, the session id moved to
// the history), and only then `teardown_target_clone`
// (`plugin/chat/clone_teardown`) closes the old host's port forward and
// removes the old clone under the agent's clone lock: on this PC never the
// project folder or a folder that holds it, on a host through
// `cleanup_clear_host` (a refusal is logged `gui.target_clone_teardown ...
// outcome=orphaned` and the clone is listed in the host's `orphanedClones`).
// A move to this PC then calls `provision_clone`: the clone path is stored
// first, the project's ready spare is claimed for it, and the clone is built
// or finished by the eager clone thread. A refusal after the claim gives back
// a lease this call took; a success keeps it.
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
