// The page's commands about this PC's own Linux distribution and the first
// run: what state the distribution is in, whether it is there at all, turning
// WSL on, the restart it may need, and the first run's log lines. Making it
// (`distro_create`) and the start-up upgrade are `plugin/engines/distro_create`;
// taking it away is `plugin/engines/distro_remove`.
//
// `distro_status` says a running creation's step ("creating",
// "provisioning"), else classifies the distribution through `wsl.exe`
// (`--status` asking for a restart: "wslNeedsReboot"; failing: "wslMissing";
// not listed: "absent"; no readable marker `/etc/quorrin/distro.json`:
// "broken" with the creation record's step or "foreignDistro"; else "ready"
// with the marker's revision and generation and `whoami`'s user);
// `distro_presence` answers "present" from a ready engine link without
// running `wsl.exe`, else from one `-l -q` capped at 3 s ("unknown" when it
// cannot tell, which the page takes as no answer); `wsl_enable_begin` acts
// only on "wslMissing" (the elevated PowerShell script) and answers the
// restart for "wslNeedsReboot"; `firstrun_arm_runonce` and
// `firstrun_restart_now` run PowerShell; `firstrun_log` writes
// "firstrun.step", "firstrun.reboot_requested" and "firstrun.resumed" with
// sanitised values. Without PowerShell those three answer "powershell did
// not run: entity not found", which the page shows as the step's failure or,
// for the restart, as a calm line while the step keeps waiting. The
// distribution's records under /etc live in the stand-in's folder
// (`platform::wsl_distro_root_file`); the stand-in's `.wsl-off` and
// `.restart-pending` files play WSL turned off and WSL waiting for Windows'
// restart, which the powershell.exe stand-in's WSL script leaves.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/agents/powershell_run.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/transport/exec.h"

namespace quorrin::agents {

// The host provisioning script run inside the distribution's wrapper, for
// the push key's path and comment. The SSH hosts' provisioning supplies it,
// handed down by the composition root; none: only the distribution's own
// wrapper runs.
using HostProvisionScript = std::function<std::string(const std::string& key_path, const std::string& comment)>;

// The distribution's commands; its creations run `host_script`.
void distro_commands_install(Dispatcher& d, HostProvisionScript host_script);

// One finished wsl.exe run, its streams decoded.
struct WslOutput {
  std::string out, err;
  int exit_code = 0;
};
// Runs wsl.exe with these words; the error text when it cannot start.
using WslCommandFactory = std::function<std::expected<WslOutput, std::string>(const std::vector<std::string>&)>;
// The production factory: the spawn gate's wsl.exe, WSL_UTF8=1, no time limit.
std::expected<WslOutput, std::string> distro_wsl_command(const std::vector<std::string>& words);

// wsl.exe writes UTF-16LE unless told otherwise: a stream of which more than
// a quarter of the bytes are zero is read as that, else as UTF-8.
std::string distro_wsl_output(std::string_view bytes);
std::vector<std::string> distro_list_parse(std::string_view text);

enum class WslReadiness { fine, missing, needsReboot };
WslReadiness distro_wsl_needs_reboot(const std::optional<WslOutput>& status_run);

// The marker the provisioning leaves in the distribution; none when its text
// is not one readable marker.
struct DistroMarker {
  int64_t schema_version = 0, provision_revision = 0, created_at_ms = 0;
  std::string generation, image;
};
std::optional<DistroMarker> distro_marker_parse(std::string_view text);
// When the app's distribution was made, as its marker records it (ms since
// 1970); none without a readable marker or with a negative time. Read afresh
// on every call, and logged as "distro.created known=true|false".
std::optional<uint64_t> distro_created_known();

// Where the creation record of the distribution would be: present while a
// creation is unfinished, holding the step that failed.
std::filesystem::path distro_creating_path();

// Classifies the app's distribution through `wsl`.
transport::DistroStatus distro_state_read(const WslCommandFactory& wsl, const std::filesystem::path& creating_record);

// "present", "absent" or "unknown": from one capped list run.
std::string distro_presence_probe(const WslCommandFactory& wsl);
// The same over wsl.exe with its 3-second cap.
std::string distro_presence_probe_capped();

// The first run's log values: letters, digits, '-', ':' and '_' stay; every
// other character (of whatever length in bytes) becomes one '-'.
std::string firstrun_sanitize(std::string_view text);
// The pairs of one "firstrun.step" line: " step=… outcome=… dur_ms=…".
std::string firstrun_step_pairs(std::string_view step, std::string_view outcome, uint64_t dur_ms);

// A failed wsl enable run's output, as the reason word the page tells apart.
std::string wsl_enable_reason(std::string_view out, std::string_view err);


}  // namespace quorrin::agents
