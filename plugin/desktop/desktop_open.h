// Showing an agent's files on the desktop, outside the app: a folder or an
// item in the file manager, an HTML file in the application registered for
// HTML. Both only ever show or hand over a file; neither runs one.
//
// Showing an agent's files outside the app (`desktop_open`):
// `shell_reveal_in_explorer` opens a plain folder and selects anything else
// in the folder that holds it, never running it (a folder swapped for a
// program in a clone is shown, not started); `gui_open_html` checks the
// trimmed name, then resolves folder and file to their canonical forms and
// checks containment, the resolved file's own HTML name (a `report.html` that
// links to a program is `notAnHtmlFile`) and that it is a regular file, and
// hands it to the HTML class's handler (`shell_open_html`), never to its own
// default action.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell/opener.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::desktop {

// A plain folder opens in the file manager (the folder view, else the
// folder class's "explore"); anything else (a file, a link to a folder, a
// path that is gone) is selected in the folder that holds it. Never the
// path's own default action: a folder swapped for a program in an agent's
// clone is shown, not started.
std::expected<void, platform::shell::OsError> shell_reveal_in_explorer(const std::filesystem::path& path);

// Shows the file manager on the folder that holds `path`, with it selected.
std::expected<void, platform::shell::OsError> shell_select_in_folder(const std::filesystem::path& path);

// Hands a regular file to the HTML handler whatever its own association.
std::expected<void, platform::shell::OsError> shell_open_html(const std::filesystem::path& path);

// Whether the last component (after the last '/' or '\') ends, in ASCII
// lower case, with ".html" after at least one character, or ".htm".
bool path_is_html_name(std::string_view path);

// The body of the `gui_open_html` command: one existing regular HTML file
// inside the working folder of an agent on this PC, handed to the HTML
// handler. Null on success, else a refusal word (`remoteAgent`,
// `cloneNotReady`, `projectFolderMissing`, `fileNotFound`, `notAnHtmlFile`,
// `outsideAgentFolder`, `openFailed`) or the context's error text.
std::expected<void, std::string> chat_open_html_execute(AppState& st, std::string_view project_id,
                                                       std::string_view agent_id, std::string_view path);

}  // namespace quorrin::agents::desktop

namespace quorrin::agents {
class Dispatcher;
}
namespace quorrin::agents::desktop {
// Installs the desktop commands of chat agents (`gui_open_html`,
// `gui_serve_html`).
void desktop_commands_install(Dispatcher& d);
}  // namespace quorrin::agents::desktop
