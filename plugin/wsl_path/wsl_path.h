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

#include <functional>
#include <optional>

namespace quorrin::wsl_path {

// How a user's path is read against a folder inside the distribution: its
// name, the folder, and its home, asked for only when a path needs it.
struct WslPathContext {
  std::string distro;
  std::string folder;
  std::function<std::optional<std::string>()> home;
};

// The path as the distribution names it, normalised by segments ("." and
// empty ones dropped, ".." taking the one before it), or "fileNotFound":
// empty after trimming, longer than 1024 bytes, a NUL or a backslash, or a
// "~" path whose home cannot be read. Its existence is not checked.
std::expected<std::string, std::string> wsl_path_resolve(const WslPathContext& ctx, std::string_view user_path);
// A resolved distribution path as Windows names it: /mnt/<letter>/rest as a
// drive path, anything else under \\wsl.localhost\<distro>.
std::string wsl_linux_to_windows(std::string_view distro, std::string_view linux_path);
std::expected<std::string, std::string> wsl_path_to_windows(const WslPathContext& ctx, std::string_view user_path);

}  // namespace quorrin::wsl_path
