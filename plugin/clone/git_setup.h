// Git inside the app's WSL distribution set up from the user's Git for
// Windows: the identity (user.name, user.email) copied when the
// distribution lacks it, and the credential helper pointed at Git
// Credential Manager so HTTPS remotes use the Windows sign-in.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/fields.h"

#include "plugin/clone/git_config.h"

namespace quorrin::clone {

struct WindowsGitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct GitSetupResult {
  std::string identity;           // "copied", "kept" or "absent"
  std::string credential_helper;  // "gcm" or "none"
  std::optional<std::string> note;
};
constexpr auto json_record(std::type_identity<GitSetupResult>) {
  using namespace json;
  return record<GitSetupResult>("git setup", field("identity", &GitSetupResult::identity),
                                field("credentialHelper", &GitSetupResult::credential_helper),
                                field("note", &GitSetupResult::note, optional, omit_absent));
}

inline constexpr std::string_view kGitSetupIdentityNote =
    "Set your name and email in Git for Windows, then run Git setup again.";
inline constexpr std::string_view kGitSetupHelperNote =
    "Skipped \u2014 HTTPS remotes will ask for credentials; install Git for Windows to use your Windows sign-in.";

// The [user] section of the .gitconfig in USERPROFILE (no includes
// followed); nothing when the variable is unset or the file unreadable.
WindowsGitIdentity git_setup_read_windows_gitconfig();
// The user section's name and email of a .gitconfig text.
WindowsGitIdentity git_setup_parse_gitconfig(std::string_view text);

// Git Credential Manager under ProgramFiles (C:\Program Files when unset):
// Git\mingw64\bin\git-credential-manager.exe, else the "-core" one.
std::optional<std::string> git_setup_locate_windows_git();

// Reads the distribution's identity, writes what it lacks when Windows has
// both halves, and points credential.helper at the credential manager when
// its path maps into the distribution.
std::expected<GitSetupResult, std::string> git_setup_copy_identity(const WindowsGitIdentity& windows,
                                                                   const std::optional<std::string>& gcm_path,
                                                                   std::string_view distro, const GitConfig& config);

// The blocking body of distro_git_setup, against this PC's distribution.
std::expected<GitSetupResult, std::string> git_setup_run();

}  // namespace quorrin::clone
