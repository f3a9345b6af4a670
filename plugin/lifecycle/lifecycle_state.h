// The lifecycle room's state: this process's instance declaration (the
// owner of its cleanup markers), the clone sweep's orphans, whether the
// clone GC runs at start-up, the close assessment's limits, and the hooks
// onto the terminal room's marks that the reaper and removal act on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/kernel/poison.h"

namespace quorrin::agents {

// This process's instance declaration: its file, held under an exclusive
// lock. Dropping it unlocks and deletes the file.
class InstanceDeclaration {
 public:
  InstanceDeclaration(std::filesystem::path path, std::string id, int fd);
  InstanceDeclaration(InstanceDeclaration&& o) noexcept;
  InstanceDeclaration& operator=(InstanceDeclaration&&) = delete;
  InstanceDeclaration(const InstanceDeclaration&) = delete;
  ~InstanceDeclaration();
  const std::filesystem::path& path() const { return path_; }
  const std::string& id() const { return id_; }

 private:
  std::filesystem::path path_;
  std::string id_;
  int fd_ = -1;
};

// The page's marks the terminal room keeps, as lifecycle reaches them: the
// agent on screen (spares it from the reaper) and the split ratio (dropped
// with the agent's session). Handed in by the composition root; a hook left
// empty reads as no report and drops nothing.
struct TerminalMarks {
  std::function<std::optional<std::string>(AppState&)> focused_agent;
  std::function<bool(AppState&)> focus_reported;
  std::function<void(AppState&, std::string_view)> split_ratio_evict;
};

struct LifecycleState {
  Poisonable<std::optional<InstanceDeclaration>> declaration;
  // Clone folders on this PC that no agent owns, as the clone sweep last
  // found them (replaced whole by the sweep, read by the orphan commands).
  Poisonable<std::vector<std::filesystem::path>> orphan_clones;
  bool clone_gc_at_startup = true;
  // A project's close assessment: so many agents at once, so many per
  // host, each within its deadline from its own start.
  struct CloseLimits {
    uint64_t max_parallel = 8;
    uint64_t per_host = 3;
    std::chrono::milliseconds deadline{60000};
    // For tests: the assessment of this agent throws.
    std::optional<std::string> panic_agent;
  };
  CloseLimits close_limits;
  TerminalMarks terminal;
};

// What the app hands the lifecycle room at set-up: the close assessment's
// limits and, from tests, the orphans the start-up clone sweep would have
// found (the sweep then stands down); and the root's hooks onto the
// terminal room's marks.
struct LifecycleServices {
  LifecycleState::CloseLimits close_limits;
  std::optional<std::vector<std::filesystem::path>> orphan_clones;
  TerminalMarks terminal;
};
void lifecycle_state_install(AppState& st, LifecycleServices s);

}  // namespace quorrin::agents
