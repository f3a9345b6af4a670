// Windows paths as the app's WSL distribution sees them: drive paths under
// /mnt, the distribution's own share paths as Linux paths, and a Linux path
// (one leading "/") as it is. Pure text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorrin::wsl_path {

// The Linux path, or the error word "unmappablePath".
std::expected<std::string, std::string> wsl_path_from_windows(std::string_view distro, std::string_view windows_path);

}  // namespace quorrin::wsl_path
