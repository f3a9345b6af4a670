// Task attachment files: the folders they may live in (one shared by both
// flavours, where new images go, and older per-flavour ones that are read
// and cleaned but never written), the check every path from the page
// passes, the holds that keep a saved but not yet referenced image from
// the sweep, and the safe delete.
//
// Task attachments: the shared root "quorrin/task-attachments" of the app
// config folder ("$XDG_DATA_HOME/quorrin" here) takes new images; the legacy
// roots ("task-attachments" in the "com.quorrin.nightly" and "com.quorrin"
// folders beside it) are read and cleaned, never written. A path from the
// page must be absolute, without "." or "..", named without a leading ".",
// directly in a root (as written or both canonical), and not a link or a
// folder there. Saved images are held (`TaskState::attachment_holds`) and
// published to ".holds/com.quorrin.nightly.json" (fresh `O_EXCL` temporary,
// `fsync`, rename) before the file is written; a committed task releases
// them; files of dropped attachments are deleted only after the save, and
// removals of agents delete their tasks' files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

struct AttachmentRoots {
  std::filesystem::path primary;
  std::vector<std::filesystem::path> legacy;
};

// From the app config and data folders (one folder on this system): the
// shared root is "quorrin" beside (or as) the config folder, then
// "task-attachments"; the legacy roots are "task-attachments" in the data
// folder and in the "com.quorrin.nightly" and "com.quorrin" folders beside
// it, without duplicates and without the shared root. Roots are not made.
std::expected<AttachmentRoots, std::string> attachments_root_dir(AppState& st);
// The same from the app's folders alone (none: "resolve app config dir").
std::expected<AttachmentRoots, std::string> attachments_root_dir_of(vuvudazid::AppFolders* folders);

// The same, or "attachment I/O failed" after logging "<label> cannot
// resolve attachment roots: <error>".
std::expected<AttachmentRoots, std::string> attachments_roots_for(AppState& st, std::string_view label);

struct PathFound {
  std::filesystem::path path;  // matched root joined with the file name
};
struct PathMissing {};
struct PathRefused {
  std::string_view reason;  // "outsideRoot", "symlink", "notAFile"
};
using PathCheck = std::variant<PathFound, PathMissing, PathRefused>;

// Absolute, no NUL, no "." or ".." part, a last part not beginning with ".", lying
// directly in a root (as written, or both canonical); the entry there read
// without following a link.
PathCheck attachment_path_check(const AttachmentRoots& roots, std::string_view path);

// Writes this flavour's holds file from `held` (the caller holds the set's
// mutex): a fresh temporary in the holds folder, flushed, renamed over.
// Failures are logged only ("attachments.holds_publish_failed").
void holds_publish(const std::filesystem::path& holds_dir, std::string_view bundle_id,
                   const std::set<std::filesystem::path>& held);

// Under the set's mutex: removes each path and, when one was held,
// publishes again. The caller passes the primary root.
void holds_remove_locked(AppState& st, const std::filesystem::path& primary, const std::vector<std::string>& paths);
// Inserts each path and publishes when one was new.
void holds_insert(AppState& st, const std::filesystem::path& primary, const std::vector<std::string>& paths);

// Deletes each admitted path; refused ones logged ("attachments.delete_refused
// reason="), a file already gone skipped, other failures logged
// ("attachments.delete_failed kind=").
void attachments_delete(const AttachmentRoots& roots, const std::vector<std::string>& paths);
// The files of removed tasks: resolves the roots (logging
// "attachments.delete_skipped" when it cannot) and deletes.
void attachments_delete_for_task(AppState& st, const std::vector<std::string>& paths);

class Dispatcher;
// task_add, task_update, task_remove, task_reorder, task_assign_project,
// save_task_image, read_task_image, attachment_paths_existing,
// delete_task_images.
void task_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
