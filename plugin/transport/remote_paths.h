// Names of things on a host, as text: joined remote paths, the root above an
// agent clone, the local path rsync is given, and a project's git remote in
// the SSH form a host can clone from. Nothing here touches disk or network.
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
std::optional<std::string> transport_clone_root(std::string_view local_clone_path);
// A host path made short for a log line: from its ".quorrin" folder on
// (the text itself when it starts there), else its last two non-empty
// components.
std::string host_app_path(std::string_view path);
std::expected<std::string, std::string> transport_rsync_local_path(const std::optional<std::string>& ssh_distro,
                                                                   const std::filesystem::path& local);

// The SSH host names of the three public forges.
inline constexpr std::array<std::string_view, 3> kForgeHosts = {"github.com", "gitlab.com", "bitbucket.org"};
std::string git_host_canonical(std::string_view host);
// A remote's authority as host and port: "[::1]:2222" gives "[::1]" and
// "2222", "host:" gives "host" and none, "a:b:c" gives "a:b" and "c".
std::pair<std::string, std::optional<std::string>> host_port_split(std::string_view authority);
std::optional<std::string> transport_git_remote_rewrite(std::string_view url);

}  // namespace quorrin::transport
