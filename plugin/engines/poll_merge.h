// What a state poll brings back into the document: each polled agent's
// Claude session id and its last activity (moved forward only in steps of
// an hour, so a poll every few seconds does not rewrite agents.json); then
// the sweep that frees this instance's owner leases of agents nothing has
// driven for three polls in a row.
#pragma once

#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

inline constexpr int64_t kLastActiveStep = 3600;
inline constexpr uint32_t kUndrivenPollsBeforeRelease = 3;

// Never fails towards the caller: what goes wrong is logged.
void state_poll_merge(AppState& st, const std::vector<PolledSession>& polled);

}  // namespace quorrin::agents
