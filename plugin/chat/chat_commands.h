// The page's commands of a chat agent: spawn, send, interrupt, the answer
// to a harness's prompt, transcript pages and the wait for settling work.
// Bodies that wait (locks, files, the engine) run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/error/failure.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::chat {

// Whether a send stamps the agent's `lastActiveAt` (whole seconds): none
// stored, or 3600 seconds or more ago.
bool chat_activity_stamp_due(std::optional<int64_t> stored, int64_t now);
// Stamps it after a send when due, at most once an hour; a failure is
// logged "gui.activity_stamp_failed", never answered.
void chat_activity_stamp(AppState& st, const std::string& agent_id);

// The send of one chat message; none on success, else the refusal (its
// word as the message). The activity stamp follows a delivered one.
std::optional<Failure> chat_send_execute(ChatHost& host, const std::string& agent_id, boost::json::value content,
                                         std::optional<std::string> message_id);
std::optional<Failure> chat_hydrate_execute(AppState& st, const std::string& project_id, const std::string& agent_id,
                                            std::optional<uint64_t> before_byte);

void chat_commands_install(Dispatcher& d);

}  // namespace quorrin::agents::chat
