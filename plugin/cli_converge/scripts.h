// The scripts a CLI sync sends to "bash -s" on a device and how their
// marker lines are read: the version probe, the installer run (the
// vendor's script fetched by curl from its HTTPS address, with curl's
// certificate checks, and piped into its shell), the per-device update
// lock around it, and the outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/cli_converge/versions.h"

namespace quorrin::cli_converge {

// What the scripts of one harness CLI are built from.
struct CliScriptSpec {
  std::string id;  // "claude", "codex" or "muse": the program, its markers and its lock file
  std::optional<std::string> explicit_path;                // tried before ~/.local/bin/<id>
  std::optional<std::pair<std::string, std::string>> env;  // set in front of every --version
  std::string installer_url;
  std::string installer_shell;
  bool installer_takes_target = false;
};

// "QUORRIN_" + the upper-cased id + "_" + key.
std::string cli_marker(std::string_view id, std::string_view key);

std::string cli_probe_script(const CliScriptSpec& spec);

inline constexpr std::string_view kInstallBusy = "Another update of this device is still running; retrying at the next check";

// How long the download of an installer script may take, well inside the
// bound of the run that pipes it (1320 s in a sync, 1800 s in a host's
// set-up): an address that never answers ends the download, not the run.
inline constexpr uint32_t kInstallerConnectSecs = 30;
inline constexpr uint32_t kInstallerDownloadSecs = 300;

// "curl -fsSL --proto =https --proto-redir =https ... <url> | <shell>": the
// vendor's installer from its address, piped into its shell. Only HTTPS is
// fetched, a redirect included, and the download is bounded by curl itself
// (`max_secs`). The address is quoted for the shell, so a "&" or ";" of a
// setting stays part of it.
std::string cli_installer_pipe(std::string_view url, std::string_view shell,
                               uint32_t max_secs = kInstallerDownloadSecs);

// The install script.
std::string cli_install_script(const CliScriptSpec& spec, const CliVersion& target);
// The install script inside the update lock "$HOME/.cache/quorrin/<id>-cli-update.lock",
// waited for up to `lock_wait_secs` with flock, else a perl loop, else none.
std::string cli_locked_install_script(const CliScriptSpec& spec, const CliVersion& target, uint32_t lock_wait_secs);

struct DeviceRunOutput {
  std::string out, err;  // stdout already decoded
  int32_t exit_code = 0;
};

// The first line that begins with the marker and "="; its rest, trimmed.
std::optional<std::string> cli_marker_value(std::string_view out, std::string_view marker);

// Success or the row's error text, from the markers alone. The device word
// names the device in the log lines ("local" or the host id).
std::expected<void, std::string> cli_install_outcome(std::string_view id, std::string_view device,
                                                     const DeviceRunOutput& run);

}  // namespace quorrin::cli_converge
