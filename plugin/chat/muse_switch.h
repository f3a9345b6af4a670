// A Rere Doru agent's permission change: the profile written into the
// Muse settings where the agent's Rere Doru runs and, for an agent with a
// session, committed into that session (its child retired before and
// spawned again after), so the record only names a posture the session
// really has.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"
#include "plugin/engine_link/client.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

std::expected<vz::Agent, Failure> chat_muse_permission_switch(AppState& st, const ChatAgentContext& ctx,
                                                             el::EngineClient* link, const std::string& to);

}  // namespace quorrin::agents::chat
