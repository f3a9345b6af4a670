// How the app reaches a Linux host, and the small builders every remote
// operation is made of: the wsl.exe argument list, the ssh option words with
// a shared master connection, the control-socket path, POSIX quoting, the
// rsync remote-shell text and the outcome word of a wsl.exe run.
//
// ssh always runs inside the app's own distribution, so every ssh command
// line is itself wrapped in wsl.exe.
//
// `plugin/transport` builds every command line the app sends to a host
// (wsl.exe for this PC's distribution; ssh, run inside that distribution,
// with a shared ControlMaster per host) as a word list: the remote side gets
// each word shell-quoted, wsl.exe gets them as separate arguments with `-e`,
// never through a shell unless a script is the point. Runs are bounded by the
// kit's runner (time-out, 64 MiB stdout, last 64 KiB of stderr); what reaches
// a log line or an error text goes through one redaction
// (`transport_redact_text`). `plugin/wsl_path` maps Windows paths into the
// distribution; `plugin/ssh_config` reads Host aliases within fixed bounds.
//
// Remote file writes go to a temporary name in the target's folder and are
// renamed over it only once the announced number of bytes arrived, so a write
// that breaks off leaves the old file (the same rule as the app's own files).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/spawn_gate.h"
#include "platform/process.h"

namespace quorrin::vuvudazid {
struct Host;
}

namespace quorrin::transport {

// This PC's own side: programs are started directly.
struct Local {
  bool operator==(const Local&) const = default;
};
// An SSH host: its alias and the control socket of its master connection.
struct Ssh {
  std::string target;
  std::string control_path;
  bool operator==(const Ssh&) const = default;
};
// This PC's Linux side: a WSL distribution.
struct Wsl {
  std::string distro;
  bool operator==(const Wsl&) const = default;
};
using HostTransport = std::variant<Local, Ssh, Wsl>;

// "local", "ssh" or "wsl".
std::string_view transport_label(const HostTransport& t);

// A host record resolved for remote work.
struct HostTarget {
  std::string host_id;
  Ssh ssh;
  std::optional<std::string> remote_base_root;
  std::optional<std::string> mosh_server_path;
  std::optional<bool> mosh_reachable;
};

inline constexpr std::string_view kAppDirName = ".quorrin";
// The refusal of a host whose ssh sockets have no usable place on this side:
// "hostSocketUnavailable:" and the words that say why.
inline constexpr std::string_view kHostSocketUnavailable = "hostSocketUnavailable";
std::string host_socket_refusal(std::string_view why);
inline constexpr std::string_view kSocketDirName = "ssh";
// ssh binds its master socket at the control path followed by "." and 16
// random characters, then renames it into place; sun_path holds 107 bytes
// and a NUL. So a control path may be at most 90 bytes long.
inline constexpr size_t kSunPathMax = 107;
inline constexpr size_t kMasterTempSuffix = 17;
inline constexpr size_t kControlPathMax = kSunPathMax - kMasterTempSuffix;
// What ssh makes of "%C": 40 hexadecimal characters.
inline constexpr size_t kPercentCLength = 40;

// "Quorrin", whatever the environment says.
std::string distro_name();
HostTransport transport_this_pc_wsl();
// The distribution ssh runs in: the app's, while this PC's Linux side is WSL.
std::optional<std::string> transport_ssh_distro();

// An alias is ssh's destination on a command line: a control character (a
// NUL above all) or a length past any host name makes every ssh of it fail
// before it starts, and a bidi override makes it read otherwise on the page
// (`text::shown_unsafe_find`). The longest alias taken, in bytes.
inline constexpr size_t kHostAliasMax = 255;
// The refusal of such an alias, none when it can stand as a destination.
std::optional<std::string> host_alias_unusable(std::string_view alias);

std::expected<HostTarget, std::string> host_target_resolve(const vuvudazid::Host& host);

// The control path of an alias inside a socket folder (no I/O): the alias
// with ".sock" when that path is short enough and the alias is a plain file
// name, else the "%C" token, else a short hash of the alias of our own.
std::string transport_control_path_in(std::string_view folder, std::string_view alias);
std::expected<std::string, std::string> transport_ssh_control_dir(std::string_view alias);
std::expected<std::filesystem::path, std::string> transport_control_dir_windows(const std::filesystem::path& home,
                                                                                std::string_view alias);
std::expected<void, std::string> transport_control_dir_create(const std::filesystem::path& socket_path);

// The ControlPath value as ssh's own option parser reads it back: "%" is
// doubled (except in a final "%C" token, such as "/s/%C" or "/s/git-%C") and a path with white space, quotes
// or backslashes is double-quoted. Plain paths come back unchanged.
std::string ssh_option_path(std::string_view path);
std::vector<std::string> transport_ssh_master_options(std::string_view control_path);
std::vector<std::string> transport_ssh_options(std::string_view control_path);

std::vector<std::string> transport_wsl_args(std::string_view distro, std::optional<std::string_view> user,
                                            const std::vector<std::string>& words);
platform::Command transport_wsl_command(std::string_view distro, const std::vector<std::string>& words);

// A program for a pseudo-terminal: what the terminal layer starts.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  bool operator==(const PtyCommand&) const = default;
};
PtyCommand transport_wsl_pty_command(std::string_view distro, const std::vector<std::string>& words);

std::string transport_shell_quote(std::string_view s);
std::string transport_rsync_rsh(std::string_view control_path);
// The master options of git's ssh as shell text, for GIT_SSH_COMMAND (which
// git hands to sh): the ControlPath word quoted for the shell around ssh's
// own syntax, so a path with blanks, quotes or "%" stays one value.
std::string transport_git_ssh_options(std::string_view control_path);
std::string transport_wsl_outcome(int32_t exit_code, std::string_view output);
std::expected<void, std::string> transport_remove_stale_socket(const std::filesystem::path& path);
inline constexpr std::string_view transport_remote_path_not_utf8 = "remote path is not valid UTF-8";

// Creates the command for a program through the spawn gate, with the flag
// that opens no console window. While the gate is held, or the system is
// shutting down, a refused command: starting it makes no process.
platform::Command spawn_gate_check(std::string_view program);
// The same against a gate of the caller's (tests give it their own OS probe).
platform::Command spawn_gate_check(kit::SpawnGate& gate, std::string_view program);

// The exit code as the runner reports it, as the signed number of the logs.
inline int32_t exit_code_i32(uint32_t c) { return static_cast<int32_t>(c); }
// "Some(<code>)".
std::string some_code(int32_t code);

}  // namespace quorrin::transport
