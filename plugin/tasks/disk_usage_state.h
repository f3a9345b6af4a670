// What the app knows about the disk its agents' clones take: one
// measurement per agent, the walks under way, and the invalidations that
// make a measurement (in memory or in the shared snapshot file) void.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "plugin/agents/records.h"

namespace quorrin::agents {

struct UsageMeasurement {
  // None where the file system keeps no creation time for the folder.
  std::optional<CloneId> clone_id;
  std::string agent_id;
  std::filesystem::path path;
  uint64_t diverged_bytes = 0;
  uint64_t cache_bytes = 0;
  int64_t computed_at = 0;
};

// Shared with the walk jobs; one mutex (the state lock) for all four maps.
struct DiskUsageShared {
  std::mutex mu;
  std::map<std::string, UsageMeasurement> measurements;
  std::set<std::string> walks_in_flight;
  std::map<std::string, uint64_t> walk_invalidations;
  Invalidations invalidations;
  // Called, outside the lock, once a walk has measured and before it
  // publishes; tests hold a walk there to overlap it with other work.
  std::function<void(const std::string& agent_id)> before_publish;
};

struct DiskUsageSettings {
  std::filesystem::path snapshot;
  int64_t retention = 900;
};

struct DiskUsageTracker {
  std::shared_ptr<DiskUsageShared> shared = std::make_shared<DiskUsageShared>();
  // Unix seconds, 0 before 1970.
  std::function<int64_t()> clock;
  std::mutex settings_mu;
  std::optional<DiskUsageSettings> settings;
  std::mutex write_mu;
  // Behave as on a file system that keeps no creation times (tests' switch,
  // set at install).
  std::atomic<bool> no_birth_times{false};
};

}  // namespace quorrin::agents
