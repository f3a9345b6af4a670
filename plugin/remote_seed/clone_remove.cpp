#include "plugin/remote_seed/clone_remove.h"

#include <vector>

#include "kit/log.h"
#include "plugin/clone/remove.h"
#include "plugin/remote_seed/git_state.h"
#include "plugin/transport/this_pc_distro.h"

namespace quorrin::remote_seed {

namespace {

// Whether `p` names `root` or something below it, part by part.
bool path_within(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

DistroCloneRemoval this_pc_clone_remove(std::string_view context, std::string_view agent_id,
                                        const std::filesystem::path& clone) {
  auto root = transport::this_pc_distro_app_root();
  if (!root || !path_within(clone, *root)) return DistroCloneRemoval::NotDistro;
  if (!clone_base_path(clone.generic_string(), *root)) {
    kit::warn(context).text(" this-pc clone outside the clones subtree — nothing removed").kv("agent", agent_id);
    return DistroCloneRemoval::Refused;
  }
  // The guarded remove every clone delete of this PC goes through, reached
  // from the distribution's clones folder without following a link.
  const std::vector<std::filesystem::path> trees{(std::filesystem::path(*root) / "clones").lexically_normal()};
  auto r = clone::clone_remove_within(trees, clone);
  if (r) r = clone::clone_remove_within(trees, std::filesystem::path(clone.string() + ".building"));
  if (r) {
    kit::info("this_pc.clone_removed").kv("agent", agent_id);
    return DistroCloneRemoval::Removed;
  }
  kit::warn(context).text(" this-pc clone removal failed agent=" + std::string(agent_id) + ": " + r.error() +
                          " (clone left in the distro)");
  return DistroCloneRemoval::Failed;
}

}  // namespace quorrin::remote_seed
