#include "plugin/remote_seed/clone_remove.h"

#include "kit/log.h"
#include "plugin/remote_seed/git_state.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/transport/shell_guard.h"
#include "plugin/transport/transport.h"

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
  auto root = this_pc_app_root();
  if (!root || !path_within(clone, *root)) return DistroCloneRemoval::NotDistro;
  if (!clone_base_path(clone.generic_string(), *root)) {
    kit::warn(context).text(" this-pc clone outside the clones subtree — nothing removed").kv("agent", agent_id);
    return DistroCloneRemoval::Refused;
  }
  const std::string c = transport::transport_shell_quote(clone.generic_string());
  std::string script(transport::kShellBelowRoot);
  script += "quorrin_below " + transport::transport_shell_quote(*root) + " " + c + " || exit 9\n";
  script += "rm -rf -- " + c + " " + transport::transport_shell_quote(clone.generic_string() + ".building") + "\n";
  const ThisPcRunner runner(transport::transport_this_pc_wsl());
  auto run = runner.run_script(script);
  if (run && run->code == std::optional<int32_t>(0)) {
    kit::info("this_pc.clone_removed").kv("agent", agent_id);
    return DistroCloneRemoval::Removed;
  }
  const std::string why = !run ? run.error()
                               : "wsl clone removal failed (code " + code_text(run->code) + "): " + run->err;
  kit::warn(context).text(" this-pc clone removal failed agent=" + std::string(agent_id) + ": " + why +
                          " (clone left in the distro)");
  return DistroCloneRemoval::Failed;
}

}  // namespace quorrin::remote_seed
