// Removing an agent's clone from this PC's distribution: only a folder
// "<root>/clones/<project>/<agent>" of the distribution's app folder, with
// no link on its way from the root, goes, with its staging folder
// ("<clone>.building"), through the guarded remove (`plugin/clone/remove`). Anything else below the app
// folder (its base checkouts, support files, a deeper or shallower path)
// is never removed.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorrin::remote_seed {

enum class DistroCloneRemoval : uint8_t {
  NotDistro,  // the path is not in the distribution's app folder: the caller's own
  Refused,    // in it, but not one agent's clone: nothing removed
  Removed,
  Failed,     // the removal did not run or failed: the clone stays (logged)
};

// `context` starts the warning lines ("agent_remove:", "gui.target_clone_teardown").
DistroCloneRemoval this_pc_clone_remove(std::string_view context, std::string_view agent_id,
                                        const std::filesystem::path& clone);

}  // namespace quorrin::remote_seed
