// The scripts a CLI sync sends to "bash -s" on a device and how their
// marker lines are read: the version probe, the installer run (downloaded
// over HTTPS only, saved, and run only when its SHA-256 is one of the
// record's), the per-device update lock around it, and the outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  std::vector<std::string> installer_sha256;
};

// "QUORRIN_" + the upper-cased id + "_" + key.
std::string cli_marker(std::string_view id, std::string_view key);

std::string cli_probe_script(const CliScriptSpec& spec);

inline constexpr std::string_view kInstallerUnverified = "The installer could not be verified";
inline constexpr std::string_view kInstallerNotDownloaded = "The installer could not be downloaded";
inline constexpr std::string_view kInstallBusy = "Another update of this device is still running; retrying at the next check";

// Shell lines that download `url` (HTTPS only, redirects too) into a
// temporary file "$f", removed at exit, and check that its SHA-256 is one
// of `sha256`; a failed download runs `on_download_fail`, a digest that is
// not one of them `on_unverified` (each must leave the lines, by exit or
// return). Only a file that passed reaches the lines after them.
std::string cli_checked_download_lines(std::string_view url, const std::vector<std::string>& sha256,
                                       std::string_view on_download_fail, std::string_view on_unverified);

// The install script; refused with kInstallerUnverified, before anything
// runs, when the record has no digest or its address is not HTTPS.
std::expected<std::string, std::string> cli_install_script(const CliScriptSpec& spec, const CliVersion& target);
// The install script inside the update lock "$HOME/.cache/quorrin/<id>-cli-update.lock",
// waited for up to `lock_wait_secs` with flock, else a perl loop, else none.
std::expected<std::string, std::string> cli_locked_install_script(const CliScriptSpec& spec, const CliVersion& target,
                                                                  uint32_t lock_wait_secs);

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
