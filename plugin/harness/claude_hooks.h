// Claude Code hooks: the bash script that keeps an agent's tmux window
// options up to date from Claude Code's hook events (busy, done, needs
// attention, background work, monitors, the Claude session id), and the
// settings file, handed over with "--settings", that tells Claude Code which
// event runs the script with which subcommand. The terminal state poll reads
// the options back. One script text is written everywhere: this PC's data
// folder, the app's distribution and SSH hosts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// The body of the thread by which the re-attach path refreshes a host's
// files; reports only by log.
void claude_hooks_refresh_host(const std::string& base, const transport::HostTransport& t);

}  // namespace quorrin::harness
