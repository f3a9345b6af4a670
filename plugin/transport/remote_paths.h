// Names of things on a host, as text: joined remote paths, a host path made
// short for the log, the local path rsync is given, and which of a
// project's git remotes a host may be told to clone. Nothing here touches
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
// A git remote a host can reach on its own: the ssh form ("ssh://",
// "git+ssh://", "ssh+git://"), the web form ("https://", "http://"), each
// with a host and a path, or the scp-like "[user@]host:path" with no "/"
// before the colon and a host of two characters or more (a single letter
// is a Windows drive). Anything else is a place on this PC or no remote at
// all: a path, "file://", "git://", a transport helper ("ext::"). Never a
// text that starts with "-", holds a blank or control byte, or whose host
// starts with "-", so git on the host reads it as the URL it is. The URL
// text when it is such a remote.
std::optional<std::string> transport_git_remote_parse(std::string_view url);

std::expected<std::string, std::string> transport_rsync_local_path(const std::optional<std::string>& ssh_distro,
                                                                   const std::filesystem::path& local);

}  // namespace quorrin::transport
