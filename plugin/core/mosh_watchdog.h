// What happens when a terminal attached over mosh fails in its first
// moments: the host is marked as not reachable by mosh (so the next attach
// takes ssh), the hung session is evicted and closed, and the page hears
// "pty:mosh-fallback:<agent>" to attach again.
#pragma once

#include <string_view>

#include "plugin/core/app_state.h"
#include "plugin/pty/session.h"

namespace quorrin::agents {

// The watchdog of a watch made for `st` (reasons "udp-giveup", "early-exit").
void host_mosh_watchdog(AppState& st, const pty::MoshWatch& watch, std::string_view reason);
// A watch whose watchdog is the one above.
pty::MoshWatch mosh_watch_for(AppState& st, std::string agent_id);

}  // namespace quorrin::agents
