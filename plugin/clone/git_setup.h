// Git setup of the app's WSL distribution: the user's name and email copied
// from the Windows user's ".gitconfig" into the distribution's global git
// configuration (unless the distribution has both already), and its
// credential helper pointed at Git for Windows' credential manager so
// HTTPS remotes use the Windows sign-in.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorrin::clone {

struct WindowsGitIdentity {
  std::optional<std::string> name, email;
};

// The distribution's global git configuration. `get`: the value, none when
// the key is unset, or an error text when git could not be run. `set`: an
// error text when git could not be run or exited non-zero.
struct GitConfig {
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view key)> get;
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view value)> set;
};

struct GitSetupResult {
  std::string identity;           // "copied", "kept", "absent"
  std::string credential_helper;  // "gcm", "none"
  std::optional<std::string> note;
};
boost::json::value git_setup_result_json(const GitSetupResult& r);

// The user section of %USERPROFILE%\.gitconfig; nothing when the variable
// is unset or the file cannot be read. Includes are not followed.
WindowsGitIdentity git_setup_read_windows_gitconfig();
WindowsGitIdentity git_setup_parse_gitconfig(std::string_view text);

// Git for Windows' credential manager under %ProgramFiles% (or
// "C:\Program Files"), the newer name first; none when neither is a file.
std::optional<std::string> git_setup_locate_windows_git();

// Reads both identity keys first (a failed read writes nothing), writes the
// missing ones from Windows only when both can then be had, and names the
// credential manager as the helper when its path maps into `distro`.
std::expected<GitSetupResult, std::string> git_setup_copy_identity(const WindowsGitIdentity& windows,
                                                                   const std::optional<std::string>& gcm_path,
                                                                   std::string_view distro, const GitConfig& config);

// The global git configuration of this PC's distribution, through its
// transport, each run bounded to 15 seconds.
GitConfig git_config_this_pc();

// The blocking body of the distribution's Git setup command.
std::expected<GitSetupResult, std::string> git_setup_run();

}  // namespace quorrin::clone
