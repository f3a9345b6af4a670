// Facts about the app's Linux distribution that wsl.exe does not tell: when
// the distribution was made, and how the app opens a path inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::platform {

// When the named distribution was registered, in ms since 1970; none when
// it is not there or its time cannot be read.
std::optional<uint64_t> wsl_distro_created_at_ms(std::string_view name);

// The path the app opens for `linux_path` (absolute) inside the named
// distribution; none for a path that is not absolute.
std::optional<std::filesystem::path> wsl_distro_path_for_app(std::string_view name, std::string_view linux_path);

// The text of a file of the distribution's own records under /etc (read as
// its root user reads it); none when it is missing or cannot be read.
std::optional<std::string> wsl_distro_root_file(std::string_view name, std::string_view linux_path);

}  // namespace quorrin::platform
