// The project side of the agents plugin's commands: adding a project from
// a folder (and its first agent), the project order, the repository checks
// of a folder, and a project that follows its folder (heal, relocate,
// rename) through the folder's identity.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin/agents/agent_new.h"
#include "plugin/core/dispatcher.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// What the project commands need of subsystems built apart: the harness
// descriptors the first agent of a new project is made from. Without them a
// new project starts with no agent and the page adds one.
struct ProjectServices {
  std::function<std::optional<HarnessFacts>(vuvudazid::HarnessKind)> harness_facts;
};

void project_commands_install(Dispatcher& d, ProjectServices services = {});
// `vuvudazid_load`, `ui_state_load`, `ui_state_patch`; installed by the above.
void document_commands_install(Dispatcher& d);
// Makes the next of those bodies fail as a task that panicked.
void document_commands_fail_next_for_tests();

// Two paths are equal component by component: "/" and "\" both separate,
// doubled and trailing separators and "." components do not count.
bool path_equal(std::string_view a, std::string_view b);
// The form under which a path stands in a claimed set.
std::string path_key(std::string_view p);

// The project's name for a folder: its last component, or the whole path
// when it has none (the root).
std::string project_name_for(std::string_view path);

// Points a project at a new folder: name, path and identity change
// together and the project is available.
void project_apply_location(vuvudazid::Project& p, std::filesystem::path path,
                            std::optional<vuvudazid::ProjectIdentity> identity);

struct ProjectHeal {
  vuvudazid::ProjectIdentity identity;
  std::string project_id;
  std::filesystem::path old_path;
  std::filesystem::path new_path;
};

struct HealScan {
  vuvudazid::Vuvudazid doc;
  std::vector<ProjectHeal> heals;
};

// Refreshes every project's `available` on a private copy and, for each
// missing folder with a stored identity, looks for it beside its old place.
HealScan project_heal_scan(vuvudazid::Vuvudazid doc);

}  // namespace quorrin::agents
