// The engine on an SSH host: its install, its launch and what surrounds
// them. The app uploads the engine it ships to a stage file under the
// host's base root and publishes it with a shell script that holds a
// host-wide lock and keeps a small journal, so a run that dies anywhere is
// finished or undone by the next one. A second script starts the engine in
// a detached tmux session on a unix socket, creating its token on the host,
// and prints the token back. Both scripts answer only through KEY=value
// lines of their output, and end with status 0 whatever happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
std::string remote_publish_word(RemotePublishOutcome o);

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
// The record's os and arch, else the app-wide cache, else one probe (one at
// a time across all hosts). Only complete answers are cached.
std::expected<RemotePlatform, std::string> engine_remote_platform(const transport::HostTransport& t,
                                                                  const vuvudazid::Host& host);
// The same without a probe.
std::optional<RemotePlatform> engine_remote_platform_cached(const vuvudazid::Host& host);
void engine_remote_platform_forget_for_test();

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
};
std::expected<RemoteEnsured, std::string> engine_remote_ensure(const RemoteEnsureInput& in);

}  // namespace quorrin::agents::deploy
