// A clone put on the branch a reopened history thread worked on, the marker
// that says so, the app's own rule for a branch name safe to hand to git,
// and three small questions about clone and project folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/clone/seed_plan.h"

namespace quorrin::clone {

// The marker in a clone's ".git" folder: the clone stands on a named branch
// of its own, not on the project's base.
inline constexpr std::string_view kReopenedBranchMarker = "vuvudazid-reopened-branch";

// 1 to 255 bytes of ASCII letters, digits, "-", ".", "/" and "_"; not
// "HEAD"; not starting with ".", "-" or "/"; not ending with "." or "/" or
// ".lock"; no "..", "//" or "/.".
bool git_ref_name_is_valid(std::string_view name);

// Puts the clone on `branch` (trimmed) as origin has it: fetched, checked
// out with local changes discarded, untracked files cleared, the marker
// written. False, with the clone as it was, for no usable name, a clone
// without git or not contained, the base branch itself, a branch origin
// does not have, or a failed checkout.
bool clone_reopen_branch(const std::filesystem::path& clone, const std::optional<std::string>& branch,
                         std::string_view agent_id);

// The marker is there (and is not a folder).
bool clone_reopened_branch_check(const std::filesystem::path& clone);

// base / <project folder name> / ".spare-" + id: this PC's spare of a
// project (`clone_project_dir`). Nothing is created.
std::filesystem::path spare_dir_path(const std::filesystem::path& base, std::string_view project_name,
                                     std::string_view project_id);

}  // namespace quorrin::clone
