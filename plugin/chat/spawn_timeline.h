// The "spawn_timeline" line of a launch: how long each step from the
// agent's creation to its harness's first output took.
#pragma once

#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents::chat {

std::string spawn_timeline_log(std::string_view agent_id, const SpawnTimeline& t, Clock::time_point now);

// A launch that went out: the agent's timeline, when one was kept since it
// was created, is marked spawned, written once and forgotten.
void spawn_timeline_spawned(AppState& st, std::string_view agent_id);

}  // namespace quorrin::agents::chat
