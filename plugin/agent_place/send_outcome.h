// What follows the engine's answer to a chat message: an acceptance ends
// the agent's batch in flight; a refusal of the batch's last message undoes
// the send (the run target it bound, the agent's shown word). Each answer
// is settled on a short thread of its own, so the link's reader never
// waits for an agent's lock.
//
// The engine's answer to a chat message reaches
// `LinkServices::chat_send_outcome` after "gui:send-outcome" is emitted; an
// acceptance is settled at once when the agent's GUI lock is free, else (and
// every refusal) on a short thread ("gui-send-accepted", "gui-send-refused"),
// so the link's reader never waits on an agent's lock. A refusal of a batch's
// last message unbinds the run target the batch bound and shows the agent's
// previous word again.
#pragma once

#include <memory>
#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

void chat_send_outcome_follow(const std::shared_ptr<AppState>& st, engine_link::EngineClient& c,
                             std::string_view agent_id, std::string_view message_id, bool accepted);

// The bodies of the two threads, run on the caller's thread.
void chat_send_accepted(AppState& st, const std::string& agent_id, const std::string& message_id);
void chat_send_refused(AppState& st, engine_link::EngineClient& c, const std::string& agent_id,
                      const std::string& message_id);

// The delivery's record of a message with an id; at 64 ids in flight the
// agent's record is dropped instead.
void chat_pending_send_record(AppState& st, const std::string& agent_id, const std::string& message_id,
                             std::optional<std::string> previous_word, bool unbind_on_refusal);
// A delivery that failed takes its id back.
void chat_pending_send_forget(AppState& st, const std::string& agent_id, const std::string& message_id);

}  // namespace quorrin::agents::chat
