// What one look at an SSH host tells: its home, system, where its tools and
// harnesses are on the login PATH, whether Codex is signed in and the forge
// answers, and whether its tmux is too old. The probe is a fixed script fed
// to "bash -s" that answers only through QUORRIN_PROBE_ lines; this module
// writes the script, runs it within its bounds, reads its lines and applies
// what matters to the host's record. Also the small marker tests of the
// sign-in outputs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/transport/transport.h"

namespace quorrin::vuvudazid {
struct Host;
}

namespace quorrin::transport {

enum class HistoryRetention : uint8_t { enforced, unparseable, unknown };
enum class HistoryDaemon : uint8_t { supported, tooOld, unknown };
std::string_view history_retention_word(HistoryRetention r);
std::string_view history_daemon_word(HistoryDaemon d);

struct HostProbe {
  bool reachable = false;
  std::optional<std::string> os, arch, home, git_path, node_path, tmux_path, tmux_version, mosh_path, claude_path,
      muse_path, codex_path;
  bool codex_authed = false;
  bool github_reachable = false;
  bool tmux_below_floor = false;
  HistoryRetention history_retention = HistoryRetention::unknown;
  HistoryDaemon history_daemon = HistoryDaemon::unknown;
  std::string cowfs = "unknown";
};

inline constexpr uint64_t kHostProbeSecs = 90;

// A command for the host's login shell (`bash -lc`) that runs a harness
// CLI: the login PATH, then the folder the CLIs' own installers put them in
// ("$HOME/.local/bin"), which a host whose login files never add it (no
// ~/.profile, say) would otherwise lack.
std::string host_harness_shell_line(std::string_view command);

// The forge's SSH destination of the reachability line: "git@github.com"
// unless QUORRIN_FORGE_SSH_HOST names another host.
std::string host_probe_forge_host();
// The fourteen lines sent to the host.
std::string host_probe_script(std::string_view forge_host);
// The lines read as the script writes them (reachable true).
HostProbe host_probe_parse(std::string_view text);
// "tmux 3.2a" and every 0.x to 3.2 are below the floor; text the reader
// cannot take is not.
bool tmux_version_below_floor(std::string_view version);
// The QUORRIN_PROBE_COWFS value, "unknown" when no line holds a plain one.
std::string host_probe_cowfs(std::string_view text);
// Runs the probe on an SSH transport (90 s, 64 MiB of stdout). ssh's 255
// gives an unreachable probe; a run failure or an overflow its text.
std::expected<HostProbe, std::string> host_probe_run(const HostTransport& t);

// Writes the findings into the record: base root, system, the Muse and
// Codex paths, and codexAuthed (never cleared). The Claude Code path is the
// provisioning's to record. Gives which of the two paths changed.
struct ProbeChanges {
  bool muse = false, codex = false;
  bool operator==(const ProbeChanges&) const = default;
};
ProbeChanges host_record_apply_probe(vuvudazid::Host& host, const HostProbe& probe);
// "none", "~/rest" under a non-empty home, else the path.
std::string host_path_display(const std::optional<std::string>& path, const std::optional<std::string>& home);

// Whole trimmed lines "<marker>=1".
bool host_marker_claude_ready(std::string_view out);
bool host_marker_claude_authed(std::string_view out);
bool host_marker_muse_authed(std::string_view out);
bool host_marker_codex_authed(std::string_view out);

// The sign-in status scripts run on a host, one line each, printing their
// marker "=1" or "=0". Claude's reads the CLI's JSON report and matches the
// member "loggedIn" being true, never another member's true on the same
// line; Muse's looks for a non-empty auth.json at the XDG or the fixed
// place; Codex's for a status line beginning "Logged in"; the credentials
// line only for Claude's credentials file.
std::string host_claude_ready_script();
std::string host_muse_authed_script();
std::string host_codex_authed_script();
std::string host_claude_authed_script();
// Claude's, Muse's and Codex's, in that order, as one script.
std::string host_login_status_scripts();

}  // namespace quorrin::transport
