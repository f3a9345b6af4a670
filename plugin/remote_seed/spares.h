// The spare clone of a project on this PC and the project's base: a ready
// clone waiting beside the agents' clones, which agent creation claims by
// one rename, and an app-managed base checkout that is given its first
// commit from origin before the first clone of it is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/sync/in_flight.h"

namespace quorrin::remote_seed {

// Cold builds of a project's clones from its folder that run right now;
// spare work stands back while a project has one.
struct ClonePendingMap {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> counts;
};

class ClonePendingGuard {
 public:
  ClonePendingGuard(std::string project_id, std::shared_ptr<ClonePendingMap> map)
      : project_id_(std::move(project_id)), map_(std::move(map)) {}
  ClonePendingGuard(const ClonePendingGuard&) = delete;
  ClonePendingGuard& operator=(const ClonePendingGuard&) = delete;
  ~ClonePendingGuard();

 private:
  std::string project_id_;
  std::shared_ptr<ClonePendingMap> map_;
};

std::unique_ptr<ClonePendingGuard> clone_pending_insert(const std::shared_ptr<ClonePendingMap>& map,
                                                        std::string_view project_id);
uint64_t clone_pending_count(ClonePendingMap& map, std::string_view project_id);

inline bool seed_inflight_claim(agents::InFlightSet& s, std::string_view key) { return agents::locked_set_insert(s, key); }
inline void seed_inflight_release(agents::InFlightSet& s, std::string_view key) { (void)agents::locked_set_remove(s, key); }

// Tops up the project's spare: fetches the project folder, builds the spare
// when it is missing (under the project lock, the lock spare claims take, so
// a spare is never claimed half built) and brings its remote-tracking base
// up to the project folder's. Every failure is logged only.
void spare_build_local(std::mutex& project_lock, bool managed_base, std::string_view project_id,
                       const std::filesystem::path& project, ClonePendingMap& pending,
                       const std::optional<std::filesystem::path>& spare);

// Gives an app-managed base checkout without a commit yet origin's default
// branch, when the agent's clone is still to be made; a base without an
// origin first takes the first sibling clone's. Holds the project's base
// lock throughout; every failure is logged only.
void base_materialize(std::mutex& base_lock, bool managed_base, bool clone_missing, const std::filesystem::path& project,
                      const std::vector<std::filesystem::path>& siblings = {});

}  // namespace quorrin::remote_seed
