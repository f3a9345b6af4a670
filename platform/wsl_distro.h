// Facts about the app's Linux distribution that wsl.exe does not tell: when
// the distribution was made, and how the app opens a path inside it.
//
// The `wsl.exe` stand-in (`platform/standins`) maps a distribution name to a
// folder of a sandbox root with its own HOME and execs the command in place,
// so exit status, streams and signals are the command's own. What wsl.exe
// does not tell (when a distribution was made, how the app opens a path
// inside it) is `platform/wsl_distro`: here the stand-in's folder's birth
// time, and the path itself, since the stand-in runs the distribution's
// programs in this machine's file system, less the Windows drives: a drive
// and a distribution's /mnt/<letter> are the stand-in root's ".drives/<letter>"
// folder. Tests give the distribution an
// `ssh` that reads the sandbox HOME's `.ssh/config` (the real ssh reads the
// passwd home, which a sandbox cannot change).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::platform {

// The path the app opens for `linux_path` (absolute) inside the named
// distribution; none for a path that is not absolute. /mnt/<letter> and
// below are the Windows drive's (`windows_path_for_app`).
std::optional<std::filesystem::path> wsl_distro_path_for_app(std::string_view name, std::string_view linux_path);

// The path the app opens for a Windows path as the distribution's paths map
// to them: a drive path "X:\..." (the stand-in's drive folder here) or
// "\\wsl.localhost\NAME\..." (`wsl_distro_path_for_app` of its Linux
// path); none for any other form.
std::optional<std::filesystem::path> windows_path_for_app(std::string_view windows_path);

// The text of a file of the distribution's own records under /etc (read as
// its root user reads it); none when it is missing or cannot be read.
std::optional<std::string> wsl_distro_root_file(std::string_view name, std::string_view linux_path);

}  // namespace quorrin::platform
