// Harness CLI versions and the rows of a sync: how a version text is read,
// written and ordered, what a probe of one device found, how the one target
// of a sync is chosen and how each device's row follows from its reading.
//
// `versions` (parse, find in output, order, target, rows), `scripts` (the
// probe, the checked install: HTTPS only, the script saved and its SHA-256
// matched against the digests beside its address before a shell runs it; the
// update lock by flock, else perl, else none; the markers), `device` (this
// PC's distribution through the `wsl.exe` stand-in's transport, hosts over
// ssh; the Claude feed by curl at its built-in address or
// `QUORRIN_CLAUDE_RELEASE_FEED_URL`, the Codex release by `gh`; a harness
// whose feed has no address is refused as any feed that fails), `run` (batches of four,
// three publications, quoted log values), `sandbox`
// (Codex's sandbox per host and version), `provider` (the words, the start-up
// Rere Doru install), `restart` (the restart worker's passes, over services
// the app gives).
//
// Tests: `cli_converge_test` against real bash, the stand-in's distribution,
// the loopback sshd and an HTTPS server of the run; through the real app
// `cli_sync_e2e_test` (mixed versions on this PC and two sshds, the lock with
// flock, perl or neither, nine devices in batches, provider commands, the
// start-up install), `cli_restart_e2e_test` (Claude Code and Codex agents on
// the real engine moved onto the CLI a sync installed, the engine naming each
// child's CLI by its versions/ file), and the Codex host spawn in
// `host_engine_e2e_test`. Its benchmark is `converge_bench`
// ([benchmarks.md](benchmarks.md)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorrin::cli_converge {

struct CliVersion {
  uint32_t major = 0, minor = 0, patch = 0;
  std::optional<std::string> label;  // after the first "-": letters, digits and "."
  bool operator==(const CliVersion&) const = default;
};

// 1 to 64 bytes, three dotted decimal numbers of 32 bits, an optional label.
std::optional<CliVersion> cli_version_parse(std::string_view text);
// The first word of the first non-empty line that parses; later lines never.
std::optional<CliVersion> cli_version_find_in_output(std::string_view text);
std::string cli_version_text(const CliVersion& v);
// Numbers first; equal numbers: no label is newer, labels compare as bytes.
int cli_version_compare(const CliVersion& a, const CliVersion& b);

struct NotInstalled {
  bool operator==(const NotInstalled&) const = default;
};
struct Unreachable {
  bool operator==(const Unreachable&) const = default;
};
using CliPresence = std::variant<CliVersion, NotInstalled, Unreachable>;
std::string cli_presence_text(const CliPresence& p);

// One device of a sync: this PC has no id ("local", "This PC").
struct CliDevice {
  std::optional<std::string> host_id;
  std::string alias;
  std::string label;
  std::optional<std::string> remote_claude_path;
  std::string name() const { return host_id ? *host_id : std::string("local"); }
};

enum class CliDeviceState : uint8_t { current, behind, ahead, updating, failed, notInstalled, unreachable };
std::string_view cli_device_state_word(CliDeviceState s);

struct CliDeviceEntry {
  std::string id, label;
  std::optional<std::string> version;
  std::optional<std::string> error;
  CliDeviceState state = CliDeviceState::current;
};

enum class CliTargetSource : uint8_t { latest, newestDevice, none };

struct CliSyncStatus {
  std::optional<uint64_t> checked_at_ms;
  std::vector<CliDeviceEntry> devices;
  std::optional<std::string> target;
  bool syncing = false;
  CliTargetSource target_source = CliTargetSource::none;
};

struct CliTarget {
  CliVersion version;
  bool from_devices = false;
};
std::optional<CliTarget> cli_version_newest(const std::optional<CliVersion>& latest,
                                            const std::vector<CliPresence>& readings);
CliDeviceEntry cli_version_entry_build(const CliDevice& device, const CliPresence& reading,
                                       const std::optional<CliVersion>& target);

}  // namespace quorrin::cli_converge
