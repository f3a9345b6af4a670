// The engine on an SSH host: its install, its launch and what surrounds
// them. The app uploads the engine it ships to a stage file under the
// host's base root and publishes it with a shell script that holds a
// host-wide lock and keeps a small journal, so a run that dies anywhere is
// finished or undone by the next one. A second script starts the engine in
// a detached tmux session on a unix socket, creating its token on the host,
// and prints the token back. Both scripts answer only through KEY=value
// lines of their output, and end with status 0 whatever happened.
//
// A host's engine link is made on first need (`engine_link_for_host`, from a
// chat spawn of an agent on the host); its connector runs the remote ensure
// on every cycle (`deploy::engine_remote_ensure`, the body of
// `remote_engine_ensure`): the host's platform (the record's `os`/`arch`,
// else the app-wide cache, else one `uname -sm` probe at a time across hosts;
// only complete answers cached), the triple's shipped executable and its
// FNV-1a build id, then the launch script; a host whose system is not Linux
// on x86_64/amd64 or aarch64/arm64 fails "unsupportedPlatform", one the app
// ships no build for "noBinary" (this build ships only x86_64). Every remote
// step is one ssh command over the host's master: the platform probe on `bash
// -s` (`transport_run_script`), the launch and install scripts as the
// argument of `bash -c` (a shell reading a script from a pipe reads it a byte
// at a time), the install's bytes on its stdin. Every path below the base
// root enters a script single-quoted, numbers and `true`/`false` bare, so a
// base root with quotes, `$` or blanks stays one word.
//
// Layout below the base root R: `support/` (`quorrin-engine` 755, `.buildid`
// and `.buildnum` 644 without newline, the `.publishing` journal, `.stage.<32
// hex>` uploads, `.install.lock` on fd 9 or `.install.lockdir` where neither
// `flock` nor `perl` exists), `runtime/` (700: `tillerd.sock`,
// `tillerd-token` 600, `tillerd-token.lock` on fd 8, `tillerd.log`),
// `engine/`, `cache/`.
//
// Install (`engine_remote_install`): one command, whose standard input is the
// executable's file (ssh reads it; nothing is copied through the app). The
// script first writes its stdin to a stage file (755; removed and
// "pushFailed" unless exactly the executable's byte count arrived), then,
// under the install lock: journal repair (a journal whose stage still exists
// is rolled back, else rolled forward from its id and num; a journal naming
// anything but a `quorrin-engine.stage.` file in `support` is never acted on:
// "installInconsistent"), the 60-minute stale sweep (`find` runs only when a
// name it could remove, other than the running install's stage, is there),
// the decision (stage missing; `current`; publish when the app's number is
// higher, or equal with force; else `boxNewer`; numbers compared as decimal
// texts, so a garbled long number cannot overflow the shell), and the publish
// through the journal (journal, rename of the stage, metadata, journal
// removed). Output only as `QUORRIN_TILLERD_*=value` lines (last wins,
// REPAIRED first wins, CR dropped); every word from a host passes
// `engine_remote_failure` (A–Z, a–z, 0–9, `_`, at most 64, else
// "remoteFailed").
//
// Launch (`engine_remote_launch`): the same prelude under the lock, a
// decision on the metadata alone (`needPush` ends the script; a host with a
// newer build prints KEPT "boxNewer" and runs its own), the token made on the
// host (32 bytes of `/dev/urandom` as hex into a `set -C` temporary file
// under `umask 077`, published by `ln` or by a rename over an empty file,
// refused as "tillerdTokenInsecure" when it is a link, not a regular file, or
// not `-rw-------` after `chmod`), the engine in the tmux session
// `quorrin-engine-nightly-host` of the host's server `-L quorrin` unless that
// session exists, and a wait of 50 × 0.1 s for its socket. A ready host's
// launch runs three programs: `flock` (or the lock folder), `ls -ln` of the
// token and `tmux has-session`, the last started at the script's top and
// waited for only before the start; the metadata, the token and the number
// compare are read by the shell itself, and the token's lock is taken only
// when a token must be made (a token in place appears whole, by `ln` or a
// rename). The token reaches the app only as the TOKEN line of the output; no
// log line carries it. `needPush` leads to the install (force false) and one
// more launch ("pushNotObserved" if it asks again).
//
// The link: `host_wsl_forward_open` asks the host's master to forward the
// engine's socket into the distribution (`ssh -O forward -L
// <local>:<remote>`, a stale local socket file removed and the forward asked
// once more when the first is refused) and starts the relay there (the engine
// that `current.json` of the flavour's engine folder in the distribution
// names, `bin/quorrin-engine-<build>-<first 8 of the id>`, in its `wsl-relay`
// mode on 127.0.0.1:0; without a usable record the open fails with
// "engineNotInstalled" and starts no relay, and the link's cycle fails
// "forwardFailed"; a live relay is reused without the record being read), its
// secret of 32 random bytes on stdin, its "ready port=N" line read within 10
// s, its later output drained), kept in `wsl_relay_forwards` while it runs.
// `relay_connect` is `host_wsl_relay_connect` (the WSRL/2 handshake); without
// a distribution it connects to the forwarded unix socket itself. The local
// socket lives in the app's socket folder of the distribution,
// `tillerd-<hash>.sock`, beside the masters' control sockets:
// `host_wsl_socket_dir` (plugin/transport/host_wsl) picks "quorrin-<uid>"
// under `$XDG_RUNTIME_DIR`, else `$TMPDIR`, else `/tmp` (the first whose
// folder stays within 68 bytes, so every control path fits ssh's 90 and the
// forwarded socket its 100 whatever the home), then a folder named by 12 hex
// digits of the SHA-256 of the distribution's HOME (two homes of one user
// never share a socket); both are made 0700 and used only when no link, this
// user's and 0700, else refused "hostSocketUnavailable:" with what is wrong,
// which the pane and the wizard show in words (a socket path that still
// cannot fit is refused so too). Without a distribution the sockets stay in
// `~/.quorrin/ssh`. The host's probe records the Claude Code, Muse and Codex
// paths its login shell finds (`remoteClaudePath`, `remoteMusePath`,
// `remoteCodexPath`): the host's engine launches those paths, its own PATH
// not being the login shell's; a launch the engine cannot start comes back
// "spawnFailed" with its cause, which the pane says in words.
//
// `engine_remote_push` is provisioning's push (force true, the host's
// buildnum read first); `host_provision` (plugin/hosts) calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/transport/standing_shell.h"
#include "plugin/transport/transport.h"

namespace quorrin::vuvudazid {
struct Host;
}

namespace quorrin::agents::deploy {

// ---- Names on the host, below its base root R

inline constexpr std::string_view kRemoteEngineName = "quorrin-engine";
inline constexpr std::string_view kRemoteTmuxServer = "quorrin";
inline constexpr std::string_view kRemoteEngineSession = "quorrin-engine-nightly-host";

struct RemoteLayout {
  std::string root, support, exe, buildid, buildnum, journal, lock, lockdir;
  std::string runtime, socket, token, token_lock, log, engine_dir, cache;
};
RemoteLayout remote_layout(std::string_view base_root);

// ---- Reason words and the marker report

// Only A-Z, a-z, 0-9 and "_" are kept, at most 64 of them; "remoteFailed"
// when nothing is left.
std::string engine_remote_failure(std::string_view text);

// The KEY=value lines of a remote script's output: the last line of a key
// counts, except for REPAIRED, where the first one does.
struct RemoteInstallReport {
  std::optional<std::string> publish, reason, repaired, state, token, kept;
};
RemoteInstallReport remote_report_parse(std::string_view output);

// ---- Shell fragments shared by both scripts (each ends in a newline)

std::string engine_remote_unlock_script(std::string_view base_root);
std::string engine_remote_lock_script(std::string_view base_root, std::string_view failure);
std::string engine_remote_repair_script(std::string_view base_root, std::string_view failure);
std::string engine_remote_sweep_script(std::string_view base_root);

// ---- Install

enum class RemotePublishOutcome : uint8_t { published, current, boxNewer };
struct RemoteInstalled {
  RemotePublishOutcome outcome = RemotePublishOutcome::published;
  uint64_t bytes = 0;
};

// The install script for a stage (its name only). With `upload_bytes` the
// script first writes the stage from its standard input and checks that
// exactly that many bytes arrived; without, the stage is there already.
std::string engine_remote_install_script(std::string_view base_root, std::string_view stage_name,
                                         std::string_view build_id, uint64_t build_number, bool force,
                                         std::optional<uint64_t> upload_bytes = std::nullopt);
// Upload and publish in one remote command. A failure is a reason word.
std::expected<RemoteInstalled, std::string> engine_remote_install(const transport::HostTransport& t,
                                                                  std::string_view base_root,
                                                                  const std::filesystem::path& exe,
                                                                  std::string_view build_id, uint64_t build_number,
                                                                  bool force);
// Reads the install script's answer (the byte count is the caller's).
std::expected<RemotePublishOutcome, std::string> engine_remote_install_read(std::string_view output);

// ---- Launch

std::string engine_remote_launch(std::string_view base_root, std::string_view build_id, uint64_t build_number,
                                 bool force);
struct RemoteLaunchState {
  enum Kind : uint8_t { NeedPush, Ready, Failed } kind = Failed;
  std::string token;                // Ready
  std::optional<std::string> kept;  // Ready, when the host kept its build
  std::string reason;               // Failed
};
RemoteLaunchState engine_remote_markers_parse(std::string_view output);
std::optional<std::string> engine_remote_repaired_marker(std::string_view output);

// ---- Platform, push and the ensure

struct RemotePlatform {
  std::optional<std::string> os, arch;
};
// os "Linux" with x86_64/amd64 or aarch64/arm64; none otherwise.
std::optional<std::string> host_engine_target(const std::optional<std::string>& os,
                                              const std::optional<std::string>& arch);
// The first and second words of the QUORRIN_PROBE_UNAME= line.
std::expected<RemotePlatform, std::string> host_probe_parse(std::string_view output);
// The hosts' probed platforms, by host id, kept for the app's run
// (`EnginesState::remote_platforms`), and the lock that runs one probe at a
// time across all hosts.
struct RemotePlatformCache {
  std::mutex mu;
  std::map<std::string, RemotePlatform, std::less<>> known;
  std::mutex probe_mu;
};
// The record's os and arch, else the cache, else one probe. Only complete
// answers are cached; with no cache every ask probes.
std::expected<RemotePlatform, std::string> engine_remote_platform(RemotePlatformCache* cache,
                                                                  const transport::HostTransport& t,
                                                                  const vuvudazid::Host& host);
// The same without a probe.
std::optional<RemotePlatform> engine_remote_platform_cached(RemotePlatformCache* cache, const vuvudazid::Host& host);

// Provisioning's push: none when there is nothing to report, else a reason
// word. `bundled` is the executable the app ships for the triple, if any.
std::optional<std::string> engine_remote_push(const std::optional<std::filesystem::path>& bundled,
                                              uint64_t app_build_number, const transport::HostTransport& t,
                                              std::string_view base_root, std::string_view host_id);

struct RemoteEnsured {
  std::string outcome;  // "ready" or "pushed"
  uint64_t bytes = 0;
  std::optional<std::string> kept;
  std::string token, socket;
};
// Logs the WARN tillerd.remote_ensure line and gives the failure's word.
std::string engine_remote_ensure_log(std::string_view host_id, std::chrono::steady_clock::time_point began,
                                     std::string_view reason);
// The connector's order for a host whose record and transport are known:
// platform, shipped executable, launch script, install when asked, launch
// again. `exe_for` finds the executable shipped for a triple. Logs its own
// lines; the failure is a reason word.
struct RemoteEnsureInput {
  const vuvudazid::Host* host = nullptr;
  transport::HostTransport transport;
  uint64_t build_number = 0;
  std::function<std::optional<std::filesystem::path>(std::string_view triple)> exe_for;
  RemotePlatformCache* platforms = nullptr;
  // The hosts' open shells: with them, the launch runs in the host's open
  // shell (a ready host's ensure then starts no process here); without,
  // and whenever the shell cannot run it, as one ssh command.
  transport::StandingShells* shells = nullptr;
};
std::expected<RemoteEnsured, std::string> engine_remote_ensure(const RemoteEnsureInput& in);

}  // namespace quorrin::agents::deploy
