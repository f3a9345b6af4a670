// Texts the app hands to programs it does not own: the PowerShell script
// that arms the first-run RunOnce entry, the environment passed through to
// the engine started on this PC, the migrated detach line of the dedicated
// tmux.conf, and the quoted key file names of the SSH key import script.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/subprocess.h"

namespace quorrin::agents {

inline constexpr std::string_view kRunOnceKey = R"(HKCU:\Software\Microsoft\Windows\CurrentVersion\RunOnce)";
inline constexpr std::string_view kFirstRunValueName = "QuorrinFirstRun";

// PowerShell's single-quoted literal: every ' doubled.
std::string powershell_quote(std::string_view s);
// The two-line script that sets one RunOnce value.
std::string runonce_script(std::string_view name, std::string_view value);
// What -EncodedCommand takes: base64 of the script's UTF-16LE text.
std::string powershell_encode_command(std::string_view script);
// Standard base64 with "=" padding, on one line.
std::string base64_standard(std::string_view bytes);

// Sets the value; "registryUnavailable" when PowerShell ran and failed,
// "powershell did not run: <kind>" when it could not be started.
std::expected<void, std::string> runonce_register(std::string_view name, std::string_view value);

// The pairs the engine started on this PC receives, in a fixed order.
std::vector<std::pair<std::string, std::string>> engine_passthrough_env();

// "set -g detach-on-destroy off" (white space around it ignored) becomes
// "set -g detach-on-destroy on"; every other line is kept as it is.
std::string tmux_conf_detach_migration(std::string_view line);

// 'name' for a key file name of 1 to 128 characters of [A-Za-z0-9+._-] not
// starting with a dot; none for any other name.
std::optional<std::string> ssh_import_key_name_quote(std::string_view name);

}  // namespace quorrin::agents
