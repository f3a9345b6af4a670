// The device operations of a CLI sync: a script run on this PC's Linux side
// or on an SSH host, the version read and the locked update of one device,
// and the latest release of a harness as its feed tells it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "plugin/cli_converge/scripts.h"
#include "plugin/cli_converge/versions.h"
#include "plugin/harness/descriptor.h"
#include "plugin/transport/transport.h"

namespace quorrin::cli_converge {

// Production values; QUORRIN_TEST_CLI_LOCK_WAIT_SECS shortens the lock wait
// and QUORRIN_TEST_CLI_SYNC_LAUNCH=off leaves out the start-up runs (a test
// that watches a run from its first event starts it itself).
struct CliTimings {
  bool launch_run = true;
  uint64_t probe_secs = 30;
  uint64_t install_secs = 1320;
  uint32_t lock_wait_secs = 720;
  uint64_t latest_secs = 10;
  uint64_t schedule_secs = 21600;
  static CliTimings from_env();
};

// Where this PC's CLIs run: its WSL transport, or none (not set up: This
// PC reads as not installed and is never updated).
struct CliLocalSide {
  std::optional<transport::HostTransport> wsl;
  std::string_view word() const { return wsl ? "thisPc" : "notSetUp"; }
};

// The bounded run of one program (8 MiB per stream), as the error texts of
// the sync rows say a failure.
std::expected<DeviceRunOutput, std::string> device_run_command(const platform::Command& cmd,
                                                               std::optional<std::string_view> input,
                                                               uint64_t timeout_secs, std::string_view label);
// The script on "bash -s" through the transport; exit 255 is unreachable.
std::expected<DeviceRunOutput, std::string> device_run_script(const transport::HostTransport& t,
                                                              std::string_view script, uint64_t timeout_secs);
std::expected<DeviceRunOutput, std::string> host_run_script(std::string_view alias, std::string_view script,
                                                            uint64_t timeout_secs);

// The scripts' inputs for one harness on one device.
CliScriptSpec cli_script_spec(const harness::CliInstallSpec& rec, const CliDevice& device);

CliPresence cli_read_version(const harness::CliInstallSpec& rec, const CliLocalSide& side, const CliDevice& device,
                             const CliTimings& timings);
std::expected<void, std::string> cli_update_device(const harness::CliInstallSpec& rec, const CliLocalSide& side,
                                                   const CliDevice& device, const CliVersion& target,
                                                   const CliTimings& timings);

// The Claude release feed, asked with curl (HTTPS only, 256 bytes at most).
std::expected<CliVersion, std::string> claude_cli_fetch_latest(std::string_view feed_url, const CliTimings& timings);
// The tag of the latest release through gh: "rust-v" and a version. The
// repository is the record's "github:" source.
std::expected<CliVersion, std::string> cli_converge_fetch_latest_codex(std::string_view version_source,
                                                                       const CliTimings& timings);
// Whether Codex has a release feed to ask: its "github:" repository.
bool cli_feed_configured(std::string_view harness, std::string_view version_source);
inline constexpr std::string_view kNoReleaseFeed = "no release feed; newest device wins";
// The tag's version: what follows "rust-v", or none.
std::optional<CliVersion> codex_release_tag_version(std::string_view out);

}  // namespace quorrin::cli_converge
