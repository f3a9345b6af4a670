// The project side of the agents plugin's commands: adding a project from
// a folder (and its first agent), the project order, the repository checks
// of a folder, and a project that follows its folder (heal, relocate,
// rename) through the folder's identity.
//
// `plugin/projects/project_commands` holds the project commands:
// `project_add` (the path checked, mapped through `plugin/wsl_path`, where a
// Linux path is the distribution's own and passes unchanged; an empty folder,
// or one of desktop junk only, gets `git init` and `managedBase`; the project
// goes first in the list and gets the first agent when the harness catalogue
// is wired in through `ProjectServices`), `project_reorder`,
// `path_is_git_repo`, `git_init`, heal, relocate, rename (the folder moved
// with `renameat2(RENAME_NOREPLACE)` and moved back when the save fails),
// promote-ignore patterns, importance, the compatibility report, remote
// agents and the sync to origin. `document_commands` answers `vuvudazid_load`
// (a refresh of the in-memory copy, then its compact text written under the
// document mutex with no copy) and the UI state load and patch;
// `agent_defaults`, `agent_rename` and `project_merge` the rest. Every edit
// goes through `document_edit` (plugin/kernel/document_edit.h): the edit
// works on the in-memory document, so a failed save puts the document back
// as it was instead of leaving an unsaved change in memory that a torn file
// could not overwrite. The task edits
// `task_add` and `task_update` (`plugin/tasks/task_commands`) take back their
// one change instead (the new task erased, the replaced title, details and
// attachments `task_update_apply` moved out put back), since a description
// may be tens of MiB and the copy would double it; their arguments are moved
// into the task (`DocumentEditSteps::undo`). `VuvudazidAccess::refresh` is
// the refresh of `read` without the copy.
#pragma once

#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin/agents/agent_new.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// What the project commands need of subsystems built apart: the harness
// descriptors the first agent of a new project is made from. Without them a
// new project starts with no agent and the page adds one.
struct ProjectServices {
  std::function<std::optional<HarnessFacts>(vuvudazid::HarnessKind)> harness_facts;
  // The harness feature matrix: whether a harness supports a feature.
  std::function<bool(vuvudazid::HarnessKind, std::string_view)> harness_feature_supported;
};

void project_commands_install(Dispatcher& d, ProjectServices services = {});
// `vuvudazid_load`, `ui_state_load`, `ui_state_patch`; installed by the above.
void document_commands_install(Dispatcher& d);
// `agent_defaults_get`, `agent_defaults_set`, `effort_defaults_get`;
// installed by the above.
void agent_defaults_install(Dispatcher& d, std::shared_ptr<ProjectServices> services);
// Claude Code's own auto-continue switch: the first of its managed, the
// project's local and shared, and the user's settings files that holds a
// boolean "autoContinueAtUsageLimit"; none when no file decides.
std::optional<bool> claude_auto_continue_setting(const std::filesystem::path& project,
                                                 const std::optional<std::filesystem::path>& config_dir);
// CLAUDE_CONFIG_DIR, else HOME/.claude, of this process.
std::optional<std::filesystem::path> claude_config_dir_of_process();
// `agent_rename`; installed by the above.
void agent_rename_install(Dispatcher& d, std::shared_ptr<ProjectServices> services);
// The label-intent marker of an agent in the app data folder; "invalid
// internal agent id" for an id that is not ASCII letters, digits, "-", "_".
std::expected<std::filesystem::path, std::string> label_intent_marker_path(const std::filesystem::path& data_dir,
                                                                           std::string_view agent_id);
// A label as typed, trimmed; "agent name cannot be empty", "agent name is
// too long" (more than 60 characters).
std::expected<std::string, std::string> agent_validate_name(std::string_view name);
// `project_merge_into`; installed by the above.
void project_merge_install(Dispatcher& d);
// The merge proper on a document held for change: the source's agents,
// tasks and missing globs go to the target, the source goes, and the
// source's bases on hosts are marked orphaned or kept; the refusal text.
std::optional<std::string> project_merge_apply(vuvudazid::Vuvudazid& doc, const std::string& source_id,
                                               const std::string& target_id);
// Makes the next of those bodies fail as a task that panicked.
void document_commands_fail_next_for_tests();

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
