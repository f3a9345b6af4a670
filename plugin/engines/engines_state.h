// The engines room's state: the state poll's cache and back-off, the
// masters' reaping, the vornix export's memory, the store decision's view
// of the app, the harness CLI syncs, the hosts' open shells, and what this
// PC's engine deploys, its keeper and its distribution's creations and
// removals keep.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/engines/distro_create.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/engine_remote.h"
#include "plugin/kernel/app_state.h"
#include "plugin/tmux/window_list.h"

namespace quorrin::store_backend {
struct StoreApp;
}

namespace quorrin::agents {

// One vuvudazid session of the window listing (its UI form has the
// camelCase keys).
using PolledSession = tmux::TmuxWindowRow;

// The vornix export's memory between ticks.
enum class AgentActivity : uint8_t { busy, attention, done, other, absent };
struct VornixState {
  std::map<std::string, AgentActivity> last_status;
  std::map<std::string, Clock::time_point> unreachable_since;
  std::optional<Clock::time_point> last_tick;
};

struct PollBackoff {
  Clock::time_point next_poll_at{};
  uint32_t failures = 0;
  uint32_t empty_streak = 0;
};

// Where this app's engine builds lie and the build it is, as the engine
// link's settings name them: what a host's provisioning pushes.
struct EngineBundleSource {
  std::optional<std::filesystem::path> resource_dir, exe_dir;
  uint64_t build_number = 0;
};

struct EnginesState {
  // Set once by the app's engine link services when they are made; none
  // without them (the app's own build, no bundled engine to push).
  std::optional<EngineBundleSource> engine_bundle;
  // The store decision's view of the app, once start-up made the slot.
  std::shared_ptr<store_backend::StoreApp> store_app;
  Poisonable<std::unordered_map<std::string, std::vector<PolledSession>>> poll_cache;
  Poisonable<std::unordered_map<std::string, PollBackoff>> poll_backoff;
  Poisonable<std::unordered_map<std::string, Clock::time_point>> master_reap_at;
  Poisonable<VornixState> vornix_state;
  // Harness CLI syncs: one Claude sync at a time and the status it stored
  // last; the Codex and Muse syncs running, by binary name.
  std::atomic<bool> claude_cli_syncing{false};
  Poisonable<CliStatus> claude_cli_last_status;
  Poisonable<std::set<std::string>> cli_syncs_running;
  // The hand-off a sync calls to bring a device's agents onto the version
  // it installed, installed by the composition root; none: nothing is
  // handed on.
  std::function<void(const std::string& harness, const std::optional<std::string>& host_id, const std::string& version)>
      cli_restart_handoff;
  deploy::RemotePlatformCache remote_platforms;
  // Shared with the threads that work on them (a creation, the keeper's
  // sweep and later ensure, the deploy cycles of the engine link), which may
  // outlive a call.
  std::shared_ptr<deploy::DeployState> deploy = std::make_shared<deploy::DeployState>();
  // The distribution's removals running now: every start in it asks
  // (`deploy::distro_ready_check`), and the keeper's records share it.
  std::shared_ptr<keeper::RemovalGate> removals = std::make_shared<keeper::RemovalGate>();
  std::shared_ptr<keeper::KeeperRecords> keeper = std::make_shared<keeper::KeeperRecords>(removals);
  std::shared_ptr<DistroCreation> distro = std::make_shared<DistroCreation>();
  // The hosts' open shells the engine's launch runs in, by host id.
  transport::StandingShells remote_shells;
  // Held around every change of the UI subscription counts, so one
  // command's counts on all of an agent's clients change together.
  std::mutex follow_mu;
};

}  // namespace quorrin::agents
