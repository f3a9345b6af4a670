// Waiting for an agent's background work, and what the page learns of this
// build's chat surface.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/records.h"
#include "plugin/chat/chat_state.h"

namespace quorrin::agents::chat {

using SettleSignalRef = std::shared_ptr<ChatState::SettleSignal>;
// Registers the agent's work; the work calls `settle_end` however it ends.
SettleSignalRef settle_begin(AppState& st, const std::string& agent_id);
void settle_end(AppState& st, const std::string& agent_id, const SettleSignalRef& signal);
bool settle_running(AppState& st, const std::string& agent_id);

enum class SettleOutcome : uint8_t { nothing, settled, timed_out };
// Waits for the signal the agent has now, at most `bound` from the start.
SettleOutcome chat_await_settled_run(AppState& st, const std::string& agent_id, std::chrono::milliseconds bound);

boost::json::object chat_capabilities_build(AppState& st);

// What a chat spawn does about an agent whose launch preparation was left
// "pending": nothing, clear the mark (a turn was accepted, the target is
// bound), or start the settle that finishes it.
enum class SettleDue : uint8_t { none, start, clear };
SettleDue chat_settle_decision(const vuvudazid::Agent& a, bool borrowed, bool slot_new, bool settling);

}  // namespace quorrin::agents::chat
