// The shell scripts a cleanup sends to a Linux host and the readers of
// what they print: root resolution (each path with its links followed, the
// part that does not exist yet kept), the working folder of every process
// of the user, the processes of one cleanup operation, and a `ps` listing of
// command lines. Every script ends with an end line (the footprint scan's
// records end with a NUL); output without it is no result. Scripts run as the one argument of `sh -c`, 8 s each.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::agents {

// What a run of a script gave: standard output as UTF-8 (invalid bytes
// replaced) and the exit code; the error side is the runner's failure.
// The runner's failure when this PC's distribution is not installed.
inline constexpr std::string_view kCleanupDistroMissing = "distroMissing";
struct CleanupScriptOutput {
  std::string out;
  int32_t code = 0;
};
std::expected<CleanupScriptOutput, std::string> cleanup_script_run(const transport::HostTransport& t,
                                                                  std::string_view script);
// How long one script may run before its host counts as unreachable: 8 s.
// Tests on a busy machine give it room.
std::chrono::seconds& cleanup_script_timeout();

// Root resolution: the function `r` and one line per path, then the end
// line "END-OF-ROOT-RESOLUTION".
std::string cleanup_root_resolve_script(const std::vector<std::string>& paths);
// One answer per path (none: not resolvable), or nothing when the output is
// malformed or incomplete.
std::optional<std::vector<std::optional<std::string>>> cleanup_root_resolve_parse(std::string_view out, size_t count);

// The reasons a check gives when it cannot clear a footprint.
enum class PreflightReason : uint8_t { inUse = 0, scanIncomplete = 1, unsupported = 2, unreachable = 3 };
std::string_view preflight_reason_word(PreflightReason r);

// The paths resolved on the host with one script: unreachable when the run
// failed within its 8 s, scanIncomplete after them, for a non-zero exit or
// for output that is not a complete answer.
std::expected<std::vector<std::optional<std::string>>, PreflightReason> cleanup_root_resolve(
    const transport::HostTransport& t, const std::vector<std::string>& paths);

struct ProcessCwd {
  uint32_t pid = 0;
  std::string cwd;
  bool operator==(const ProcessCwd&) const = default;
};
// The working folder of every process of the user: "C", pid and folder,
// or "U" and pid for a live one whose folder cannot be read; each record,
// the end line's too, ends with a NUL.
std::string footprint_scan_script();
// None for output without the end record or with a "U" record.
std::optional<std::vector<ProcessCwd>> footprint_scan_parse(std::string_view out);

// The processes of one cleanup operation (its environment variable or its
// command-line marker). The id holds only letters, digits and hyphens.
std::string cleanup_worker_scan_script(std::string_view operation_id);
std::optional<std::vector<uint32_t>> cleanup_worker_scan_parse(std::string_view out);

// `ps -o pid=,args=` output: pid to command line.
std::map<uint32_t, std::string> process_args_parse(std::string_view out);

// A word written as two quoted halves, so a script holding it never finds
// itself in its own command line.
std::string cleanup_split_word(std::string_view w);

// Component-wise: `p` is `base` or lies below it.
bool cleanup_path_within(std::string_view p, std::string_view base);

}  // namespace quorrin::agents
