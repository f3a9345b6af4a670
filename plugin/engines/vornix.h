// The vornix export's tick after every successful state poll: what each
// agent on an SSH host is doing (markers), which have just finished
// (events), which went idle or away, and which sit on a host failing for two
// minutes. Its output is disabled in this app, as on the desktop platform it
// is built for: the tick keeps its memory, counts, notes once that the
// export is off, and writes nothing.
//
// `vornix_tick` keeps the export's memory (last activity per agent, since
// when each host fails, the newest tick) and, as on the desktop platform,
// writes nothing but a once-per-process notice.
#pragma once

#include <string>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

inline constexpr std::chrono::seconds kVornixUnreachableAfter{120};

struct VornixLists {
  std::vector<std::string> active, attention, cleared, finished, unreachable;
  size_t agents = 0;
  bool empty() const {
    return active.empty() && attention.empty() && cleared.empty() && finished.empty() && unreachable.empty();
  }
};

AgentActivity agent_activity_of(const std::vector<PolledSession>& rows, const std::string& session_name);
// The export key of an agent: "quorrin-nightly-<agent id>".
std::string vornix_key(const std::string& agent_id);

// One tick at `tick` (the state poll's start). Returns the lists it made,
// for tests; its caller ignores them.
VornixLists vornix_tick(AppState& st, const std::vector<PolledSession>& rows, Clock::time_point tick);

// "[vuvudazid] DEBUG vornix.disabled reason=<reason>", once per process.
void vornix_disabled_notice(const std::string& reason);

}  // namespace quorrin::agents
