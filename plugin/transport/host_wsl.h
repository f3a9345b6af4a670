// What the transports need of the app's WSL distribution: the home folder of
// its user, private folders made once, and how wsl.exe says that a
// distribution is missing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::transport {

// The home of the distribution's default user, remembered per distribution;
// "distroMissing" or "distroBroken".
std::expected<std::string, std::string> host_wsl_home(std::string_view distro);
// mkdir -p -m 700 inside the distribution, at most once per folder.
std::expected<void, std::string> host_wsl_mkdir_private(std::string_view distro, std::string_view folder);
// "distroMissing" when the text says so (NUL characters of UTF-16 output
// removed first).
std::optional<std::string> host_wsl_distro_missing(std::string_view text);
// Forgets what the two above remember (tests start fresh distributions).
void host_wsl_forget();

}  // namespace quorrin::transport
