// The port the page was last served on, kept in a small file of the app's
// data folder (beside the browser window's profile), so the page's origin
// stays the same across the app's restarts and the browser's cache of its
// hashed files still serves the next start.
//
// The file is only a hint: the server binds it first and takes a port from
// the kernel when it is taken or the hint is not trusted. A hint is trusted
// only from a regular file (never through a link) of this user that no one
// else may write, holding a port from kPagePortLowest to 65535 in decimal and
// nothing else (a newline at the end allowed). It is written atomically, mode 0600.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quorrin::platform::shell {

// Below it the ports are the system's own.
inline constexpr unsigned kPagePortLowest = 1024;

std::optional<uint16_t> page_port_read(const std::filesystem::path& file);
std::expected<void, std::error_code> page_port_write(const std::filesystem::path& file, uint16_t port);

}  // namespace quorrin::platform::shell
