// Names of things on a host, as text: joined remote paths, a host path made
// short for the log, and the local path rsync is given. Nothing here touches
// disk or network.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::transport {

// The host's path style; the transports' hosts use `Transport`, under which
// backslashes are separators.
enum class PathFlavour : uint8_t { Transport, Posix, Windows };

std::filesystem::path remote_path_join(PathFlavour flavour, const std::filesystem::path& base,
                                       const std::vector<std::string>& pieces);
// A host path made short for a log line: from its ".quorrin" folder on
// (the text itself when it starts there), else its last two non-empty
// components.
std::string host_app_path(std::string_view path);
// The app's root of a clone path "<root>/clones/<project>/<clone>"
// (backslashes read as "/"): the components before that "clones" joined by
// "/"; none for another form, or a root that is empty or lies under "/mnt/".
std::optional<std::string> transport_clone_subpath(std::string_view path);
std::expected<std::string, std::string> transport_rsync_local_path(const std::optional<std::string>& ssh_distro,
                                                                   const std::filesystem::path& local);

}  // namespace quorrin::transport
