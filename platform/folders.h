// The user's folders that the app keeps its data in, and the desktop shell's
// path resolver built on them.
//
// Windows keeps application data in the RoamingAppData known folder; the
// Linux stand-in is the XDG data folder: $XDG_DATA_HOME when it is set to an
// absolute path, else ~/.local/share.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/environment.h"

namespace quorrin::platform {

// The roaming application data folder of this user, looked up in `env`.
// Fails with no_such_file_or_directory when neither variable gives a folder.
std::expected<std::filesystem::path, std::error_code> roaming_app_data(
    const Environment& env = process_environment());

// This user's Downloads folder, the XDG user folder: $XDG_DOWNLOAD_DIR, else
// the XDG_DOWNLOAD_DIR line of user-dirs.dirs in the XDG config folder
// ($XDG_CONFIG_HOME, else ~/.config), "$HOME/" expanded, else ~/Downloads.
// Neither created nor checked. Fails with no_such_file_or_directory when no
// absolute folder can be formed.
std::expected<std::filesystem::path, std::error_code> user_downloads_dir(
    const Environment& env = process_environment());

// This user's profile folder, where Windows keeps the user's own .ssh and
// .gitconfig: $USERPROFILE; the Linux stand-in's is the Linux user's own
// home, $HOME, when USERPROFILE is unset or empty. Fails with
// no_such_file_or_directory when neither is an absolute folder name.
std::expected<std::filesystem::path, std::error_code> user_profile_dir(const Environment& env = process_environment());

// What the desktop shell resolves for the app.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // The shell config folder: the roaming data folder joined with the app
  // identifier, one per flavour.
  virtual std::expected<std::filesystem::path, std::error_code> app_config_dir() const = 0;
};

// The resolver for an app identifier, under this user's roaming data folder
// (looked up on each call), or under a fixed root when one is given.
class RoamingPathResolver final : public PathResolver {
 public:
  explicit RoamingPathResolver(std::string identifier, std::optional<std::filesystem::path> root = std::nullopt)
      : identifier_(std::move(identifier)), root_(std::move(root)) {}

  std::expected<std::filesystem::path, std::error_code> app_config_dir() const override;

 private:
  std::string identifier_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace quorrin::platform
