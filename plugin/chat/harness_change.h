// Moving a chat agent to another harness (Claude Code, Codex, Rere Doru)
// before its conversation has started: the running harness is released and
// the record takes the new harness's defaults; the next spawn starts it.
//
// `gui_set_harness` (`harness_change`) refuses `harnessInvalidValue` (unknown
// word, a model the new harness does not list), `notAGuiAgent`,
// `bareIsLocalOnly`, `threadTargetLocked` (also when the Claude Code
// transcript of the stored session exists), claims the lease, releases the
// running child quietly (`chat_session_release_wait`; a timeout is
// `childReleaseUnconfirmed` and gives back a lease it took) and stores the
// new harness's default model, effort and standard mode, `bare` false, the
// session moved to the history.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents::chat {

// `kind` is the harness word ("claude", "muse", "codex"). Refusals:
// "harnessInvalidValue", "agent not found", "notAGuiAgent",
// "bareIsLocalOnly", "threadTargetLocked", the lease claim's text,
// "childReleaseUnconfirmed", or the save's error.
std::expected<vuvudazid::Agent, Failure> chat_set_harness_execute(AppState& st, const std::string& agent_id,
                                                                 const std::string& kind,
                                                                 const std::optional<std::string>& model);
// The same over given owner operations.
class ChatOwnerOps;
std::expected<vuvudazid::Agent, Failure> chat_set_harness_execute(AppState& st, ChatOwnerOps& ops,
                                                                 const std::string& agent_id,
                                                                 const std::string& kind,
                                                                 const std::optional<std::string>& model);

}  // namespace quorrin::agents::chat
