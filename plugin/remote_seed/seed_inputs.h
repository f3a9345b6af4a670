// What a clone seeded on a host needs besides its base: the git
// repositories nested in the project (cloned into the clone from their own
// origins), the seed paths kept out of the base, and the one command that
// installs the project's dependencies into the base.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::remote_seed {

struct NestedRepo {
  std::string relpath;  // "/"-separated, below the project folder
  std::string origin_url;
  bool operator==(const NestedRepo&) const = default;
};

// The repositories nested one to three folders down in the project that
// have an origin, leaving out the project's linked worktrees; by relpath.
std::vector<NestedRepo> clone_nested_repos_list(const std::filesystem::path& project);

// Whether the text is a git remote of the ssh, scp-like or web form. Such a
// text never starts with "-" and never names a transport helper ("ext::"),
// so a host may be told to clone it.
bool git_remote_url_ok(std::string_view url);

// Whether a project's origin may be handed to git on a host as the URL to
// clone and fetch: any form git reads as a repository (a path too), but
// never a text that starts with "-" (git would read an option, such as
// "--upload-pack=" running a command), that names a transport helper
// ("ext::"), holds a control byte, or whose ssh host starts with "-".
bool origin_url_ok(std::string_view url);
inline constexpr std::string_view kOriginRefused =
    "project origin refused: git on the host would read it as an option or a command";

// The nested repositories' relpaths, then the linked worktrees inside the
// project: seed entries at or below one of them are not copied.
std::vector<std::string> remote_seed_exclusions(const std::filesystem::path& project,
                                                const std::vector<NestedRepo>& nested);

// The package manager command for the project, from the names at the top of
// its folder (the first rule that finds its name wins); none when no rule
// applies or the folder cannot be listed.
std::optional<std::vector<std::string>> deps_install_command(const std::filesystem::path& project);

}  // namespace quorrin::remote_seed
