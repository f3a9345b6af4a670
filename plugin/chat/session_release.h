// Letting go of an agent's chat session on its engine: the harness is
// interrupted, the engine asked to release the agent, and its confirmation
// awaited for a bounded time. Neither holds a lock of its own.
#pragma once

#include <chrono>
#include <string_view>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/release.h"

namespace quorrin::agents::chat {

// After a refusal (the agent is driven elsewhere now): the page stops
// following it, queued messages are cancelled, and the outcome is logged.
void chat_session_release(engine_link::EngineClient& c, std::string_view agent_id,
                         std::chrono::steady_clock::duration wait);
// The quiet form: queued messages kept, nothing logged, the outcome answered.
engine_link::ReleaseOutcome chat_session_release_wait(engine_link::EngineClient& c, std::string_view agent_id,
                                                     std::chrono::steady_clock::duration wait);

}  // namespace quorrin::agents::chat
