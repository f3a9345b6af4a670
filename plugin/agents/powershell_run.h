// The one way the app runs PowerShell: a script composed at run time goes to
// powershell.exe base64-encoded as UTF-16LE, through the spawn gate, within
// a time-out and an output cap; what it printed comes back as text, and a
// failed run as a KeeperError with an HRESULT-shaped code. Also the wrapper
// that runs a script elevated and brings its result back through a file.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quorrin::agents {

struct ScriptOutput {
  std::string out, err;  // UTF-8, invalid sequences replaced
  bool success = false;  // exited with code 0
};

struct KeeperError {
  std::string code;     // "0x" and eight upper-case hexadecimal digits
  std::string message;  // one line, "-" when there is none
  std::string text() const { return code + " " + message; }
  bool operator==(const KeeperError&) const = default;
};

inline constexpr std::string_view kHresultFail = "0x80004005";
inline constexpr std::string_view kHresultTimeout = "0x800705B4";
inline constexpr std::string_view kHresultDeclined = "0x800704C7";

// A run gets this long. An elevated run waits for the user at the prompt,
// so it gets minutes. QUORRIN_TEST_POWERSHELL_TIMEOUT_MS shortens the plain
// run only, so a test sees whether a start ever waits on an elevated one.
struct PowershellLimits {
  std::chrono::milliseconds timeout{60000};
  size_t output_cap = 1 << 20;
};
PowershellLimits powershell_limits_plain();
PowershellLimits powershell_limits_elevated();

// The run's output; a KeeperError when powershell.exe could not be started
// ("powershell did not run: <kind>", code 0x80004005) or did not end in its
// time (code 0x800705B4).
std::expected<ScriptOutput, KeeperError> powershell_run_encoded(std::string_view script,
                                                                PowershellLimits limits = powershell_limits_plain());
// Standard output of a run that exited 0 without printing "error=0x"; any
// other run becomes a KeeperError read from what it printed.
std::expected<std::string, KeeperError> powershell_run_mapped(std::string_view script,
                                                              PowershellLimits limits = powershell_limits_plain());
// The error a finished run that failed stands for: the first word of the
// output that is "0x" and eight hex digits, and the first stderr line.
KeeperError keeper_error_from_output(std::string_view out, std::string_view err);

// The outer script that writes `inner` to <temp>\qr-keeper-<id>.ps1, runs it
// elevated and prints the first line of <temp>\qr-keeper-<id>.result.
std::string powershell_elevated_wrap(std::string_view inner, std::string_view temp_dir, std::string_view run_id);
// The user's temporary folder without trailing separators: off Windows, a
// folder of this user's own (0700) inside the system's shared one.
std::expected<std::string, std::string> powershell_temp_dir();

// Runs `inner` elevated (powershell_elevated_wrap) with files of its own in
// powershell_temp_dir(), removed once the run has ended; a temporary folder
// refused is a KeeperError (0x80004005) naming it, and nothing is run.
std::expected<ScriptOutput, KeeperError> powershell_run_elevated(std::string_view inner, std::string_view label,
                                                                  PowershellLimits limits = powershell_limits_elevated());

// The declined-elevation HRESULT or its Win32 number, any case, trimmed.
bool elevation_declined_code(std::string_view code);

}  // namespace quorrin::agents
