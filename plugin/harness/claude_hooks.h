// Claude Code hooks: the bash script that keeps an agent's tmux window
// options up to date from Claude Code's hook events (busy, done, needs
// attention, background work, monitors, the Claude session id), and the
// settings file, handed over with "--settings", that tells Claude Code which
// event runs the script with which subcommand. The terminal state poll reads
// the options back. One script text is written everywhere: this PC's data
// folder, the app's distribution and SSH hosts.
//
// Claude Code hooks (`plugin/harness/claude_hooks`): one bash script text
// ("quorrin-claude-hooks.sh") that keeps the window options the state poll
// reads ("@quorrin_claude_state", "_bg", "_bg_running", "_monitor",
// "_session_id") from the hook events, and the settings file
// ("quorrin-hooks-settings.json", handed over with `--settings`) that maps
// each event to a subcommand. In-flight subagents and armed monitors are one
// empty file per id under
// `${TMPDIR:-/tmp}/quorrin-claude-<uid>/subagents|monitors/<session>/`, a
// 0700 folder of this user's own (a shared /tmp lets anyone make a folder
// of a fixed name first), so parallel async hooks never race a counter; an
// id reaches a path only when it is letters, digits, '_' and '-'. Where the files go follows where the harness runs: a
// bare agent's in this PC's data folder (`claude_hooks_install`, the script
// left alone when it already holds the right bytes); a distribution agent's
// in `<distro home>/.quorrin/support/` and a host agent's in `<remote base
// root>/support/` (`claude_hooks_write_host`, through the transport, always
// rewritten; a host reattached by the fast path gets them rewritten once per
// host and run on a detached thread). A failure is the warning
// "ensure_claude_hooks failed" (chat: "gui.hooks_unavailable") and the launch
// goes on without `--settings`. The this-PC attach also marks the folder
// trusted in the `~/.claude.json` that harness reads (the distribution's
// HOME, or this PC's for a bare agent): the in-place folder, or the clone and
// the app home's "projects" folder.

#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::harness {

inline constexpr std::string_view kClaudeHookScriptName = "quorrin-claude-hooks.sh";
inline constexpr std::string_view kClaudeHookSettingsName = "quorrin-hooks-settings.json";

// The hook script, byte for byte what every install writes.
std::string_view claude_hook_script_text();

// The hook settings document for a script path, pretty-printed with two
// spaces and no trailing newline. The path goes into the commands as given,
// quoted for a POSIX shell.
std::string claude_hooks_settings_build(std::string_view script_path);

// Both files in this PC's app data folder; the settings file's path. A
// script already holding the right bytes is left alone.
std::expected<std::filesystem::path, std::string> claude_hooks_install(vuvudazid::AppFolders& folders);

// Both files in the folder "support" under `base` on a host (or in the
// app's distribution), always rewritten: the script first, the settings
// only when the script went in. The settings file's path.
std::expected<std::string, std::string> claude_hooks_write_host(std::string_view base, const transport::HostTransport& t);

// A terminal launch that starts Claude Code in bypass (its arguments hold
// "--permission-mode" "bypassPermissions"): Claude Code would first ask
// whether to go on in that mode, "No, exit" preselected, so the first key
// typed would end the terminal. The person chose Bypass already, so the
// launch's settings skip that question ("skipDangerousModePermissionPrompt"):
// the "--settings" file is handed inline as its hook settings document
// (built for the hook script beside it) with that member added, or, without
// hook settings, that member alone. Other launches are left as they are.
void claude_terminal_bypass_settings(std::vector<std::string>& argv);

// The body of the thread by which the re-attach path refreshes a host's
// files; reports only by log.
void claude_hooks_refresh_host(const std::string& base, const transport::HostTransport& t);

}  // namespace quorrin::harness
