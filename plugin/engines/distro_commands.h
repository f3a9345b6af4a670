// The page's commands about this PC's own Linux distribution and the first
// run: what state the distribution is in, whether it is there at all, turning
// WSL on, the restart it may need, and the first run's log lines.
//
// Making and provisioning the distribution, its git set-up and the sign-in
// inside it are not part of this build: those commands keep the dispatcher's
// "notAvailable".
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

void distro_commands_install(Dispatcher& d);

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
