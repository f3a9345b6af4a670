// Shows a path of a chat agent on this PC in the file manager: a plain
// folder opens as a window of its own, anything else is selected in the
// folder that holds it. Agents on SSH hosts are refused.
//
// `gui_reveal_path` (`reveal`): an agent on a host is `remoteAgent`; a path
// is read against the clone (and "~" against the distribution's home) and
// mapped to its Windows path by `wsl_path_to_windows` (`plugin/wsl_path`: a
// drive path for /mnt/<letter>, else the distribution's share;
// `fileNotFound` for an empty, too long (1024), NUL or backslash path), then
// opened as the platform opens that Windows path (`windows_path_for_app`:
// here a drive is the wsl.exe stand-in's drive folder), `fileNotFound` when
// nothing is there; a
// folder whose last part has no "." after its first character opens as a
// window of its own, anything else is selected in its parent. The shell
// behind it is `reveal_shell()`: `shell_reveal_in_explorer` for a folder and
// `shell_select_in_folder` for anything else (`desktop_open`, over
// `platform/shell/opener`), whose error text is the warning's; a failure
// answers `openFailed`.
//
// `gui_paths_exist` (`reveal`'s `chat_paths_exist_body`, on the blocking
// pool): one boolean per path in the order asked; only the first 64 are
// looked at, later ones and every path of an agent on a host answer false
// without a look. A path is read as `gui_reveal_path` reads it (the clone,
// "~" as the distribution's home, asked once per call and only for such a
// path) and answers true when the file or folder it names can be stat'ed,
// links followed; a path that cannot be resolved answers false, it never
// fails the call. The call itself refuses with the context's texts,
// `cloneNotReady`, `projectFolderMissing` or `distroMissing`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::desktop {

// The desktop shell's two ways of showing a path; each answers the shell's
// own error text when it fails.
struct RevealShell {
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;
};
// The shell the command uses (tests put a recording one in its place).
RevealShell& reveal_shell();

// Whether a target that is a folder opens as one: its last component is
// absent or has no "." after its first character.
bool reveal_name_opens_as_folder(const std::filesystem::path& target);

// Null, or `remoteAgent`, `fileNotFound`, `openFailed`, or the context's
// own refusal.
std::expected<void, std::string> chat_reveal_path_execute(AppState& st, const std::string& project_id,
                                                         const std::string& agent_id, const std::string& path);

// One answer per path, in order: whether it exists for the agent (links
// followed). Only the first 64 are looked at; later ones, and every path of
// an agent on an SSH host, answer false. Refused with the context's own
// text, `cloneNotReady`, `projectFolderMissing` or `distroMissing`.
inline constexpr size_t kPathsExistChecked = 64;
std::expected<std::vector<bool>, std::string> chat_paths_exist_body(AppState& st, const std::string& project_id,
                                                                   const std::string& agent_id,
                                                                   const std::vector<std::string>& paths);

}  // namespace quorrin::agents::desktop
