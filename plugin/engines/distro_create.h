// Making this PC's own Linux distribution and keeping it current: the
// pre-check (WSL usable, a listed distribution of the app's own, room for a
// new one), the create lock every instance of the app shares, the Linux
// user's name, the provisioning that turns an installed distribution into
// a ready one (user, tools, Claude Code, the marker), the creation run with
// its progress events, the page's `distro_create` and the start-up check
// that upgrades a distribution an older app provisioned.
//
// A creation moves the distribution from absent, through broken (listed,
// its creation record "<root>/quorrin/wsl/Quorrin.creating" present, no
// marker), to ready (the marker /etc/quorrin/distro.json written, the record
// deleted). Every stop leaves a state the next `distro_create` goes on from.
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

#include "base/fs/fs.h"
#include "plugin/engine_link/upkeep.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/distro_remove.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/transport/exec.h"

namespace quorrin::vuvudazid {
class AppEvents;
}

namespace quorrin::agents::keeper {
struct KeeperRecords;
}

namespace quorrin::agents {

// The marker a made distribution carries, inside it.
inline constexpr std::string_view kDistroMarkerPath = "/etc/quorrin/distro.json";

// The revision of provisioning this app writes into the marker.
inline constexpr int64_t kProvisionRevision = 2;
// What a new distribution needs free on the install drive.
inline constexpr uint64_t kDistroNeededMb = 3072;
inline constexpr std::string_view kDistroImage = "Ubuntu-24.04";

// ---- The Linux user

// The Windows user's name as a Linux account name: small letters, digits,
// '_' and '-', at most 32, beginning with '_' or a letter; "user" when
// nothing usable is left, or when the name is one of the system's own
// accounts (root, daemon, nobody, ...), which provisioning must never make
// the password-less default user.
std::string distro_linux_user_name(std::string_view windows_user);

// ---- Guards around a creation

std::expected<std::string, transport::DistroFailure> distro_create_precheck(const DistroContext& ctx,
                                                                            const WslCommandFactory& wsl);

struct DistroLockTimings {
  uint32_t attempts = 18000;
  std::chrono::milliseconds interval{100};
};
// The lock "<root>/quorrin/wsl/.distro-create.lock", or "distroBusy".
std::expected<quorrin::fs::LockFile, transport::DistroFailure> distro_create_lock(const std::filesystem::path& install_root,
                                                                              const DistroLockTimings& t = {});

// ---- Running in the distribution

bool distro_wsl_ok(const WslCommandFactory& wsl, const std::vector<std::string>& words);
// The script as base64 in one `sh -c` line, run through `interpreter`.
bool distro_script_run(const WslCommandFactory& wsl, std::string_view name, std::optional<std::string_view> user,
                       std::string_view interpreter, std::string_view script);
std::string distro_script_command_line(std::string_view script, std::string_view interpreter);

// ---- What creations keep

// What this process's creations keep, in the engines room's state
// (`EnginesState::distro`): the creation step word while a creation thread
// runs, and whether a distribution newer than this app was logged.
struct DistroCreation {
  std::mutex step_mu;
  std::optional<std::string> step;
  std::atomic<bool> newer_logged{false};
};

// What a creation, a provisioning and the start-up check work with besides
// the distribution's context: the room's records and the hosts' script.
struct DistroCreateDeps {
  std::shared_ptr<DistroCreation> creation;
  std::shared_ptr<keeper::KeeperRecords> keeper;
  HostProvisionScript host_script;
};

// ---- Progress

struct DistroProgressSink {
  engine_link::ProgressThrottle throttle;
  // Emits one `distro://progress`; empty: the start-up check's silent sink.
  std::function<void(std::string_view step, uint8_t pct)> emit;
  // The records whose creation step word the reports move; none: they move
  // none (the start-up check's).
  std::shared_ptr<DistroCreation> moves_step;
};
void distro_progress_emit(DistroProgressSink& sink, std::string_view step, uint8_t pct);

// The creation step word of these records ("creating", "provisioning"), if
// a creation thread runs.
std::optional<std::string> distro_creation_step(DistroCreation& c);

// ---- Provisioning

std::string distro_user_setup_script(std::string_view user);
std::string distro_provision_script(std::string_view host_script);
std::string distro_claude_check_script();
std::string distro_marker_text(uint64_t created_at_ms);
std::string distro_marker_script(std::string_view marker);
// Run as root: the harnesses' transcripts an earlier start left in /root
// (its kept engine ran as root there) merged into `user`'s home; prints
// each folder it moved.
std::string distro_root_transcripts_script(std::string_view user);
// Runs that script in distribution `name`, logging each folder moved (INFO
// "distro.transcripts_moved") or its failure; done at a start while
// `distro_root_transcripts_due`.
void distro_root_transcripts_move(const WslCommandFactory& wsl, const std::string& name, const std::string& user);
// The marker a distribution's /etc holds once its /root was looked through.
inline constexpr std::string_view kRootTranscriptsMoved = "/etc/quorrin/root-transcripts-moved";
// Whether distribution `name` (one the app made or took over) may still hold
// such transcripts: its marker is not there yet.
bool distro_root_transcripts_due(const std::string& name);

struct ProvisionRequest {
  std::string name, user;
  uint64_t created_at_ms = 0;
  bool setup_user = true;
};
transport::DistroStatus distro_provision(const DistroCreateDeps& deps, const DistroContext& ctx,
                                         const WslCommandFactory& wsl, const ProvisionRequest& req,
                                         DistroProgressSink& sink);

// ---- Creation

std::expected<transport::DistroStatus, transport::DistroFailure> distro_create_run(const DistroCreateDeps& deps,
                                                                                  const DistroContext& ctx,
                                                                                  const WslCommandFactory& wsl,
                                                                                  DistroProgressSink& sink);
// The start-up thread's body: the name override's warning, the upgrade of a
// distribution below this app's revision, then the keeper's stale sweep.
void distro_startup_check(const DistroCreateDeps& deps, const WslCommandFactory& wsl = distro_wsl_command);

// `distro_create`, whose creations run the hosts' `host_script`.
void distro_create_install(Dispatcher& d, HostProvisionScript host_script);

}  // namespace quorrin::agents
