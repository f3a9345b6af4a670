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

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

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

// The export's folder: QUORRIN_VORNIX_DIR (unset or empty: "/tmp/vornix").
// None on Windows, after the notice with the reason "windows". The plugin's
// start-up, every tick and the exit hook ask it, and share the notice's
// once-flag. `vornix_dir_of` takes the environment and the system's word
// (`platform::kDesktopSystem`) that `vornix_dir` reads.
std::optional<std::filesystem::path> vornix_dir();
std::optional<std::filesystem::path> vornix_dir_of(const platform::Environment& env, std::string_view system);

}  // namespace quorrin::agents
