// This PC's engine in the app's own Linux distribution: where its files
// lie there, installing the shipped executable and the token file, the
// launch command and its tmux session, the distribution's hold process,
// the in-distribution health probe, the keeper outcome the status shows,
// the distribution's state, and the one ensure cycle that ties them
// together and hands the connector a port and a token.
//
// One ensure cycle per connector attempt (`deploy::engine_start_wsl`, the
// body of `local_engine_ensure`): the distribution's state
// (`distro_ready_look`: `wsl.exe --status`, then `wsl.exe -l -q` must list
// "Quorrin"), the hold (`wsl.exe -d Quorrin -- cat` with a stdin pipe the app
// never closes, restarted when it exited), the shipped engine
// (`engine_bundled_path`: the resource folder, which is the executable's
// folder here, then `tillerd/x86_64-unknown-linux-musl/quorrin-engine`), the
// install into the engine directory of the flavour
// (`<data>/quorrin/engines/channels`, `quorrin-dev/engines/dev-<port base>`
// for a dev channel; each build its own file in `bin`, `current.json` naming
// it; reasons "missing", "newer", "devRebuild"), the token file (64 hex
// characters, written 600 from creation: `transport_write_file` with
// `FileMode::secret` writes a `mktemp` file under `umask 077` and renames it
// over the target, so a symlink there is replaced, never followed; the token
// travels on stdin), the `/health` probes of 3044 and 3045 from the app's
// side (a port another local user listens on is not asked at all and counts
// as foreign), the in-distribution probe when neither answers, the tunnel
// when only the inside answers, then the refresh road (an engine of this app
// answers: `run.sh` and `keeper-hold.sh` rewritten) or the launch road
// (`run.sh` run by bash in the tmux session `qr-eng-<port>` on the app's own
// tmux server `-L quorrin`, where its pre-kill and stop look too), and the 10
// s `/health` wait (every 10 ms for its first second, then every 100 ms).
// What does not depend on another step runs beside it: `--status` beside `-l
// -q`; for this build's keeper the `/health` probes (both sides) and the
// distribution user's `id -un` beside the install; the two in-distribution
// probes side by side; the token's write beside the executable's
// (`current.json` only after the executable is whole); `run.sh` beside
// `keeper-hold.sh`. Otherwise this side's probes come first, and a cold
// install is one run of the distribution's shell: the home, the look, the
// in-distribution probes (when nothing answered here), and, when no build is
// recorded, the token made there, the executable and the launch, which
// starts only when no probe got an answer (the tmux server starting beside
// the executable's write and the probes, the record renamed beside the
// start, and an earlier `qr-eng-<port>` session ended only when the new one
// finds its name taken). The install reads what it
// decides on in one run of the distribution's shell (the folders made,
// `current.json`, the token file and the regular files of `bin`, with the
// shell's builtins and NUL-separated),
// and a tmux fallback after the keeper's road does not write `run.sh` a
// second time; an earlier `qr-eng-<port>` session is ended by one
// `kill-session` (none there: nothing happens).
//
// The tunnel: a listener on a system-chosen loopback port; each connection
// gets one relay process (`wsl.exe -d Quorrin -- '<installed engine>'
// stdio-relay --connect 127.0.0.1:<port>`) and two pump threads; the relay is
// ended once, whichever side ends first. It is opened when the forwarding is
// lost ("engine.forwarding_lost"), kept while it stays lost, and stopped when
// the app's side reaches an engine again ("engine.forwarding_restored ...
// relayed=N") or nothing answers anywhere ("engine.tunnel closed ...
// reason=engineDown").
//
// Test knobs: `QUORRIN_TEST_ENGINE_PORTS` ("a,b" in place of 3044,3045),
// `QUORRIN_TEST_CHANNEL`, `QUORRIN_TEST_BUILD_NUMBER`,
// `QUORRIN_TEST_ENGINE_READY_WAIT_MS`, `QUORRIN_TEST_ENGINE_ATTACH` with
// `QUORRIN_TEST_ENGINE_TOKEN_FILE`. The end-to-end tests
// (`tests/e2e/app/engine_ensure_e2e_test.cpp`) run each case in a network
// namespace of its own, so 3044 and 3045 are the test's alone; the tunnel
// case gives the distribution a namespace of its own too (the stand-in enters
// `QUORRIN_WSL_STANDIN_NETNS`), joined to the app's by a forwarder the test
// switches off and on. Every other suite that starts the app names two ports
// from the kernel in `QUORRIN_TEST_ENGINE_PORTS`
// (`tests/support/quorrin_app.h`, `tests/browser/quorrin.mjs`), so its app's
// two slots are never the 3044 and 3045 that `make run` or another suite may
// hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/agent_place/harness_home.h"
#include "plugin/engine_link/local_site.h"
#include "plugin/engine_link/services.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::keeper {
struct KeeperRecords;
struct RemovalGate;
}

namespace quorrin::agents::deploy {

// ---- Build flavour

// What the app's release channel and port base make of the engine's names.
struct Flavor {
  bool dev = false;
  uint16_t port_base = 5000;
  std::string dir_word;     // "quorrin" or "quorrin-dev"
  std::string family;       // "channels" or "dev-<port base>"
  std::string health_word;  // "channels" or "dev"
};
Flavor flavor_of(std::string_view channel_word, uint16_t port_base);

// ---- Layout in the distribution

std::string engine_dir_in_distro(std::string_view home, const std::optional<std::string>& xdg, const Flavor& f);
std::string engine_cache_dir(std::string_view home, const Flavor& f);
// The install's first run: the home, XDG_DATA_HOME, the engine and cache
// folders the shell made of them (NUL after each), then the look's fields;
// no look for a home or value with white space in it.
std::string install_home_look_script(const Flavor& f);
std::optional<std::string> distro_text_file_read(const transport::HostTransport& t, std::string_view path);
// (build id, build number) of a current.json text.
std::optional<std::pair<std::string, uint64_t>> engine_current_json_read(std::string_view text);
// "quorrin-engine-<build>-<first 8 of the id>".
std::string engine_exe_name(uint64_t build, std::string_view build_id);

// The engine executable installed in the distribution's engine folder of
// the flavour, as `current.json` there names it: the one a host's relay
// runs. "engineNotInstalled" when no usable record is there; the home
// read's own error when the distribution's home cannot be read.
std::expected<std::string, std::string> engine_installed_exe(const transport::HostTransport& t, const Flavor& f);

// ---- Install

// One port's /health as a run inside the distribution saw it.
struct PortProbeResult {
  uint16_t port = 0;
  bool ours = false;
  bool operator==(const PortProbeResult&) const = default;
};

// A launch that follows the executable's write in the same run: the launch
// script (its path and text), the shell lines run beside the write before
// it (`prepare`: they start their work and return, so it runs beside the
// write), those run once the launch script is written while the executable
// may still be going in (`check`), those that start the engine, and those
// that put back what `prepare` changed when the start is not reached or
// fails (`undo`).
struct FoldedLaunch {
  std::string script_path, script, prepare, start, undo, check;
};
// How far a folded launch went: none ran, the launch script is written but
// the engine not started (the token was not in place yet), or started.
enum class FoldedLaunchState : uint8_t { none, written, started };

struct InstallResult {
  std::string engine_dir, family, exe_path, token, token_path, cache_dir;
  FoldedLaunchState launch = FoldedLaunchState::none;
  // The in-distribution probes of the ports asked for, in their order;
  // none when none were asked.
  std::optional<std::vector<PortProbeResult>> inside;
};
// `fold`, when given, is asked for a launch to go in the executable's own
// run. It is asked before the first run, with the paths still to be read
// in the distribution (`inside` not known yet: that run starts the launch
// only when nothing at all answers on the probed ports), and again once the
// home is known when the executable is written in a run of its own (then
// `inside` holds the probes' answers when ports were given).
using LaunchFold = std::function<std::optional<FoldedLaunch>(const InstallResult&)>;
// A cold install is one run: the home, the look, the probes of
// `probe_ports` and, when no build is recorded, the token, the executable
// and the folded launch. Anything the one run leaves to the app (a build
// recorded, a home the app decides on) goes the road of two runs.
std::expected<InstallResult, std::string> engine_install_wsl(const transport::HostTransport& t,
                                                            const std::filesystem::path& exe, uint64_t build,
                                                            std::string_view build_id, const Flavor& f,
                                                            const LaunchFold& fold = {},
                                                            const std::vector<uint16_t>& probe_ports = {});
// The write of the executable `name` (`size` bytes, read from standard
// input) into the engine folder's bin, then of `record` as current.json, each
// to a temporary name renamed over the target once whole; exits 0, or 1 with
// no temporary file left behind. `record_later`: the record is left under its
// temporary name for install_launch_script to rename.
std::string install_write_script(const InstallResult& r, std::string_view name, size_t size,
                                 const std::string& record, bool record_later = false);
// The first run of the install with the executable on its standard input:
// install_home_look_script's fields, an empty field, then tagged fields:
// "P" and each probe's answer (bytes up to a NUL), "T" and the token made in
// the distribution when there was none, "I" and the exit code of
// `install` (a write or write-and-launch script in which the engine folder
// and the cache folder are the marks kEngineDirMark and kCacheDirMark).
// `install` runs only when no build is recorded and the two folders'
// names are made of plain path characters; `gated`: its launch starts and
// reads the probes itself and starts the engine only when none answered.
inline constexpr std::string_view kEngineDirMark = "\x01quorrin-engine-dir\x01";
inline constexpr std::string_view kCacheDirMark = "\x01quorrin-cache-dir\x01";
std::string install_first_run_script(const Flavor& f, const std::vector<uint16_t>& probe_ports,
                                     const std::string& install, bool gated);
// The launch made to start only when the probes of `ports`, started and
// read in the same run, found nothing answering (exit kFoldedLaunchAnsweredExit when
// one did, with the executable in place and what `prepare` changed put
// back). The probes are read on every road, the preparation never waits
// for them.
inline constexpr int32_t kFoldedLaunchAnsweredExit = 94;
FoldedLaunch folded_launch_gated(const FoldedLaunch& l, const std::vector<uint16_t>& ports);
// The run that writes the executable (`install`, reading the run's standard
// input) and, beside it, the launch script, then starts the engine once both
// are in place and the token file holds a token. Exits 1 when the
// executable's write failed (or its record's rename, which may come after the
// start), kTransportWriteFailedExit when the launch
// script's did, kFoldedLaunchNoTokenExit when the token is not there yet and
// kFoldedLaunchStartExit when the start failed.
inline constexpr int32_t kFoldedLaunchNoTokenExit = 95;
inline constexpr int32_t kFoldedLaunchStartExit = 96;
// `record_dir`, when given: `install` left the record for current.json there
// under its temporary name (install_write_script's `record_later`), and it is
// renamed into place once the executable is whole, beside the start.
std::string install_launch_script(const std::string& install, const FoldedLaunch& l, std::string_view token_path,
                                  std::string_view record_dir = {});
// 64 lowercase hexadecimal characters: two random version-4 UUIDs.
std::string engine_token_new();

// ---- Launch

enum class KeeperMode : uint8_t { launchd = 0, tmux = 1, app = 2, task = 3, unsupported = 4 };
std::string_view keeper_mode_word(KeeperMode m);

struct EngineLaunchOutcome {
  KeeperMode mode = KeeperMode::app;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> trigger;  // "logon" or "startup"
};

std::string engine_launch_command(std::string_view exe, uint16_t port, std::string_view token_file,
                                  std::string_view engine_dir,
                                  const std::vector<std::pair<std::string, std::string>>& passthrough,
                                  std::string_view cache_dir, std::string_view flavor_word);
std::string engine_keeper_hold_script(std::string_view engine_dir, uint16_t port);
std::string engine_started_log(std::string_view family, uint16_t port);
// "qr-eng-<port>", on the app's tmux server ("-L quorrin").
std::string engine_session_name(uint16_t port);
// The keeper of this build: task for release builds, app otherwise.
KeeperMode engine_keeper_override(const Flavor& f);
// The output of `id -un` in the distribution (the keeper's user).
using UserRead = std::expected<std::string, std::string>;
UserRead engine_user_read(const transport::HostTransport& t);
// `user`: that output when the caller already read it, else it is read here.
// `keeper`: the room's keeper records the keeper's road works with.
std::expected<EngineLaunchOutcome, std::string> engine_tmux_start(const std::shared_ptr<keeper::KeeperRecords>& keeper,
                                                                 const transport::HostTransport& t,
                                                                 const InstallResult& plan, const Flavor& f,
                                                                 uint16_t port, std::string_view command,
                                                                 std::optional<UserRead> user = std::nullopt);
EngineLaunchOutcome engine_keeper_refresh(const std::shared_ptr<keeper::KeeperRecords>& keeper,
                                          const transport::HostTransport& t, const InstallResult& plan,
                                          const Flavor& f, uint16_t port, std::string_view command,
                                          std::optional<UserRead> user = std::nullopt);

// ---- Keeper outcome (what gui_engine_status shows)

struct KeeperOutcome {
  bool recorded = false;
  KeeperMode mode = KeeperMode::app;
  std::optional<std::string> fallback_reason, keeper_mode_word;
};
struct DeployState;
void engine_keeper_outcome_set(DeployState& d, KeeperMode mode, std::optional<std::string> reason,
                               std::optional<std::string> word);
// Before anything was recorded: the mode of `engine_keeper_override` for
// the app's own flavour, and no texts.
KeeperOutcome engine_keeper_outcome_get(DeployState& d, const Flavor& f);

// ---- Probes inside the distribution

std::string engine_port_probe_script(uint16_t port);
bool engine_port_probe_read(std::string_view output, std::string_view flavor_word);
std::vector<PortProbeResult> engine_port_probe(const transport::HostTransport& t, const std::vector<uint16_t>& ports,
                                               std::string_view flavor_word);

// ---- The distribution

// "ready" when the app's distribution is listed by wsl.exe, else
// "wslMissing" (wsl.exe cannot run), "wslUnavailable" or "missing";
// "removing", without asking wsl.exe, while a removal of it runs (one
// counted on `removals`). The check answers what WSL said last
// (`transport::this_pc_distro_state`: asked once and kept); the look asks
// it again and keeps that (the engine's start, every cycle).
struct DistroReady {
  std::string state;
};
DistroReady distro_ready_check(keeper::RemovalGate& removals);
DistroReady distro_ready_look(keeper::RemovalGate& removals);
// Where this PC's agents' harness runs (a bare agent's aside): in the
// distribution, under its home, once it is ready, as their launch decides;
// else beside the app, under HOME. An error when the distribution is ready
// and its home cannot be read.
std::expected<ThisPcHarnessHome, std::string> this_pc_harness_home(keeper::RemovalGate& removals);
// This PC's engine folder of flavour `f` as the app opens it: none when the
// distribution is not there or does not say where its home is.
std::optional<std::filesystem::path> engine_dir_for_app(keeper::RemovalGate& removals, const Flavor& f);
// Keeps `cat` running in the distribution with an open stdin pipe for as
// long as the app runs.
void engine_distro_hold(const transport::HostTransport& t);

// ---- Shipped engine executable

inline constexpr std::string_view kEngineTriple = "x86_64-unknown-linux-musl";
std::optional<std::filesystem::path> engine_bundled_path(const std::optional<std::filesystem::path>& resource_dir,
                                                         const std::optional<std::filesystem::path>& exe_dir,
                                                         std::string_view triple);
// What one engine link's deploy cycles keep between runs: the shipped
// executable the last cycle used, and when "engine.start
// skipped=distroNotReady" was last logged (once a minute at most).
struct DeployRecords {
  std::mutex last_mu;
  std::optional<std::filesystem::path> last;
  std::mutex skip_mu;
  bool skip_logged = false;
  int64_t skip_last_ms = 0;
};
void last_bundled_engine_path_set(DeployRecords& r, std::filesystem::path p);
std::optional<std::filesystem::path> last_bundled_engine_path_get(DeployRecords& r);

struct Pin {
  uint64_t build = 0;
  std::string build_id, bundle_path;
};
std::optional<Pin> engine_pin_parse(std::string_view text);

// ---- Tunnel

struct EngineTunnelRecord {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> relayed;
  uint16_t target_port = 0;
  uint16_t listen_port = 0;
};
// The relay command of one connection: the installed engine in its
// stdio-relay mode, inside the distribution.
std::vector<std::string> engine_relay_args(std::string_view distro, std::string_view exe, uint16_t port);
std::expected<EngineTunnelRecord, std::string> engine_tunnel_open(uint16_t target_port, std::string_view distro,
                                                                  std::string_view exe);
void engine_tunnel_stop(const EngineTunnelRecord& r);

// What this PC's engine deploys keep for the whole app, whichever link runs
// them, in the engines room's state (`EnginesState::deploy`): the keeper
// outcome the status shows, the tunnel while the forwarding is lost, and the
// port and token the last cycle reached (shared with the store's link).
struct DeployState {
  std::mutex keeper_mu;
  KeeperOutcome keeper;
  std::mutex tunnel_mu;
  std::optional<EngineTunnelRecord> tunnel;
  std::shared_ptr<engine_link::LocalSiteRecord> site = std::make_shared<engine_link::LocalSiteRecord>();
};

// ---- The cycle

struct EnsureSettings {
  std::string channel_word = "nightly";
  uint64_t build_number = 0;
  uint16_t port_base = 5000;
  uint16_t ports[2] = {3044, 3045};
  std::optional<std::filesystem::path> resource_dir, exe_dir;
  std::chrono::milliseconds health_wait{10000};
  std::chrono::milliseconds health_poll{100};
};
// `r`: the link's own records; `d` and `keeper`: the room's.
std::expected<engine_link::EngineSite, engine_link::CycleFailure> engine_start_wsl(
    DeployRecords& r, DeployState& d, const std::shared_ptr<keeper::KeeperRecords>& keeper, const EnsureSettings& s);

}  // namespace quorrin::agents::deploy
